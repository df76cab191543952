// Candles through the chart loader: initial page, older pages when the user
// scrolls back, live candles, symbol and timeframe switches.
import { useEffect, useRef } from 'preact/hooks';
import { signal } from '@preact/signals';
import { indicatorLines } from '../indicators';
import { plainValue } from '../workspace';
import { effect } from '@preact/signals';
import { CandlestickSeries, LineSeries, createChart, type IChartApi, type IPriceLine, type ISeriesApi, type UTCTimestamp } from 'lightweight-charts';
import { backend } from '../bridge';
import { link, market, positions, run } from '../app';
import { applyPrice, candlesOf, firstAtOrAfter, intervalMs, mergeCandles, olderPageSize, seriesStart, type Candle } from '../chart';
import { selectedSymbol, selectedTimeframe } from '../selection';
import { followSize } from '../sized';
import { safeLocale } from '../format';
import { chartIndicators } from '../restore';
import { attachLevelDrag, type Level } from '../levelDrag';
import { modifyParams } from '../orders';
import { sendOrder } from './Terminal';
import type { IndicatorMetadata } from '../generated/records';

export const timeframes = ['1m', '5m', '15m', '1h', '4h', '1d'];
const instanceId = 'main-chart';
const pageSize = 500;

// A chart loader's settings for this connection.
export function loaderConfig(symbol: string, interval: string): Record<string, unknown> {
  return { symbol, interval, initial_load_count: pageSize, page_size: pageSize, trigger_threshold: 20, max_cache_size: 100000,
    enable_storage: true, provider: link.provider.value, ...(link.historyUrl.value ? { api_base_url: link.historyUrl.value } : {}) };
}

// One entry of `dsl_list_available_indicators`: built-ins carry their metadata.
interface Available { name: string; path: string; isBuiltin?: boolean; metadata?: IndicatorMetadata }
interface Active { id: string; name: string; symbol: string; timeframe: string; path: string }
const available = signal<Available[]>([]);
const active = signal<Active[]>([]);
let indicatorSeq = 1;
let indicatorsRestored = false;
// Draws one batch of indicator results on the open chart.
let drawIndicators: (batch: unknown) => void = () => {};

async function addIndicator(path: string, restoring = false): Promise<void> {
  const a = available.value.find((x) => x.path === path);
  if (!a) return;
  const symbol = selectedSymbol.value;
  const timeframe = selectedTimeframe.value;
  const parameters: Record<string, unknown> = {};
  for (const p of a.metadata?.parameters ?? []) parameters[p.name] = plainValue(p.default_value);
  const id = `chart_1__${a.name.replace(/\W/g, '')}_${indicatorSeq++}`;
  const r = await run('dsl_register_indicator', { symbol, timeframe, request: { tbcPath: a.path, instanceId: id, parameters } });
  if (!r.ok) return;
  active.value = [...active.value, { id, name: a.name, symbol, timeframe, path }];
  if (!restoring) chartIndicators.value = [...chartIndicators.value, path];
  // The first values at once; later ones arrive as the candles update.
  const first = await run<Record<string, unknown>>('execute_indicator_with_params', { tbcPath: a.path, instanceId: id,
    userParameters: parameters, symbol, timeframe, limitCount: 1000 });
  if (first.ok && first.value) drawIndicators({ symbol, timeframe, indicators: [{ instanceId: id, ...first.value }] });
}

async function removeIndicator(i: Active): Promise<void> {
  const r = await run('dsl_unregister_indicator', { symbol: i.symbol, timeframe: i.timeframe, instanceId: i.id });
  if (!r.ok) return;
  active.value = active.value.filter((x) => x.id !== i.id);
  const at = chartIndicators.value.indexOf(i.path);
  if (at >= 0) chartIndicators.value = chartIndicators.value.filter((_, k) => k !== at);
}

// The open chart, for tools that drive it as a user would (the page's own
// end-to-end measurements).
export const chartView: { chart?: IChartApi } = {};

const bar = (c: Candle) => ({ time: (c.time / 1000) as UTCTimestamp, open: c.open, high: c.high, low: c.low, close: c.close });

