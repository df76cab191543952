import { describe, expect, it } from 'vitest';
import { ChartLoader, noHistoryText, type ChartView } from './charts';
import type { Change, ChartSeries } from './chart';

const M = 60_000;
const now = Date.UTC(2026, 0, 5, 12, 0);
// Each symbol's prices sit at their own level, so a candle tells its symbol.
const level: Record<string, number> = { EURUSD: 1.1, USDJPY: 150, XAUUSD: 2000, GBPUSD: 1.25 };
const symbolOf = (price: number) => Object.keys(level).find((s) => Math.abs(level[s] - price) < level[s] * 0.01);

// A back end that answers every command at once but delivers its
// `chart_data_updated` events only when the test says, so late pages of a
// released loader can arrive after the chart moved on.
class Backend {
  loaders = new Map<string, { symbol: string; alive: boolean }>();
  events: unknown[] = [];
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  history: Record<string, boolean> = { EURUSD: true, USDJPY: true, XAUUSD: true, GBPUSD: false };
  // Set: events are delivered ahead of the command's answer, as the shell does.
  deliver?: (e: unknown) => void;
  // Set: a page that reaches the history's start is followed by
  // `chart_history_start`, as the loader sends it.
  announce?: (e: unknown) => void;

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const id = String(args.instanceId);
    if (cmd === 'rust_chart_data_lazy_loader_create') {
      const config = args.config as { symbol: string; interval: string };
      if (!(config.symbol in level)) throw `Symbol ${config.symbol} not supported by current provider`;
      if (!this.loaders.has(id)) this.loaders.set(id, { symbol: config.symbol, alive: true });
      return true;
    }
    const l = this.loaders.get(id);
    if (!l) throw 'Loader instance not found';
    if (cmd === 'rust_chart_data_lazy_loader_cleanup') {
      this.loaders.delete(id);
      l.alive = false;
      return true;
    }
    if (cmd === 'rust_chart_data_lazy_loader_execute_request') {
      if (!this.history[l.symbol]) return true;
      // The history starts 2,999 minutes before now.
      const from = Math.max(now - 2999 * M, Math.ceil(Number(args.fromMs) / M) * M);
      const candles = [];
      for (let t = from; t <= Number(args.toMs); t += M) {
        const p = level[l.symbol] * (1 + ((t / M) % 7) / 1000);
        candles.push({ timestamp: t, open: p, high: p * 1.001, low: p * 0.999, close: p, volume: 1 });
      }
      if (candles.length) (this.deliver ?? ((e) => this.events.push(e)))({ symbol: l.symbol, timeframe: '1m', candles, update_type: args.dataType, candles_added: candles.length });
      if (candles.length && from > Number(args.fromMs)) this.announce?.({ symbol: l.symbol, timeframe: '1m', timestamp: from });
      return true;
    }
    return null;
  }

  // The loader of each live symbol opens a candle, as its live task does.
  liveCandles(at: number): void {
    for (const l of this.loaders.values()) {
      const p = level[l.symbol];
      this.events.push({ symbol: l.symbol, timeframe: '1m', update_type: 'new_candle', candles_added: 1,
        candles: [{ timestamp: at, open: p, high: p, low: p, close: p, volume: 0 }] });
    }
  }
}

class View implements ChartView {
  shown: string[] = [];
  changes: string[] = [];
  show(series: ChartSeries, change: Change): void {
    this.shown.push(series.symbol);
    this.changes.push(change.kind);
  }
}

