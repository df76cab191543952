import { describe, expect, it } from 'vitest';
import { ChartLoader } from '../../stores/charts/charts';
import { timeframeMinutes, type Bar } from '../../stores/charts/chart';
import type { Span } from '../../stores/charts/chartWindow';
import { timeframes as strategyTimeframes } from '../../stores/strategies/strategies';
import { CandleDrawing, type CandleLibrary } from './candleDrawing';
import { timeframes } from './chartState';

const M = 60_000;
const start = Date.UTC(2026, 0, 5, 12, 0);
const level: Record<string, number> = { EURUSD: 1.1, GBPUSD: 1.25 };
// Every minute has a candle (no sessions): bars of any timeframe follow each other without gaps.
const historyMinutes = 400_000;
const priceAt = (symbol: string, t: number) => level[symbol] * (1 + ((t / M) % 97) / 10_000);

// A back end whose history has a candle for every minute up to its clock,
// each page sent as an event ahead of its answer, as the loader does.
class Backend {
  clock = start;
  // Set: an older page's answer waits for it, its candles already sent.
  hold?: () => Promise<void>;
  loaders = new Map<string, string>();
  onEvent?: (e: unknown) => void;

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const id = String(args.instanceId);
    if (cmd === 'rust_chart_data_lazy_loader_create') {
      this.loaders.set(id, (args.config as { symbol: string }).symbol);
      return true;
    }
    const symbol = this.loaders.get(id);
    if (!symbol) throw 'Loader instance not found';
    if (cmd === 'rust_chart_data_lazy_loader_cleanup') {
      this.loaders.delete(id);
      return true;
    }
    if (cmd === 'rust_chart_data_lazy_loader_execute_request') {
      const first = this.clock - historyMinutes * M;
      const from = Math.max(first, Math.ceil(Number(args.fromMs) / M) * M);
      const to = Math.min(this.clock, Number(args.toMs));
      const candles = [];
      for (let t = from; t <= to; t += M) {
        const p = priceAt(symbol, t);
        candles.push({ timestamp: t, open: p, high: p * 1.001, low: p * 0.999, close: p, volume: 1 });
      }
      if (candles.length) this.onEvent?.({ symbol, timeframe: '1m', candles, update_type: args.dataType });
      if (args.dataType === 'historical') await this.hold?.();
      return true;
    }
    return null;
  }
}

// The chart library as the drawing sees it: the bars it was given, and a
// view kept as its distance from the newest bar held, which the library
// keeps over a new list (it holds the view on the same bars instead when
// bars come to the right while the newest is out of view), an update that
// appends a bar newer than the newest, and one older than it refused.
class Library implements CandleLibrary {
  data: Bar[] = [];
  width = 150;
  offset = 0;
  listener?: (r: Span | null) => void;
  private last?: string;

  range(): Span | null {
    if (!this.data.length) return null;
    const to = this.data.length - 1 + this.offset;
    return { from: to - this.width, to };
  }

  private moved(): void {
    const n = this.data.length - 1;
    // At least two bars stay in view at either end; with no bars, the
    // distance is kept for the next ones.
    if (n >= 0) this.offset = Math.min(this.width - 2, Math.max(1 - n, this.offset));
    const r = this.range();
    const key = JSON.stringify(r);
    if (key === this.last) return;
    this.last = key;
    this.listener?.(r);
  }

  private grown(old: Bar[], next: Bar[], view: Span | null): void {
    const oldLast = old.length - 1;
    if (view && old.length && next.length && next.length - 1 > oldLast && old[0].time <= next[0].time &&
      !(view.from <= oldLast && oldLast <= view.to)) this.offset -= next.length - 1 - oldLast;
  }

  setData(bars: Bar[]): void {
    const old = this.data;
    const view = this.range();
    this.data = bars.map((b) => ({ ...b }));
    this.grown(old, this.data, view);
    this.moved();
  }

  update(bar: Bar): void {
    const last = this.data[this.data.length - 1];
    if (last && bar.time < last.time) throw new Error(`Cannot update oldest data, last time=${last.time}, new time=${bar.time}`);
    if (last && bar.time === last.time) {
      this.data[this.data.length - 1] = { ...bar };
      return;
    }
    const old = this.data.slice();
    const view = this.range();
    this.data.push({ ...bar });
    this.grown(old, this.data, view);
    this.moved();
  }

  setRange(r: Span): void {
    this.width = r.to - r.from;
    this.offset = r.to - (this.data.length - 1);
    this.moved();
  }