export function Chart() {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const chart: IChartApi = createChart(host.current!, {
      layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false },
      localization: { locale: safeLocale() },
      grid: { vertLines: { color: '#2a2a2a' }, horzLines: { color: '#2a2a2a' } },
      timeScale: { timeVisible: true, secondsVisible: false },
    });
    const series: ISeriesApi<'Candlestick'> = chart.addSeries(CandlestickSeries, {
      upColor: '#26a69a', downColor: '#ef5350', borderVisible: false, wickUpColor: '#26a69a', wickDownColor: '#ef5350' });
    let candles: Candle[] = [];
    let loaderReady = false;
    let created = '';
    let loadingOlder = false;
    let noOlder = false;
    let lines: IPriceLine[] = [];
    let digits = -1;
    // The series holds candles[base..]; live updates wait while the newest
    // candle is out of view (see seriesStart).
    let base = 0;
    let livePending = false;
    const view = () => chart.timeScale().getVisibleLogicalRange();
    const latestInView = () => {
      const r = view();
      return !r || r.to + base >= candles.length - 1 - 20;
    };
    // Gives the series its candles again; `shift` (how far its start moved
    // back) keeps the view on the same candles.
    const show = (shift = 0) => {
      const r = shift ? view() : null;
      series.setData(candles.slice(base).map(bar));
      if (r) chart.timeScale().setVisibleLogicalRange({ from: r.from + shift, to: r.to + shift });
      livePending = false;
    };
    const live = (c: Candle) => {
      if (latestInView()) series.update(bar(c));
      else livePending = true;
    };
    // After the view moved: the series grown or cut around it, held live updates drawn.
    const reframe = () => {
      const r = view();
      if (!r || candles.length === 0) return;
      const next = seriesStart(base, candles.length, r.from + base, latestInView());
      if (next !== base) {
        const shift = base - next;
        base = next;
        show(shift);
      } else if (livePending && latestInView()) show();
    };
    const stops: (() => void)[] = [followSize(chart, host.current!)];
    chartView.chart = chart;
    stops.push(() => (chartView.chart = undefined));

    // What the chart shows, readable by tests and tools.
    const mark = () => {
      const el = host.current?.parentElement;
      const last = candles[candles.length - 1];
      if (!el) return;
      el.dataset.candles = String(candles.length);
      el.dataset.lastTime = last ? String(last.time) : '';
      el.dataset.lastClose = last ? String(last.close) : '';
      el.dataset.firstTime = candles[0] ? String(candles[0].time) : '';
      el.dataset.historyComplete = noOlder ? '1' : '';
      el.dataset.seriesStart = String(base);
    };
    const current = () => ({ symbol: selectedSymbol.value, interval: selectedTimeframe.value });
    const request = (dataType: string, fromMs: number, toMs: number, count: number) =>
      run('rust_chart_data_lazy_loader_execute_request', { instanceId, fromMs, toMs, count, dataType });
    const loadInitial = () => {
      const { interval } = current();
      const to = market.marketTime.value || Date.now();
      void request('initial', to - pageSize * intervalMs(interval), to, pageSize);
    };

    const open = async () => {
      const { symbol, interval } = current();
      if (!symbol || link.status.value !== 'connected') return;
      const key = `${symbol}|${interval}`;
      if (key === created) return;
      candles = [];
      noOlder = false;
      loadingOlder = false;
      base = 0;
      livePending = false;
      series.setData([]);
      mark();
      if (!created) {
        created = key;
        const r = await run('rust_chart_data_lazy_loader_create', { instanceId, config: loaderConfig(symbol, interval) });
        if (!r.ok) created = '';
        // The first page is asked for once the loader says it listens.
        if (loaderReady) loadInitial();
      } else {
        created = key;
        await run('rust_chart_data_lazy_loader_sync_state', { instanceId, active: true, symbol, interval });
        loadInitial();
      }
    };

    void backend.listen('rust_setup_network_listeners', (p) => {
      const s = p as { symbol?: string; interval?: string };
      if (s.symbol === current().symbol) {
        loaderReady = true;
        loadInitial();
      }
    }).then((u) => stops.push(u));
    void backend.listen('chart_data_updated', (p) => {
      const d = p as { symbol?: string; timeframe?: string; update_type?: string };
      const { symbol, interval } = current();
      if (d.symbol !== symbol || d.timeframe !== interval) return;
      const incoming = candlesOf(p);
      if (incoming.length === 0) return;
      const firstShown = candles[base]?.time;
      const whole = base === 0;
      candles = mergeCandles(candles, incoming);
      if (firstShown !== undefined && incoming.every((c) => c.time < firstShown)) {
        // Older candles only: the series is as it was, and grows if they are in view.
        base = firstAtOrAfter(candles, firstShown);
      } else {
        base = whole || firstShown === undefined ? 0 : firstAtOrAfter(candles, firstShown);
        if (d.update_type === 'new_candle' && incoming.length === 1) live(incoming[0]);
        else show();
      }
      reframe();
      mark();
    }).then((u) => stops.push(u));
    // Indicator lines: overlays on the candles' pane, the others each in a pane of their own.
    const lineSeries = new Map<string, ISeriesApi<'Line'>>();
    const panes = new Map<string, number>();
    const draw = (p: unknown) => {
      const d = p as { symbol?: string; timeframe?: string; indicators?: Record<string, unknown>[] };
      if (d.symbol !== current().symbol || (d.timeframe && d.timeframe !== current().interval)) return;
      for (const result of d.indicators ?? []) {
        const id = String(result.instanceId ?? '');
        if (!active.value.some((a) => a.id === id)) continue;
        const { lines, levels } = indicatorLines(result);
        lines.forEach((l, i) => {
          let s = lineSeries.get(l.key);
          if (!s) {
            let pane = 0;
            if (l.ownPane) {
              if (!panes.has(id)) panes.set(id, panes.size + 1);
              pane = panes.get(id)!;
            }
            s = chart.addSeries(LineSeries, { color: l.color, lineWidth: l.width as 1 | 2 | 3 | 4, title: l.name, priceLineVisible: false }, pane);
            lineSeries.set(l.key, s);
            if (i === 0) for (const level of levels) s.createPriceLine({ price: level, color: '#8a8a8a', lineStyle: 2, lineWidth: 1, title: '' });
          }
          s.setData(l.points.map((pt) => ({ time: (pt.time / 1000) as UTCTimestamp, value: pt.value })));
        });
      }
      const el = host.current?.parentElement;
      if (el) el.dataset.indicatorLines = String(lineSeries.size);
    };
    drawIndicators = draw;
    stops.push(() => (drawIndicators = () => {}));
    void backend.listen('indicator-batch', draw).then((u) => stops.push(u));
    // A removed indicator's lines go with it.
    stops.push(effect(() => {
      const ids = new Set(active.value.map((a) => a.id));
      for (const [key, s] of [...lineSeries]) {
        if (ids.has(key.split('#')[0])) continue;
        chart.removeSeries(s);
        lineSeries.delete(key);
      }
    }));
    void backend.listen('chart_caches_cleared', () => {
      created = '';
      loaderReady = false;
    }).then((u) => stops.push(u));

    chart.timeScale().subscribeVisibleLogicalRangeChange(() => {
      reframe();
      const range = view();
      if (!range || range.from + base > 20 || loadingOlder || noOlder || candles.length === 0) return;
      loadingOlder = true;
      const oldest = candles[0].time;
      // Pages grow with the history already loaded, so scrolling far back
      // takes a few large requests rather than hundreds of small ones.
      const count = olderPageSize(candles.length);
      void request('historical', oldest - count * intervalMs(current().interval), oldest, count).then((r) => {
        if (!r.ok) {
          loadingOlder = false;
          return;
        }
        // The loader sends what it already holds of the range, then the
        // older page it fetched, both ahead of its answer. An answer with
        // nothing older means the history starts here; the short wait only
        // covers a late delivery of the page.
        if (candles[0] && candles[0].time < oldest) {
          loadingOlder = false;
          return;
        }
        setTimeout(() => {
          loadingOlder = false;
          if (candles[0]?.time !== oldest) return;
          noOlder = true;
          mark();
        }, 250);
      });
    });

    stops.push(effect(() => {
      void selectedSymbol.value;
      void selectedTimeframe.value;
      if (link.status.value === 'connected') void open();
      else created = '';
    }));
    // The forming candle follows the quotes of the chart's symbol.
    stops.push(effect(() => {
      const symbol = selectedSymbol.value;
      if (!symbol) return;
      const q = market.quote(symbol).value;
      // Prices on the axis with the symbol's digits.
      if (q.digits !== digits) {
        digits = q.digits;
        series.applyOptions({ priceFormat: { type: 'price', precision: digits, minMove: 10 ** -digits } });
      }
      if (q.bid === undefined || q.time === undefined) return;
      const c = applyPrice(candles, q.bid, q.time, selectedTimeframe.value);
      if (c) {
        live(c);
        mark();
      }
    }));
    // Open positions of the symbol as price lines.
    // Their stop-loss and take-profit lines can be dragged to a new level.
    let levels: Level[] = [];
    stops.push(effect(() => {
      for (const l of lines) series.removePriceLine(l);
      lines = [];
      levels = [];
      for (const p of positions.positions.value) {
        if (p.symbol !== selectedSymbol.value) continue;
        lines.push(series.createPriceLine({ price: p.entryPrice, color: p.side === 'long' ? '#26a69a' : '#ef5350',
          lineWidth: 1, title: `${p.side} ${p.volume}` }));
        const level = (kind: 'sl' | 'tp', price: number) => {
          const line = series.createPriceLine({ price, color: kind === 'sl' ? '#ef5350' : '#26a69a', lineStyle: 2, lineWidth: 1,
            title: kind === 'sl' ? 'SL' : 'TP' });
          lines.push(line);
          levels.push({ line, kind, price, positionId: p.id });
        };
        if (p.stopLoss) level('sl', p.stopLoss);
        if (p.takeProfit) level('tp', p.takeProfit);
      }
    }));
    stops.push(attachLevelDrag(host.current!, chart, series, () => levels, (l, price) => {
      const p = positions.positions.value.find((x) => x.id === l.positionId);
      if (!p) return;
      const rounded = Number(price.toFixed(Math.max(0, Math.min(10, market.quote(p.symbol).value.digits))));
      void sendOrder(modifyParams(p, l.kind === 'sl' ? rounded : p.stopLoss ?? 0, l.kind === 'tp' ? rounded : p.takeProfit ?? 0));
    }));
    return () => {
      for (const s of stops) s();
      if (created) void run('rust_chart_data_lazy_loader_cleanup', { instanceId }, true);
      chart.remove();
    };
  }, []);

  return (
    <section class="chart" data-view="chart">
      <div class="row">
        <strong data-field="chart-symbol">{selectedSymbol.value || 'No symbol'}</strong>
        {timeframes.map((t) => (
          <button class={t === selectedTimeframe.value ? 'tf active' : 'tf'} data-timeframe={t} onClick={() => (selectedTimeframe.value = t)}>{t}</button>
        ))}
        {link.status.value === 'connected' && <IndicatorPicker />}
        {active.value.filter((a) => a.symbol === selectedSymbol.value).map((a) => (
          <span class="chip">{a.name}<i class="codicon codicon-close" title={`Remove ${a.name}`} onClick={() => removeIndicator(a)} /></span>
        ))}
        {link.status.value !== 'connected' && <span class="muted">Connect to a provider to load candles.</span>}
        {link.status.value === 'connected' && !selectedSymbol.value && <span class="muted">Pick a symbol in the market watch.</span>}
      </div>
      <div class="chart-host" ref={host} />
    </section>
  );
}

function IndicatorPicker() {
  useEffect(() => {
    if (available.value.length === 0)
      void run<Available[]>('dsl_list_available_indicators', {}, true).then((r) => {
        if (r.ok && Array.isArray(r.value)) available.value = r.value;
        // The indicators left on the chart at the last quit, once.
        if (!indicatorsRestored && selectedSymbol.value) {
          indicatorsRestored = true;
          void (async () => { for (const p of chartIndicators.value) await addIndicator(p, true); })();
        }
      });
  }, []);
  if (available.value.length === 0) return null;
  return (
    <select name="indicator" value="" disabled={!selectedSymbol.value} onChange={(e) => {
      const el = e.target as HTMLSelectElement;
      const path = el.value;
      el.value = '';
      if (path) void addIndicator(path);
    }}>
      <option value="">Add indicator…</option>
      {available.value.map((a) => <option value={a.path}>{a.name}</option>)}
    </select>
  );
}
