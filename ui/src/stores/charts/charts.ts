// The chart store: which loader serves the chart, its candles, and what the
// trader is told while there are none. Every chart loads one-minute
// candles (the history servers and the executors both work in minutes) and
// folds them into its timeframe.
import { signal } from '@preact/signals';
import { ChartSeries, candlesOf, minuteMs, olderPageSize, pageMinutes, type Change } from './chart';

export interface ChartBackend {
  // Rejects with the back end's failure text.
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

// Where the candles go: the drawn chart, told what changed.
export interface ChartView {
  show(series: ChartSeries, change: Change): void;
}

export type ChartStatus = { kind: 'idle' } | { kind: 'loading' } | { kind: 'ready' } | { kind: 'empty'; text: string };

export interface ChartOptions {
  provider: () => string;
  historyUrl: () => string;
  now: () => number;
  // Bars of the timeframe the first page asks for.
  initialBars?: number;
  // Bars a chart of a longer timeframe is filled to, page by page, when
  // the first page gave fewer.
  fillBars?: number;
  // One-minute candles a chart is filled to at most without the trader
  // scrolling back.
  fillMinutes?: number;
}

// The interval every loader works in.
export const loaderInterval = '1m';

// A chart loader's settings for this connection.
export function loaderSettings(symbol: string, interval: string, provider: string, historyUrl: string): Record<string, unknown> {
  return { symbol, interval, initial_load_count: 500, page_size: 500, trigger_threshold: 20, max_cache_size: 100000,
    enable_storage: true, provider, ...(historyUrl ? { api_base_url: historyUrl } : {}) };
}

let made = 0;
// Ids never met before, also after the page was loaded again while the
// back end kept the old page's loaders.
const stamp = Date.now().toString(36);
const nextId = () => `chart-${stamp}-${++made}`;

export function noHistoryText(symbol: string, failure?: string): string {
  if (failure && /No API base URL/i.test(failure)) return `No candle history for ${symbol}: this connection has no history address`;
  return `No candle history for ${symbol} from this broker`;
}

export class ChartLoader {
  series?: ChartSeries;
  readonly status = signal<ChartStatus>({ kind: 'idle' });
  // No older candles than those held.
  complete = false;
  private instance?: string;
  private generation = 0;
  private loadingOlder = false;
  // The first page was answered: older pages before it would fetch the
  // same candles twice.
  private opened = false;
  // The series whose older pages are being filled in a row.
  private filling?: ChartSeries;

  constructor(private backend: ChartBackend, private view: ChartView, private options: ChartOptions) {}

  get loaderId(): string | undefined {
    return this.instance;
  }

  private config(symbol: string): Record<string, unknown> {
    return loaderSettings(symbol, loaderInterval, this.options.provider(), this.options.historyUrl());
  }

  private release(id: string | undefined): void {
    if (id) void this.backend.invoke('rust_chart_data_lazy_loader_cleanup', { instanceId: id }).catch(() => {});
  }

  // Shows `symbol` at `timeframe`. Another symbol gets a loader of its own;
  // another timeframe of the same symbol folds the candles already held.
  async open(symbol: string, timeframe: string): Promise<void> {
    const gen = ++this.generation;
    const held = this.series;
    if (held && held.symbol === symbol && this.instance) {
      if (held.timeframe === timeframe) return;
      this.series = new ChartSeries(symbol, timeframe, held.m1);
      this.view.show(this.series, { kind: 'set' });
      await this.fill(gen);
      return;
    }
    const old = this.instance;
    this.instance = undefined;
    this.complete = false;
    this.loadingOlder = false;
    this.opened = false;
    const series = new ChartSeries(symbol, timeframe);
    this.series = series;
    this.view.show(series, { kind: 'set' });
    this.status.value = { kind: 'loading' };
    this.release(old);
    const id = nextId();
    try {
      await this.backend.invoke('rust_chart_data_lazy_loader_create', { instanceId: id, config: this.config(symbol) });
    } catch (e) {
      if (gen === this.generation) this.status.value = { kind: 'empty', text: `${symbol} is not offered by this broker, so it has no chart` };
      return;
    }
    if (gen !== this.generation) {
      this.release(id);
      return;
    }
    this.instance = id;
    const to = this.options.now();
    const count = pageMinutes(series.minutes, this.options.initialBars ?? 500);
    let failure: string | undefined;
    try {
      await this.backend.invoke('rust_chart_data_lazy_loader_execute_request',
        { instanceId: id, fromMs: to - count * minuteMs, toMs: to, count, dataType: 'initial' });
    } catch (e) {
      failure = String(e);
    }
    if (gen !== this.generation) return;
    this.opened = true;
    if (series.m1.length === 0) {
      this.status.value = { kind: 'empty', text: noHistoryText(symbol, failure) };
      return;
    }
    this.status.value = { kind: 'ready' };
    await this.fill(gen);
  }