  scrollToNewest(): void {
    this.offset = 0;
    this.moved();
  }

  pan(bars: number): void {
    this.offset -= bars;
    this.moved();
  }
}

const tick = () => new Promise<void>((r) => setTimeout(r, 0));

// The chart as the panel puts it together: the loader, the drawing, older
// pages as the view nears the oldest bar, frames run when the test settles.
function setup(initialBars = 500) {
  const backend = new Backend();
  const lib = new Library();
  let frames: (() => void)[] = [];
  const nextFrame = () => new Promise<void>((r) => frames.push(r));
  let drawing: CandleDrawing | undefined;
  const loader = new ChartLoader(backend, { show: (_s, c) => drawing?.show(c) },
    { provider: () => 'tcp', historyUrl: () => 'http://127.0.0.1:1', now: () => backend.clock, initialBars });
  drawing = new CandleDrawing(lib, { series: () => loader.series, frame: (f) => frames.push(f), cancelFrame: () => {} });
  const d = drawing;
  const nearOldest = () => {
    const v = d.shownView();
    return !!v && v.from < 20;
  };
  const older = () => {
    if (nearOldest() && loader.canLoadOlder()) void loader.olderWhile(nearOldest, nextFrame);
  };
  lib.listener = (r) => {
    d.onRange(r);
    older();
  };
  backend.onEvent = (e) => loader.onData(e);
  let symbol = 'EURUSD';
  let timeframe = '1m';
  let quote = 0;
  const settle = async () => {
    for (let i = 0; i < 200; i++) {
      await tick();
      const run = frames;
      frames = [];
      for (const f of run) f();
      if (!frames.length) {
        await tick();
        if (!frames.length) return;
      }
    }
    throw new Error('the chart never came to rest');
  };
  const open = async () => {
    await loader.open(symbol, timeframe);
    await settle();
    older();
    await settle();
  };
  // A minute passes: the loader opens its candle, a quote moves it.
  const minute = async () => {
    backend.clock += M;
    const p = priceAt(symbol, backend.clock);
    loader.onData({ symbol, timeframe: '1m', update_type: 'new_candle', candles: [{ timestamp: backend.clock, open: p, high: p, low: p, close: p, volume: 0 }] });
    quote = p * 1.0002;
    loader.onQuote(symbol, quote, backend.clock + 30_000);
    await settle();
  };
  const steps: Record<string, (arg?: string | number) => Promise<void>> = {
    // Dragged back screen by screen, the view passing each bar.
    back: async (screens) => {
      for (let s = 0; s < Number(screens); s++) {
        d.press();
        for (let i = 0; i < 10; i++) {
          lib.pan(lib.width / 10);
          await settle();
        }
        d.release();
        await settle();
      }
    },
    timeframe: async (tf) => {
      timeframe = String(tf);
      await open();
    },
    symbol: async (s) => {
      symbol = String(s);
      await open();
    },
    // The back end dropped its loaders: the chart makes its own again.
    reconnect: async () => {
      loader.close();
      await open();
    },
    newest: async () => {
      d.toNewest();
      await settle();
    },
  };
  return { backend, settle, lib, loader, drawing: d, open, minute, steps, quote: () => quote, now: () => backend.clock, symbol: () => symbol, timeframe: () => timeframe };
}

type Step = [keyof ReturnType<typeof setup>['steps'], (string | number)?];

