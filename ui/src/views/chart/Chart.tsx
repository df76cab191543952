// The chart: candles of the selected symbol and timeframe through the chart
// loader, the forming candle following that symbol's quotes, the trader's
// indicators drawn from their results, a read-out under the cursor.
import { useEffect, useRef } from 'preact/hooks';
import { effect } from '@preact/signals';
import {
  CandlestickSeries, createChart, type IChartApi, type IPriceLine, type ISeriesApi, type MouseEventParams, type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { chartsCleared, market, positions } from '../../stores/events';
import { link } from '../../stores/connection/link';
import type { Bar, Change, ChartSeries } from '../../stores/charts/chart';
import { BarWindow, atNewest, type Span } from '../../stores/charts/chartWindow';
import { ChartLoader } from '../../stores/charts/charts';
import { ChartIndicators, valuesAt } from '../../stores/charts/indicators';
import { selectedSymbol, selectedTimeframe } from '../../stores/layout/selection';
import { modifyParams, sendOrder } from '../../stores/trading/orders';
import { backend } from '../../commands';
import { formatBarTime, formatTickMark, safeLocale } from '../../format';
import { followSize } from '../common/sized';
import { attachLevelDrag, type Level } from './levelDrag';
import { activeIndicators, call, chartStatus, chartView, current, editing, indicatorNote, readout, timeframes, traced } from './chartState';
import { readoutAt } from './readout';
import { plotIndicators } from './indicatorPlots';
import { Chip, Read } from './Legend';
import { IndicatorPicker, Settings } from './IndicatorSettings';

export function Chart() {
  const host = useRef<HTMLDivElement>(null);
  const panel = useRef<HTMLElement>(null);
  useEffect(() => {
    const chart: IChartApi = createChart(host.current!, {
      layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false, panes: { separatorColor: '#3c3c3c' } },
      localization: { locale: safeLocale(), timeFormatter: (t: Time) => formatBarTime(Number(t)) },
      grid: { vertLines: { color: '#2a2a2a' }, horzLines: { color: '#2a2a2a' } },
      timeScale: { timeVisible: true, secondsVisible: false, tickMarkFormatter: (t: Time, kind: number) => formatTickMark(Number(t), kind) },
    });
    const candles: ISeriesApi<'Candlestick'> = chart.addSeries(CandlestickSeries, {
      upColor: '#26a69a', downColor: '#ef5350', borderVisible: false, wickUpColor: '#26a69a', wickDownColor: '#ef5350' });
    const stops: (() => void)[] = [followSize(chart, host.current!)];
    chartView.chart = chart;
    chartView.bars = () => bars;
    chartView.held = () => win.held();
    stops.push(() => {
      chartView.chart = undefined;
      chartView.bars = undefined;
      chartView.held = undefined;
    });
    let digits = -1;
    // Prices over the candles at the symbol's digits (five until they are known).
    const priceFormat = () => {
      const d = digits < 0 ? 5 : digits;
      return { type: 'price' as const, precision: d, minMove: 10 ** -d };
    };
    // Every bar of the series shown; the library holds the window of them.
    let bars: Bar[] = [];
    const win = new BarWindow();
    let low = Infinity;
    let high = -Infinity;
    const span = (list: Bar[], from: number, to: number) => {
      for (const b of list) {
        if (b.low < from) from = b.low;
        if (b.high > to) to = b.high;
      }
      low = from;
      high = to;
    };

    // What the chart shows, readable by tests and tools.
    // Only values that changed are written: every attribute written is a
    // style check of the panel, and this runs for every quote and pan.
    const shown: Record<string, string> = {};
    const put = (el: HTMLElement, key: string, value: string) => {
      if (shown[key] === value) return;
      shown[key] = value;
      el.dataset[key] = value;
    };
    const mark = () => {
      const el = panel.current;
      const s = loader.series;
      if (!el) return;
      const last = bars[bars.length - 1];
      put(el, 'symbol', s?.symbol ?? '');
      put(el, 'timeframe', s?.timeframe ?? '');
      put(el, 'candles', String(bars.length));
      put(el, 'minutes', String(s?.m1.length ?? 0));
      put(el, 'lastTime', last ? String(last.time * 1000) : '');
      put(el, 'lastClose', last ? String(last.close) : '');
      put(el, 'firstTime', bars[0] ? String(bars[0].time * 1000) : '');
      put(el, 'historyComplete', loader.complete ? '1' : '');
      let lines = 0;
      for (const d of drawn.values()) lines += d.plots.length;
      put(el, 'indicatorLines', String(lines));
      put(el, 'digits', String(digits));
      // The price range of the candles held (what the price scale spans at most).
      put(el, 'low', bars.length ? String(low) : '');
      put(el, 'high', bars.length ? String(high) : '');
    };

    // ---- indicators ----
    const plots = plotIndicators(chart, { bars: () => bars, win }, priceFormat, () => mark());
    const { drawn } = plots;
    const drawIndicator = plots.draw;
    const removeIndicator = plots.remove;
    const indicators = new ChartIndicators({ invoke: call }, { draw: drawIndicator, remove: removeIndicator }, activeIndicators);
    current.indicators = indicators;
    stops.push(() => {
      indicators.detach();
      current.indicators = undefined;
    });

    // ---- candles ----
    // The library is told at most once a frame: whole-series redraws (pages
    // and events arriving together cost one), a window moved for the view,
    // or the forming bar as it stands by then.
    const scale = chart.timeScale();
    let frame = 0;
    let whole = false;
    let moved = false;
    // The library put the view at the newest bar it holds (a reset of the
    // time scale, a scroll to the present): the newest of all is meant.
    let present = false;
    // The forming bar moved since the last frame.
    let changed = false;
    // The series last drawn whole: another one starts at its newest bars.
    let drawnSeries: ChartSeries | undefined;
    // Set while the library is given a window: the views it passes through
    // meanwhile are not the trader's.
    let resetting = false;
    // A button held down on the chart (a drag of the view or of its scale).
    let pressed = false;
    const press = () => (pressed = true);
    const release = () => {
      pressed = false;
      if (moved) soon();
    };
    const area = host.current!;
    area.addEventListener('pointerdown', press, true);
    window.addEventListener('pointerup', release, true);
    window.addEventListener('pointercancel', release, true);
    stops.push(() => {
      area.removeEventListener('pointerdown', press, true);
      window.removeEventListener('pointerup', release, true);
      window.removeEventListener('pointercancel', release, true);
    });
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(onFrame);
    };
    // The held window to the library, and the view over it.
    const hand = (list: Bar[], view: Span | undefined) => {
      resetting = true;
      try {
        const at = performance.now();
        candles.setData(list);
        chartView.setDataCalls++;
        traced({ kind: 'draw', at, bars: list.length, ms: performance.now() - at });
        for (const d of drawn.values()) drawIndicator(d.data);
        if (view) scale.setVisibleLogicalRange(win.range(view));
      } finally {
        resetting = false;
      }
    };
    const shownView = (): Span | undefined => {
      const range = scale.getVisibleLogicalRange();
      return range ? win.view(range) : undefined;
    };
    const redraw = () => {
      const s = loader.series;
      const next = s?.bars ?? [];
      const before = shownView();
      const fresh = s !== drawnSeries || win.bars.length === 0;
      const wasNewest = !before || atNewest(win.bars.length, before);
      drawnSeries = s;
      bars = next;
      span(bars, Infinity, -Infinity);
      // The same series (a page, a merged block): the view stays on its bars.
      // Another one: its newest bars, at the same zoom.
      const width = before ? before.to - before.from : 0;
      hand(fresh ? win.reset(next, { from: next.length - width, to: next.length }) : win.keep(next), undefined);
      if (fresh && !wasNewest) scale.scrollToPosition(0, false);
      showReadout();
      mark();
    };
    const onFrame = () => {
      frame = 0;
      if (whole) {
        whole = false;
        moved = false;
        present = false;
        changed = false;
        redraw();
        return;
      }
      // Not while the trader drags the chart: the library goes on placing
      // the view from where the drag began, by the window it held then.
      if (present) {
        // The library keeps the distance from the newest bar it holds.
        present = false;
        moved = false;
        const v = shownView();
        if (v) hand(win.reset(bars, { from: bars.length - (v.to - v.from), to: bars.length }), undefined);
      }
      if (moved && !pressed) {
        moved = false;
        const v = shownView();
        if (v && win.moves(v)) hand(win.reset(bars, v), v);
      }
      if (!changed) return;
      changed = false;
      const newest = win.newest;
      const sent = win.flush();
      for (const b of sent) candles.update(b);
      // A new bar gets its place in every indicator plot until its value comes.
      const added = sent.find((b) => b.time > newest);
      if (added) for (const d of drawn.values()) drawIndicator(d.data, added.time * 1000);
      if (!hovering) showReadout();
      mark();
    };
    const view = {
      show(_s: unknown, change: Change) {
        if (change.kind === 'set') {
          whole = true;
          soon();
          return;
        }
        if (change.kind !== 'update' || whole) return;
        const list = loader.series?.bars ?? [];
        win.live(list, change.bars);
        bars = list;
        changed = true;
        span(change.bars, low, high);
        soon();
      },
    };
    stops.push(() => frame && cancelAnimationFrame(frame));
    const loader = new ChartLoader({ invoke: call }, view, {
      provider: () => link.provider.value,
      historyUrl: () => link.historyUrl.value,
      now: () => market.marketTime.value || Date.now(),
    });
    stops.push(effect(() => void (chartStatus.value = loader.status.value)));
    stops.push(() => loader.close());

    // ---- read-out ----
    let hovering = false;
    const showReadout = (time?: number) => {
      readout.value = loader.series
        ? readoutAt(bars, time, priceFormat().precision, [...drawn].map(([id, d]) => [id, (ms: number) => valuesAt(d.data, ms)]))
        : undefined;
    };
    const onMove = (p: MouseEventParams<Time>) => {
      hovering = p.time !== undefined;
      showReadout(p.time === undefined ? undefined : (p.time as UTCTimestamp));
    };
    chart.subscribeCrosshairMove(onMove);
    stops.push(() => chart.unsubscribeCrosshairMove(onMove));

    void backend.listen('chart_data_updated', (p) => {
      const at = performance.now();
      loader.onData(p);
      const rows = (p as { candles?: unknown[] } | null)?.candles;
      traced({ kind: 'page', at, candles: Array.isArray(rows) ? rows.length : 0, ms: performance.now() - at });
    }).then((u) => stops.push(u));
    void backend.listen('chart_history_start', (p) => {
      loader.onHistoryStart(p);
      // A page on its way to the chart is marked with it, when drawn.
      if (!whole) mark();
    }).then((u) => stops.push(u));
    void backend.listen('indicator-batch', (p) => indicators.onBatch(p)).then((u) => stops.push(u));

    // Older candles as the view nears the oldest one held.
    // Panning itself is the library's: only nearing the oldest candle asks
    // for more, and only while no page is on its way.
    const nearOldest = () => {
      const v = shownView();
      return !!v && v.from < 20;
    };
    // After the frame that draws a page (its redraw was asked for first).
    const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
    // The window follows the view, moved in the next frame.
    scale.subscribeVisibleLogicalRangeChange((range) => {
      if (!range || resetting) return;
      const v = win.view(range);
      // Not a drag: the trader's own moves are followed before they get there.
      if (!pressed && win.to < bars.length && atNewest(win.to, v)) {
        present = true;
        soon();
      } else if (win.moves(v)) {
        moved = true;
        soon();
      }
      if (v.from < 20 && loader.canLoadOlder()) void loader.olderWhile(nearOldest, nextFrame).then(mark);
    });

    const open = async () => {
      const symbol = selectedSymbol.value;
      const timeframe = selectedTimeframe.value;
      if (!symbol) return;
      void indicators.attach(symbol, timeframe);
      await loader.open(symbol, timeframe);
      mark();
      // Older pages wait for the first: a view still at the oldest candle
      // once it is drawn (a short history) gets them now.
      await nextFrame();
      if (nearOldest() && loader.canLoadOlder()) void loader.olderWhile(nearOldest, nextFrame).then(mark);
    };
    // The back end dropped every loader: this chart's gets made again.
    let cleared = chartsCleared.peek();
    stops.push(chartsCleared.subscribe((n) => {
      if (n === cleared) return;
      cleared = n;
      loader.close();
      void open();
    }));
    stops.push(effect(() => {
      void selectedSymbol.value;
      void selectedTimeframe.value;
      if (link.status.value === 'connected') void open();
      else {
        loader.close();
        indicators.detach();
        win.reset([]);
        drawnSeries = undefined;
        candles.setData([]);
        bars = [];
        span(bars, Infinity, -Infinity);
        mark();
      }
    }));
    // The forming candle follows the quotes of the chart's symbol.
    stops.push(effect(() => {
      const symbol = selectedSymbol.value;
      if (!symbol) return;
      const q = market.quote(symbol).value;
      // Prices on the axis with the symbol's digits.
      if (q.digits !== digits) {
        digits = q.digits;
        candles.applyOptions({ priceFormat: priceFormat() });
        for (const d of drawn.values())
          if (!d.data.ownPane || typeof d.data.scale !== 'object') for (const p of d.plots) p.applyOptions({ priceFormat: priceFormat() });
        mark();
      }
      loader.onQuote(symbol, q.bid, q.time);
    }));
    // Open positions of the symbol as price lines; their stop-loss and
    // take-profit lines can be dragged to a new level.
    let lines: IPriceLine[] = [];
    let levels: Level[] = [];
    stops.push(effect(() => {
      for (const l of lines) candles.removePriceLine(l);
      lines = [];
      levels = [];
      for (const p of positions.positions.value) {
        if (p.symbol !== selectedSymbol.value) continue;
        lines.push(candles.createPriceLine({ price: p.entryPrice, color: p.side === 'long' ? '#26a69a' : '#ef5350',
          lineWidth: 1, title: `${p.side} ${p.volume}` }));
        const level = (kind: 'sl' | 'tp', price: number) => {
          const line = candles.createPriceLine({ price, color: kind === 'sl' ? '#ef5350' : '#26a69a', lineStyle: 2, lineWidth: 1,
            title: kind === 'sl' ? 'SL' : 'TP' });
          lines.push(line);
          levels.push({ line, kind, price, positionId: p.id });
        };
        if (p.stopLoss) level('sl', p.stopLoss);
        if (p.takeProfit) level('tp', p.takeProfit);
      }
    }));
    stops.push(attachLevelDrag(host.current!, chart, candles, () => levels, (l, price) => {
      const p = positions.positions.value.find((x) => x.id === l.positionId);
      if (!p) return;
      const rounded = Number(price.toFixed(Math.max(0, Math.min(10, market.quote(p.symbol).value.digits))));
      void sendOrder(modifyParams(p, l.kind === 'sl' ? rounded : p.stopLoss ?? 0, l.kind === 'tp' ? rounded : p.takeProfit ?? 0));
    }));
    return () => {
      for (const s of stops) s();
      chart.remove();
    };
  }, []);

  const connected = link.status.value === 'connected';
  const status = chartStatus.value;
  return (
    <section class="chart" data-view="chart" ref={panel}>
      <div class="row chart-toolbar">
        <strong data-field="chart-symbol">{selectedSymbol.value || 'No symbol'}</strong>
        <span class="timeframes">
          {timeframes.map((t) => (
            <button class={t === selectedTimeframe.value ? 'tf active' : 'tf'} data-timeframe={t} onClick={() => (selectedTimeframe.value = t)}>{t}</button>
          ))}
        </span>
        {connected && <IndicatorPicker />}
        {!connected && <span class="muted ellipsis">Connect to a broker to load candles.</span>}
        {connected && !selectedSymbol.value && <span class="muted ellipsis">Pick a symbol in the market watch.</span>}
      </div>
      <div class="chart-area">
        <div class="chart-host" ref={host} />
        <div class="chart-legend">
          <Read />
          {activeIndicators.value.map((a) => <Chip a={a} />)}
          {indicatorNote.value && <div class="muted" data-field="indicator-note">{indicatorNote.value}</div>}
        </div>
        {connected && selectedSymbol.value && status.kind === 'empty' && <div class="chart-empty" data-field="chart-empty">{status.text}</div>}
        {connected && selectedSymbol.value && status.kind === 'loading' && <div class="chart-empty muted" data-field="chart-loading">Loading {selectedSymbol.value} candles…</div>}
      </div>
      {editing.value && <Settings id={editing.value} />}
    </section>
  );
}