  // Older pages until a longer timeframe shows enough bars; the pages in a
  // row are drawn once, when the last has come.
  private async fill(gen: number): Promise<void> {
    const want = this.options.fillBars ?? 120;
    const most = this.options.fillMinutes ?? 150_000;
    const s = this.series;
    let filled = false;
    this.filling = s;
    try {
      for (;;) {
        if (gen !== this.generation || !s || this.series !== s || this.complete || s.bars.length >= want || s.m1.length >= most || s.m1.length === 0) return;
        const before = s.m1.length;
        await this.older();
        if (this.series !== s || s.m1.length === before) return;
        filled = true;
      }
    } finally {
      if (this.filling === s) this.filling = undefined;
      if (filled && s && this.series === s) this.view.show(s, { kind: 'set' });
    }
  }

  // Whether an older page may be asked for now.
  canLoadOlder(): boolean {
    return !!this.series && !!this.instance && this.opened && !this.loadingOlder && !this.complete;
  }

  // The page before the oldest candle held.
  async older(): Promise<void> {
    const s = this.series;
    const id = this.instance;
    if (!s || !id || !this.opened || this.loadingOlder || this.complete || s.m1.length === 0) return;
    this.loadingOlder = true;
    const gen = this.generation;
    const oldest = s.m1[0].time;
    const count = s.minutes > 1 ? pageMinutes(s.minutes, 200) : olderPageSize();
    try {
      await this.backend.invoke('rust_chart_data_lazy_loader_execute_request',
        { instanceId: id, fromMs: oldest - count * minuteMs, toMs: oldest, count, dataType: 'historical' });
    } catch {
      // A history server that fails is not asked again on every scroll.
      if (gen === this.generation) this.complete = true;
      this.loadingOlder = false;
      return;
    }
    this.loadingOlder = false;
    // The loader sends the older page ahead of its answer: an answer with
    // nothing older before it is the start of the history. (Should a page
    // still come later, it opens the history again.)
    if (gen === this.generation && this.series === s && s.m1[0]?.time === oldest) this.complete = true;
  }

  // Older pages for as long as the view stays near the oldest candle, each
  // drawn before the view is looked at again. A view that reached the
  // oldest candle while a page was on its way gets the next one without
  // being moved again.
  async olderWhile(near: () => boolean, drawn: () => Promise<void>): Promise<void> {
    while (near() && this.canLoadOlder()) {
      const s = this.series;
      const before = s?.m1.length;
      await this.older();
      // Nothing came: no frame to wait for.
      if (this.series !== s || s?.m1.length === before) return;
      await drawn();
    }
  }

  // `chart_data_updated`: taken only when it is the shown symbol's.
  onData(payload: unknown): void {
    const s = this.series;
    const d = payload as { symbol?: string; timeframe?: string; update_type?: string } | null;
    if (!s || !d || d.symbol !== s.symbol || d.timeframe !== loaderInterval) return;
    const oldest = s.m1[0]?.time;
    const change = s.merge(candlesOf(payload), d.update_type === 'new_candle');
    if (change.kind === 'none') return;
    // Older candles than those held: the history did not start where it was taken to.
    if (this.complete && oldest !== undefined && s.m1[0].time < oldest) this.complete = false;
    // Pages of a fill are drawn together once it ends.
    if (change.kind === 'set' && this.filling === s) return;
    this.view.show(s, change);
    if (this.status.value.kind !== 'ready') this.status.value = { kind: 'ready' };
  }

  // `chart_history_start`: the loader found nothing older than the oldest
  // candle of the page it sent, so no further page is asked for.
  onHistoryStart(payload: unknown): void {
    const s = this.series;
    const d = payload as { symbol?: string; timeframe?: string; timestamp?: unknown } | null;
    if (!s || !d || d.symbol !== s.symbol || d.timeframe !== loaderInterval || typeof d.timestamp !== 'number') return;
    // Only at the oldest candle held: before it the chart may lack candles
    // the loader has; after it the two disagree, and the chart asks again.
    if (s.m1[0]?.time !== d.timestamp) return;
    this.complete = true;
  }

  // A quote moves the forming candle of its own symbol only.
  onQuote(symbol: string, price: number | undefined, at: number | undefined): void {
    const s = this.series;
    if (!s || s.symbol !== symbol || price === undefined || at === undefined) return;
    const change = s.price(price, at);
    if (change.kind !== 'none') this.view.show(s, change);
  }

  close(): void {
    this.generation++;
    this.release(this.instance);
    this.instance = undefined;
    this.series = undefined;
    this.status.value = { kind: 'idle' };
  }
}