function setup() {
  const backend = new Backend();
  const view = new View();
  const loader = new ChartLoader(backend, view, { provider: () => 'tcp', historyUrl: () => 'http://127.0.0.1:1', now: () => now,
    fillMinutes: 6000 });
  return { backend, view, loader };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

function expectOnly(loader: ChartLoader, symbol: string) {
  const s = loader.series!;
  expect(s.symbol).toBe(symbol);
  const foreign = s.m1.filter((c) => symbolOf(c.close) !== symbol || symbolOf(c.high) !== symbol);
  expect(foreign).toEqual([]);
  for (const b of s.bars) expect(symbolOf(b.close)).toBe(symbol);
}

describe('chart loader', () => {
  // Symbol (and timeframe) switches; after each, every event queued so far
  // (late pages of released loaders included) is delivered in the order
  // given, with quotes of every symbol in between.
  const orders: [string, 'fifo' | 'lifo' | 'late'][] = [
    ['EURUSD USDJPY XAUUSD EURUSD', 'fifo'],
    ['EURUSD USDJPY XAUUSD EURUSD', 'lifo'],
    ['EURUSD USDJPY XAUUSD EURUSD', 'late'],
    ['XAUUSD:5m EURUSD:1h USDJPY:1d XAUUSD:1m', 'lifo'],
    ['EURUSD EURUSD:5m USDJPY:5m USDJPY:15m EURUSD:4h', 'late'],
    ['USDJPY XAUUSD USDJPY XAUUSD USDJPY', 'late'],
    ['EURUSD GBPUSD XAUUSD', 'lifo'],
  ];
  it.each(orders)('after %s (%s delivery) the chart holds candles of its own symbol only', async (steps, delivery) => {
    const { backend, loader } = setup();
    const all = steps.split(' ');
    let shown = '';
    for (const step of all) {
      const [symbol, timeframe = '1m'] = step.split(':');
      shown = symbol;
      const opening = loader.open(symbol, timeframe);
      if (delivery !== 'late') {
        await opening;
        const queued = backend.events.splice(0);
        for (const e of delivery === 'lifo' ? queued.reverse() : queued) loader.onData(e);
      } else await tick();
      // Quotes of every symbol at once: only the shown one's may move its candle.
      for (const s of Object.keys(level)) loader.onQuote(s, level[s] * 1.0003, now + 10_000);
      backend.liveCandles(now + M);
      if (delivery === 'late') for (const e of backend.events.splice(0).reverse()) loader.onData(e);
      if (loader.series!.m1.length) expectOnly(loader, symbol);
    }
    await tick();
    for (const e of backend.events.splice(0)) loader.onData(e);
    expectOnly(loader, shown);
    // One live loader at the end, for the shown symbol; every other one released.
    expect([...backend.loaders.values()].map((l) => l.symbol)).toEqual([shown]);
  });

  it('a timeframe switch keeps the loader and folds the candles it holds', async () => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const e of backend.events.splice(0)) loader.onData(e);
    const id = loader.loaderId;
    const held = loader.series!.m1.length;
    await loader.open('EURUSD', '15m');
    expect(loader.loaderId).toBe(id);
    expect(loader.series!.m1.length).toBeGreaterThanOrEqual(held);
    expect(loader.series!.bars.every((b) => b.time % 900 === 0)).toBe(true);
    // Each loader asks for one-minute candles, whatever the timeframe shown.
    const configs = backend.calls.filter((c) => c.cmd === 'rust_chart_data_lazy_loader_create').map((c) => (c.args.config as { interval: string }).interval);
    expect(configs).toEqual(['1m']);
  });

  it.each([
    ['GBPUSD', 'No candle history for GBPUSD from this broker'],
    ['NOSUCH', 'NOSUCH is not offered by this broker, so it has no chart'],
  ])('%s: the chart says in words why it is empty', async (symbol, text) => {
    const { loader } = setup();
    await loader.open(symbol, '1m');
    expect(loader.status.value).toEqual({ kind: 'empty', text });
  });

  it('a missing history address is named as such', () =>
    expect(noHistoryText('EURUSD', 'Max retries reached: No API base URL')).toBe('No candle history for EURUSD: this connection has no history address'));

  it('scrolling back asks for the page before the oldest candle, and stops where the history starts', async () => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const e of backend.events.splice(0)) loader.onData(e);
    const oldest = loader.series!.m1[0].time;
    backend.deliver = (e) => loader.onData(e);
    await loader.older();
    const asked = backend.calls.filter((c) => c.args.dataType === 'historical').pop()!;
    expect(asked.args.toMs).toBe(oldest);
    expect(loader.series!.m1[0].time).toBeLessThan(oldest);
    expect(loader.complete).toBe(false);
    // The fake history ends 3,000 minutes back: pages until nothing older comes.
    for (let i = 0; i < 10 && !loader.complete; i++) await loader.older();
    expect(loader.complete).toBe(true);
    expect(loader.series!.m1.length).toBe(3000);
  });

  // How many times the view is still near the oldest candle when looked at
  // after each drawn page. The fake history holds 3,000 minutes: the first
  // older page brings the rest, the next one nothing, and the loader stops.
  it.each([[0, 0], [1, 1], [2, 2], [50, 2]])('a view near the oldest candle for %d looks gets %d older pages', async (looks, pages) => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const e of backend.events.splice(0)) loader.onData(e);
    backend.deliver = (e) => loader.onData(e);
    let seen = 0;
    await loader.olderWhile(() => seen++ < looks, () => Promise.resolve());
    expect(backend.calls.filter((c) => c.args.dataType === 'historical').length).toBe(pages);
    expect(loader.complete).toBe(pages === 2);
  });

  it('a view that reaches the oldest candle while a page is on its way gets the next one without moving', async () => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const e of backend.events.splice(0)) loader.onData(e);
    backend.deliver = (e) => loader.onData(e);
    // Near the oldest candle from the start; never moved again.
    const first = loader.olderWhile(() => true, () => Promise.resolve());
    // The trigger of the view reaching it again, with the page on its way.
    await loader.olderWhile(() => true, () => Promise.resolve());
    expect(backend.calls.filter((c) => c.args.dataType === 'historical').length).toBe(1);
    await first;
    expect(backend.calls.filter((c) => c.args.dataType === 'historical').length).toBe(2);
    expect(loader.complete).toBe(true);
    expect(loader.series!.m1.length).toBe(3000);
  });

  it('no older page is asked for before the first page is answered, though the forming candle came first', async () => {
    const { backend, loader } = setup();
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const answer = backend.invoke.bind(backend);
    backend.invoke = async (cmd, args) => {
      if (args.dataType === 'initial') await held;
      return answer(cmd, args);
    };
    const opening = loader.open('EURUSD', '1m');
    for (let i = 0; i < 5; i++) await tick();
    loader.onData({ symbol: 'EURUSD', timeframe: '1m', update_type: 'new_candle', candles_added: 1,
      candles: [{ timestamp: now, open: 1.1, high: 1.1, low: 1.1, close: 1.1, volume: 0 }] });
    expect(loader.series!.m1.length).toBe(1);
    expect(loader.canLoadOlder()).toBe(false);
    await loader.older();
    expect(backend.calls.filter((c) => c.args.dataType === 'historical').length).toBe(0);
    release();
    await opening;
    // The one-candle chart is filled with older pages once the first was answered.
    const asked = backend.calls.map((c) => c.args.dataType).filter(Boolean);
    expect(asked[0]).toBe('initial');
    expect(asked.slice(1)).toContain('historical');
  });

  it('a loader that says where the history starts is asked for no page after the one that reached it', async () => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const e of backend.events.splice(0)) loader.onData(e);
    backend.deliver = (e) => loader.onData(e);
    backend.announce = (e) => loader.onHistoryStart(e);
    await loader.olderWhile(() => true, () => Promise.resolve());
    expect(backend.calls.filter((c) => c.args.dataType === 'historical').length).toBe(1);
    expect(loader.complete).toBe(true);
    expect(loader.series!.m1.length).toBe(3000);
  });

  // Only a start at the oldest candle held, of the chart's own series,
  // ends its history.
  it.each([
    ['another symbol', { symbol: 'USDJPY', timeframe: '1m', delta: 0 }, false],
    ['another timeframe', { symbol: 'EURUSD', timeframe: '5m', delta: 0 }, false],
    ['a later candle', { symbol: 'EURUSD', timeframe: '1m', delta: M }, false],
    ['the oldest candle', { symbol: 'EURUSD', timeframe: '1m', delta: 0 }, true],
    ['an earlier time', { symbol: 'EURUSD', timeframe: '1m', delta: -M }, false],
  ])('a history start at %s: complete %s', async (_, e, complete) => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const x of backend.events.splice(0)) loader.onData(x);
    loader.onHistoryStart({ symbol: e.symbol, timeframe: e.timeframe, timestamp: loader.series!.m1[0].time + e.delta });
    expect(loader.complete).toBe(complete);
  });

  it('a page delivered after an answer that brought nothing opens the history again', async () => {
    const { backend, loader } = setup();
    await loader.open('EURUSD', '1m');
    for (const e of backend.events.splice(0)) loader.onData(e);
    // The older page is held back past its answer.
    await loader.older();
    expect(loader.complete).toBe(true);
    for (const e of backend.events.splice(0)) loader.onData(e);
    expect(loader.complete).toBe(false);
    expect(loader.canLoadOlder()).toBe(true);
    backend.deliver = (e) => loader.onData(e);
    await loader.olderWhile(() => true, () => Promise.resolve());
    expect(loader.complete).toBe(true);
    expect(loader.series!.m1.length).toBe(3000);
  });

  it('the pages a longer timeframe is filled with are drawn once, after the last of them', async () => {
    const backend = new Backend();
    const view = new View();
    // Five-minute bars: the first page holds ten, so older pages of 200
    // bars follow in a row until the history's start.
    const loader = new ChartLoader(backend, view, { provider: () => 'tcp', historyUrl: () => 'http://127.0.0.1:1', now: () => now,
      initialBars: 10, fillBars: 1000 });
    // Events come ahead of each answer, as the shell delivers them.
    backend.deliver = (e) => loader.onData(e);
    await loader.open('EURUSD', '5m');
    const historical = backend.calls.filter((c) => c.args.dataType === 'historical').length;
    expect(historical).toBeGreaterThan(1);
    // The empty chart, the first page, then the whole fill at once.
    expect(view.changes).toEqual(['set', 'set', 'set']);
    expect(loader.series!.m1.length).toBe(3000);
    expect(loader.canLoadOlder()).toBe(false); // the history's start was reached
  });
});