describe('the drawn candles after scrolling and switching', () => {
  it.each<[string, Step[]]>([
    ['back four screens, 5m, back to 1m', [['back', 4], ['timeframe', '5m'], ['timeframe', '1m']]],
    ['back four screens, 1h, 5m, 1m', [['back', 4], ['timeframe', '1h'], ['timeframe', '5m'], ['timeframe', '1m']]],
    ['back on 5m, then 1m', [['timeframe', '5m'], ['back', 6], ['timeframe', '1m']]],
    ['back on 30m, then 1m and 30m', [['timeframe', '30m'], ['back', 3], ['timeframe', '1m'], ['back', 5], ['timeframe', '30m']]],
    ['back, another symbol, back to the first', [['back', 4], ['symbol', 'GBPUSD'], ['symbol', 'EURUSD']]],
    ['back, another symbol at 5m, back', [['back', 3], ['timeframe', '5m'], ['symbol', 'GBPUSD'], ['timeframe', '1m'], ['symbol', 'EURUSD']]],
    ['back, a reconnect, back again', [['back', 4], ['reconnect'], ['back', 2], ['timeframe', '15m'], ['timeframe', '1m']]],
    ['back far, to the newest, back', [['back', 12], ['newest'], ['back', 2], ['timeframe', '5m']]],
  ])('%s', async (_name, sequence) => {
    const c = setup();
    await c.open();
    await c.minute();
    const check = async (after: string, switched: boolean) => {
      // A minute passes after each step: the newest bar is the live one.
      await c.minute();
      // Another series starts at its newest bars.
      if (switched) expect(c.drawing.behind(), `the view left behind the newest bar after ${after}`).toBe(false);
      const width = timeframeMinutes(c.timeframe())! * M;
      const where = `after ${after} (${c.symbol()} ${c.timeframe()})`;
      const gaps = (list: { time: number }[]) => list.flatMap((b, i) => (i > 0 && b.time - list[i - 1].time !== width / 1000
        ? [`${new Date(list[i - 1].time * 1000).toISOString()} -> ${new Date(b.time * 1000).toISOString()}`] : []));
      expect(gaps(c.lib.data), `gaps among the bars drawn ${where}`).toEqual([]);
      // Then to the newest bar, as the trader's button does.
      await c.steps.newest();
      const data = c.lib.data;
      const last = data[data.length - 1];
      expect(last?.time, `the newest bar drawn ${where}`).toBe(Math.floor(c.now() / width) * width / 1000);
      expect(last?.close, `the newest close drawn ${where}`).toBe(c.quote());
      expect(c.loader.series?.bars.at(-1)?.time, `the newest bar of the series ${where}`).toBe(last?.time);
      expect(gaps(data), `gaps among the bars drawn at the newest ${where}`).toEqual([]);
      expect(gaps(c.loader.series!.bars), `gaps in the series ${where}`).toEqual([]);
    };
    await check('opening', true);
    for (const [step, arg] of sequence) {
      await c.steps[step](arg);
      await check(`${step} ${arg ?? ''}`.trim(), step !== 'back');
    }
  }, 60_000);
});


