// The page's own measurements under load, run when it is opened at
// "#e2e-measure=<broker address>,<history URL>" against a broker that offers
// 1,000 symbols quoted every 16 ms and 100,000 one-minute candles of history:
// a chart scrolled back through all of its history and panned, then the
// market watch with all 1,000 symbols streaming. Steps and numbers go to the
// workspace file "e2e.log" as the end-to-end test reads them.
import { backend } from '../commands';
import { market } from '../stores/market/feed';
import { CandlestickSeries, createChart } from 'lightweight-charts';
import { chartView, type ChartTraceEntry } from '../views/chart/chartState';
import { safeLocale } from '../format';

const log = (line: string) => backend.invoke('append_to_file', { path: 'e2e.log', content: line + '\n' });
const $ = <T extends Element>(selector: string) => document.querySelector<T>(selector);

async function until<T>(what: string, probe: () => T | null | undefined | false, ms = 15000): Promise<T> {
  const end = performance.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function type(selector: string, value: string): void {
  const el = $<HTMLInputElement>(selector);
  if (!el) throw new Error(`no field ${selector}`);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

function click(selector: string): void {
  const el = $<HTMLElement>(selector);
  if (!el) throw new Error(`no control ${selector}`);
  el.click();
}

function submit(selector: string): void {
  const form = $<HTMLFormElement>(selector);
  if (!form) throw new Error(`no form ${selector}`);
  form.requestSubmit();
}

// Script errors of the page are part of the run's record. The web view's
// "ResizeObserver loop completed with undelivered notifications" is no script
// error: it says some size notices wait for the next frame (any element the
// page does not observe itself, e.g. inside the editor, can cause it).
function recordPageErrors(): void {
  window.addEventListener('error', (e) => {
    if (!e.error && /^ResizeObserver loop/.test(e.message)) return;
    void log(`page-error ${e.message}`);
  });
  window.addEventListener('unhandledrejection', (e) => void log(`page-error ${String(e.reason)}`));
}


export interface FrameStats { frames: number; mean_ms: number; p95_ms: number; worst_ms: number; fps: number }

const round = (v: number) => Math.round(v * 10) / 10;

// Mean, 95th percentile and worst of animation frame intervals.
export function frameStats(deltas: number[]): FrameStats {
  if (deltas.length === 0) return { frames: 0, mean_ms: 0, p95_ms: 0, worst_ms: 0, fps: 0 };
  const sorted = [...deltas].sort((a, b) => a - b);
  const total = deltas.reduce((a, b) => a + b, 0);
  return {
    frames: deltas.length,
    mean_ms: round(total / deltas.length),
    p95_ms: round(sorted[Math.min(sorted.length - 1, Math.ceil(sorted.length * 0.95) - 1)]),
    worst_ms: round(sorted[sorted.length - 1]),
    fps: round((deltas.length * 1000) / total),
  };
}

// Animation frame intervals over `ms`; `each` runs once a frame, as a
// user's drag would move the view.
function frames(ms: number, each?: (elapsed: number) => void): Promise<FrameStats> {
  const deltas: number[] = [];
  return new Promise((done) => {
    let start = -1;
    let last = 0;
    const tick = (t: number) => {
      if (start < 0) start = t;
      else deltas.push(t - last);
      last = t;
      if (t - start >= ms) return done(frameStats(deltas));
      each?.(t - start);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

// Where a chart load's time went, from the chart's trace: each history
// request (when asked, when its first page came, when answered, the
// candles that came before its answer, all from the load's start), the
// page's own time taking the pages in, and each whole-series draw (when,
// its bars and what `setData` took).
export function loadSplit(trace: ChartTraceEntry[], started: number) {
  const ms = (t: number) => Math.round(t - started);
  interface Request { asked_ms: number; count: number; type: string; first_page_ms?: number; answered_ms?: number; candles: number }
  const requests = new Map<number, Request>();
  const draws: [number, number, number][] = [];
  let merge = 0;
  let draw = 0;
  for (const e of trace) {
    if (e.kind === 'ask') requests.set(e.id, { asked_ms: ms(e.at), count: e.count, type: e.type, candles: 0 });
    else if (e.kind === 'answer') {
      const r = requests.get(e.id);
      if (r) r.answered_ms = ms(e.at);
    } else if (e.kind === 'page') {
      merge += e.ms;
      // A page belongs to the requests not answered yet.
      for (const r of requests.values()) {
        if (r.answered_ms !== undefined) continue;
        r.first_page_ms ??= ms(e.at);
        r.candles += e.candles;
      }
    } else {
      draw += e.ms;
      draws.push([ms(e.at), e.bars, Math.round(e.ms)]);
    }
  }
  return { requests: [...requests.values()], merge_ms: Math.round(merge), set_data_ms: Math.round(draw), draws };
}

export async function measure(broker: string, history: string): Promise<void> {
  recordPageErrors();
  const results: Record<string, unknown> = {};
  try {
    await until('market watch', () => $('[data-view="market-watch"]'));
    results.interactive_ms = Math.round(performance.now());
    await log('step loaded');
    // A venue's badge in the provider choice, drawn from the packed images.
    const choose = (id: string) => {
      const select = $<HTMLSelectElement>('form.connection select')!;
      select.value = id;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    };
    choose('mt5');
    const badge = await until('the venue badge', () => {
      const img = $<HTMLImageElement>('form.connection img[data-field="venue-badge"]');
      return img && img.complete && img.naturalWidth > 0 && img;
    });
    await log(`step venue-badge ${new URL(badge.src).pathname} ${badge.naturalWidth}`);
    choose('tcp');
    await until('the broker form', () => !$('form.connection img[data-field="venue-badge"]'));
    type('form.connection input[name="url"]', broker);
    type('form.connection input[name="history"]', history);
    type('form.connection input[name="account_number"]', '1001');
    type('form.connection input[name="password"]', 'demo-password');
    submit('form.connection');
    await until('connected status', () => /^\s*connected/i.test($('[data-field="connection-status"]')?.textContent ?? ''), 30000);
    await log('step connected');

    // A chart of 100,000 candles: the first page, then older pages as the
    // view is scrolled back to the oldest loaded candle, until the history ends.
    type('.market-watch input[name="symbol"]', 'SYM0000');
    submit('.market-watch form');
    // Timed from the trader's click on the symbol, as the bare chart is
    // timed from its candles in hand.
    const row = await until('the symbol in the watchlist', () => $<HTMLElement>('[data-symbol="SYM0000"]'));
    chartView.trace = [];
    const started = performance.now();
    row.click();
    const el = await until('the chart', () => $<HTMLElement>('[data-view="chart"]'));
    // Loaded when the chart marks its history complete, and drawn at the
    // frame after (as the bare chart is timed to the frame after its
    // setData): taken as it happens, not when the loop below looks.
    let loadedAt = 0;
    const loaded = new MutationObserver(() => {
      if (!el.dataset.historyComplete || loadedAt) return;
      loadedAt = -1;
      requestAnimationFrame(() => (loadedAt = performance.now()));
    });
    loaded.observe(el, { attributes: true, attributeFilter: ['data-history-complete'] });
    // The first page, not the forming candle alone.
    await until('the first candles', () => Number(el.dataset.candles) > 1, 30000);
    const firstPage = performance.now() - started;
    let pages = 1;
    // Held at the oldest candle, as a user dragging the chart to the left.
    while (!el.dataset.historyComplete) {
      const count = Number(el.dataset.candles);
      await until(`older candles than ${count}`, () => {
        if (Number(el.dataset.candles) > count || el.dataset.historyComplete) return true;
        chartView.chart?.timeScale().scrollToPosition(-Number(el.dataset.candles), false);
        return false;
      }, 60000);
      pages++;
      await log(`chart-page ${pages} ${el.dataset.candles}`);
    }
    await until('the frame after the last page', () => loadedAt > 0);
    loaded.disconnect();
    const candles = Number(el.dataset.candles);
    const loadMs = loadedAt - started;
    results.chart = { candles, pages, first_page_ms: Math.round(firstPage), load_ms: Math.round(loadMs),
      ...loadSplit(chartView.trace, started) };
    await log(`step chart-history ${candles} ${el.dataset.firstTime}`);
    {
      // The same setData again (of the window of bars the chart holds), the
      // chart library's code now warm: the bare chart below runs warm too,
      // after this one.
      const own = chartView.chart!.panes()[0].getSeries()[0];
      const again = chartView.held!().slice();
      const t0 = performance.now();
      own.setData(again as never);
      (results.chart as Record<string, unknown>).warm_set_data_ms = Math.round(performance.now() - t0);
    }

    // At the present while its candle follows the quotes, then panning
    // through the whole history, at the default zoom and zoomed out.
    const scale = chartView.chart!.timeScale();
    scale.scrollToRealTime();
    results.chart_live = await frames(1500);
    const pan = await frames(3000, (t) => scale.scrollToPosition(-Math.round((candles * t) / 3000), false));
    chartView.chart!.applyOptions({ timeScale: { barSpacing: 0.5, minBarSpacing: 0.5 } });
    scale.scrollToRealTime();
    const wide = await frames(3000, (t) => scale.scrollToPosition(-Math.round((candles * t) / 3000), false));
    chartView.chart!.applyOptions({ timeScale: { barSpacing: 6 } });
    scale.scrollToRealTime();
    results.chart_pan = pan;
    results.chart_pan_zoomed_out = { ...wide, bars_in_view: Math.round(el.clientWidth / 0.5) };
    (results.chart as Record<string, unknown>).set_data_calls = chartView.setDataCalls;
    await log('step chart-pan');

    // The same candles in a bare chart of the same library and size, over
    // the page: what one setData and the same pans cost without the program.
    const box = el.querySelector('.chart-host')!.getBoundingClientRect();
    const bareHost = document.createElement('div');
    bareHost.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;height:${box.height}px;z-index:50`;
    document.body.append(bareHost);
    const bare = createChart(bareHost, { width: Math.floor(box.width), height: Math.floor(box.height),
      layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false }, localization: { locale: safeLocale() },
      timeScale: { timeVisible: true } });
    const bareSeries = bare.addSeries(CandlestickSeries, { upColor: '#26a69a', downColor: '#ef5350', borderVisible: false });
    const bars = chartView.bars!().slice();
    const loadStart = performance.now();
    bareSeries.setData(bars);
    const bareSetData = performance.now() - loadStart;
    await new Promise((r) => requestAnimationFrame(r));
    const bareLoad = performance.now() - loadStart;
    const bareScale = bare.timeScale();
    bareScale.scrollToRealTime();
    const barePan = await frames(3000, (t) => bareScale.scrollToPosition(-Math.round((candles * t) / 3000), false));
    bare.remove();
    bareHost.remove();
    // What reading the same candles in the loader's wire form costs the page.
    const wire = JSON.stringify({ symbol: 'SYM0000', timeframe: '1m', update_type: 'historical', candles_added: bars.length,
      candles: bars.map((b) => ({ timestamp: b.time * 1000, open: b.open, high: b.high, low: b.low, close: b.close, volume: 10 })) });
    const parseStart = performance.now();
    JSON.parse(wire);
    const parseMs = performance.now() - parseStart;
    results.bare_chart = { candles: bars.length, load_ms: Math.round(bareLoad), set_data_ms: Math.round(bareSetData), pan: barePan,
      json_parse_ms: Math.round(parseMs), json_bytes: wire.length };
    const ratio = (a: number, b: number) => Math.round((a / Math.max(b, 1)) * 100) / 100;
    results.chart_vs_bare = { load_ms: Math.round(loadMs), bare_load_ms: Math.round(bareLoad), load_ratio: ratio(loadMs, bareLoad),
      pan_worst_ms: pan.worst_ms, bare_pan_worst_ms: barePan.worst_ms, pan_worst_ratio: ratio(pan.worst_ms, barePan.worst_ms) };
    await log(`step bare-chart load ${Math.round(loadMs)} ${Math.round(bareLoad)} pan ${pan.worst_ms} ${barePan.worst_ms}`);

    // The 1,000 symbols in the watchlist, each quoted every 16 ms.
    const symbols = Array.from({ length: 1000 }, (_, i) => `SYM${String(i).padStart(4, '0')}`);
    const listed = performance.now();
    await backend.invoke('update_market_watch_state', { watchlist: symbols });
    await until('the 1,000 symbols listed', () => market.watchlist.value.length >= symbols.length, 30000);
    await until('quotes of all 1,000 symbols', () => symbols.every((s) => market.quote(s).value.bid !== undefined), 60000);
    const quotedMs = performance.now() - listed;
    let batches = 0;
    let quotes = 0;
    const stop = await backend.listen('market_data_binary_batch', (p) => {
      batches++;
      if (Array.isArray(p)) quotes += Math.floor(p.length / 29);
    });
    const watched = performance.now();
    const watch = await frames(4000);
    const seconds = (performance.now() - watched) / 1000;
    stop();
    const shown = [...document.querySelectorAll<HTMLElement>('.market-watch [data-symbol] [data-field="bid"]')];
    results.watch_1000 = { ...watch, all_quoted_ms: Math.round(quotedMs), batches_per_second: round(batches / seconds),
      quotes_per_second: Math.round(quotes / seconds), rows_rendered: shown.length };
    const quoted = symbols.filter((s) => market.quote(s).value.bid !== undefined).length;
    const priced = shown.filter((b) => /^\d+\.\d{5}$/.test(b.textContent ?? '')).length;
    await log(`step quotes-1000 ${quoted} rows ${shown.length} priced ${priced}`);
    // The market watch alone, the chart out of view (it stays mounted behind its tab).
    click('button[data-tab="connection"]');
    await until('the chart closed', () => { const c = $<HTMLElement>('[data-view="chart"]'); return !c || c.offsetParent === null; });
    results.watch_1000_chart_closed = await frames(2000);
    await log(`measure ${JSON.stringify(results)}`);
    await log('done');
  } catch (e) {
    const shown = [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | ');
    await log(`error ${e instanceof Error ? e.message : String(e)}${shown ? ` (shown: ${shown})` : ''}`);
  }
}