describe('the chart out of sight', () => {
  // The candle of one minute as the back end's history has it.
  const historyMinute = (symbol: string, t: number) => {
    const p = priceAt(symbol, t);
    return { open: p, high: p * 1.001, low: p * 0.999, close: p };
  };
  // Steps before the chart is hidden, and while it is (another symbol
  // picked in the market watch).
  it.each<[string, Step[], Step[]]>([
    ['at the newest, 1m', [], []],
    ['at the newest, 5m', [['timeframe', '5m']], []],
    ['at the newest, 15m', [['timeframe', '15m']], []],
    ['looking back three screens', [['back', 3]], []],
    ['looking back on 5m', [['timeframe', '5m'], ['back', 2]], []],
    ['looking back, another symbol picked while hidden', [['back', 3]], [['symbol', 'GBPUSD']]],
    ['on 5m, another symbol picked while hidden', [['timeframe', '5m']], [['symbol', 'GBPUSD']]],
  ])('draws nothing while hidden, and the candles as they stand once shown: %s', async (_name, sequence, meanwhile) => {
    const c = setup();
    await c.open();
    for (const [step, arg] of sequence) await c.steps[step](arg);
    const live = new Map<number, { open: number; high: number; low: number; close: number }>();
    const behind = c.drawing.behind();
    const viewEdges = () => {
      const range = c.lib.range()!;
      return [c.lib.data[Math.ceil(range.from)]?.time, c.lib.data[Math.floor(range.to)]?.time];
    };
    const edgesBefore = viewEdges();

    const calls: string[] = [];
    const lib = c.lib as unknown as Record<string, (...a: unknown[]) => unknown>;
    for (const k of ['setData', 'update', 'setRange', 'scrollToNewest']) {
      const f = lib[k].bind(c.lib);
      lib[k] = (...a: unknown[]) => {
        calls.push(k);
        return f(...a);
      };
    }
    c.drawing.hide();
    for (const [step, arg] of meanwhile) await c.steps[step](arg);
    const symbol = c.symbol();
    const width = timeframeMinutes(c.timeframe())! * M;
    // The history the chart was opened on reaches to here; later minutes are the ones fed below.
    const opened = c.now();
    // Minutes pass, each opened by the back end's candle and moved by quotes up and down.
    for (let m = 0; m < 7; m++) {
      c.backend.clock += M;
      const t = c.backend.clock;
      const p = priceAt(symbol, t);
      const candle = { open: p, high: p, low: p, close: p };
      c.loader.onData({ symbol, timeframe: '1m', update_type: 'new_candle', candles: [{ timestamp: t, ...candle, volume: 0 }] });
      for (let k = 1; k <= 4; k++) {
        const q = p * (1 + (k % 2 ? 1 : -1) * k * 0.0003);
        c.loader.onQuote(symbol, q, t + k * 10_000);
        candle.high = Math.max(candle.high, q);
        candle.low = Math.min(candle.low, q);
        candle.close = q;
      }
      live.set(t, { ...candle });
      await c.settle();
    }
    expect(calls, 'what reached the library while the chart was hidden').toEqual([]);

    // The newest bar folded from its minutes: those fed while hidden, the history's before them.
    const bucket = Math.floor(c.now() / width) * width;
    const minutes = [];
    for (let t = bucket; t <= c.now(); t += M) minutes.push(live.get(t) ?? (t <= opened ? historyMinute(symbol, t) : undefined));
    const got = minutes.filter((x) => x !== undefined);
    const expected = {
      time: bucket / 1000, open: got[0].open, high: Math.max(...got.map((x) => x.high)), low: Math.min(...got.map((x) => x.low)),
      close: got[got.length - 1].close,
    };
    const near = (b: Bar | undefined) => b && { time: b.time, open: b.open, high: b.high, low: b.low, close: b.close };
    expect(near(c.loader.series?.bars.at(-1)), 'the newest bar of the series while hidden').toEqual(expected);

    c.drawing.reveal();
    // At once, without waiting for a frame.
    // Another series starts at its newest bars.
    expect(c.drawing.behind(), 'whether the view is behind the newest bar once shown').toBe(behind && !meanwhile.length);
    if (behind && !meanwhile.length) {
      expect(viewEdges(), 'the bars at the edges of the view once shown').toEqual(edgesBefore);
      await c.steps.newest();
    }
    const last = near(c.lib.data.at(-1));
    for (const k of ['open', 'high', 'low', 'close'] as const) expect(last?.[k], `the newest bar's ${k} drawn once shown`).toBeCloseTo(expected[k], 10);
    expect(last?.time, 'the newest bar drawn once shown').toBe(expected.time);
    const held = c.drawing.win.held();
    expect(c.lib.data.map((b) => b.time), 'the bars the library holds once shown').toEqual(held.map((b) => b.time));
  }, 60_000);
});

describe('the window against the bars the library holds', () => {
  const bar = (i: number): Bar => ({ time: (start / 1000 + i * 60) as Bar['time'], open: 1, high: 1, low: 1, close: 1 + i / 1e5 });
  // Older bars taken into the series while their redraw waits (the pages of
  // a fill are drawn once the last has come), then the forming bar moves.
  it('maps the view to the bars drawn after older bars came in undrawn', () => {
    const lib = new Library();
    let frames: (() => void)[] = [];
    const series = { bars: Array.from({ length: 300 }, (_, i) => bar(1000 + i)) };
    const d = new CandleDrawing(lib, { series: () => series as never, frame: (f) => frames.push(f), cancelFrame: () => {} }, 1000);
    lib.listener = (r) => d.onRange(r);
    const run = () => {
      for (let i = 0; i < 5 && frames.length; i++) {
        const f = frames;
        frames = [];
        for (const x of f) x();
      }
    };
    d.show({ kind: 'set' });
    run();
    series.bars = [...Array.from({ length: 1200 }, (_, i) => bar(i - 200)), ...series.bars, bar(1300)];
    d.show({ kind: 'update', bars: [series.bars[series.bars.length - 1]] });
    run();
    lib.pan(10);
    run();
    const held = d.win.held();
    expect(lib.data.map((b) => b.time), 'the bars the library holds').toEqual(held.map((b) => b.time));
    const v = d.shownView()!;
    expect(series.bars[Math.floor(v.to)]?.time, 'the bar at the right of the view').toBe(lib.data[Math.floor(lib.range()!.to)]?.time);
  });
});

describe('the timeframes the chart offers', () => {
  it('has every one a strategy runs on, and weeks, each one the chart folds', () => {
    for (const t of [...strategyTimeframes, '1w']) expect(timeframes, `the chart's timeframes`).toContain(t);
    for (const t of timeframes) expect(timeframeMinutes(t), `minutes of ${t}`).toBeGreaterThan(0);
  });
});
