import { describe, expect, it } from 'vitest';
import { ChartSeries, type Bar, type Candle } from './chart';
import { BarWindow, leastWindow, windowFor, windowMoves, type Span } from './chartWindow';

const M = 60_000;
const start = Date.UTC(2026, 0, 5, 0, 0);
// `n` one-minute candles from `at`, each price its own.
function minutes(n: number, at = start): Candle[] {
  return Array.from({ length: n }, (_, i) => {
    const open = 1 + (i % 97) / 1000;
    return { time: at + i * M, open, high: open + 0.002, low: open - 0.001, close: open + 0.001, volume: 1 };
  });
}
const history = (n: number) => new ChartSeries('X', '1m', minutes(n));
const inside = (w: Span, v: Span, total: number) => w.from <= Math.max(0, Math.floor(v.from)) && Math.min(total, Math.ceil(v.to)) <= w.to;

describe('the window of bars the chart library holds', () => {
  it.each([
    ['before there is a view: the newest bars', 100_000, undefined, [99_000, 100_000]],
    ['a view at the newest bar', 100_000, { from: 99_850, to: 99_999 }, [99_000, 100_000]],
    ['a view past the newest bar', 100_000, { from: 99_900, to: 100_040 }, [99_000, 100_000]],
    ['a view in the middle: around it', 100_000, { from: 50_000, to: 50_150 }, [49_575, 50_575]],
    ['a view at the oldest bar', 100_000, { from: -30, to: 120 }, [0, 1000]],
    ['zoomed out: three views wide', 100_000, { from: 60_000, to: 64_000 }, [56_000, 68_000]],
    ['a history shorter than a window: all of it', 800, { from: 500, to: 650 }, [0, 800]],
    ['no bars', 0, undefined, [0, 0]],
  ] as [string, number, Span | undefined, number[]][])('%s', (_, total, view, [from, to]) => {
    expect(windowFor(total, view)).toEqual({ from, to });
  });

  it('a window made for a view holds it and is not moved again for it', () => {
    const total = 100_000;
    for (const width of [20, 150, 1000, 5000, 150_000])
      for (const from of [-width, -5, 0, 10, 1234, 49_999.5, total - width - 3, total - width, total]) {
        const view = { from, to: from + width };
        const w = windowFor(total, view);
        expect(inside(w, view, total), `${from}+${width} in ${w.from}-${w.to}`).toBe(true);
        expect(windowMoves(w, total, view), `${from}+${width}`).toBe(false);
      }
  });

  it.each([
    ['panned a little', false, [49_575, 50_575], { from: 49_900, to: 50_050 }],
    ['near its older edge', true, [49_575, 50_575], { from: 49_700, to: 49_850 }],
    ['near its newer edge', true, [49_575, 50_575], { from: 50_300, to: 50_450 }],
    ['near its older edge at the oldest bar', false, [0, 1000], { from: -40, to: 110 }],
    ['near its newer edge at the newest bar', false, [99_000, 100_000], { from: 99_900, to: 100_050 }],
    ['zoomed out past it', true, [99_000, 100_000], { from: 95_000, to: 99_999 }],
    ['zoomed back in: far larger than needed', true, [80_000, 100_000], { from: 99_850, to: 99_999 }],
  ] as [string, boolean, number[], Span][])('a view %s: the window moved %s', (_, moves, [from, to], view) => {
    expect(windowMoves({ from, to }, 100_000, view)).toBe(moves);
  });

  it('scrolling from the newest bar back reaches the oldest, every bar shown held, the window moved hundreds of bars at a time', () => {
    const s = history(100_000);
    const w = new BarWindow();
    w.reset(s.bars);
    let view = { from: 99_850, to: 100_000 };
    let moves = 0;
    while (view.from > -10) {
      view = { from: view.from - 40, to: view.to - 40 };
      if (w.moves(view)) {
        w.reset(s.bars, view);
        moves++;
      }
      expect(inside(w, view, s.bars.length), `${view.from} in ${w.from}-${w.to}`).toBe(true);
    }
    expect(w.from).toBe(0);
    expect(w.held()[0]).toBe(s.bars[0]);
    // Each move carries the view a quarter of the window's bars beyond it.
    expect(moves).toBeLessThanOrEqual(Math.ceil(100_000 / ((leastWindow - 150) / 4)) + 1);
  });

  it('the library gets the forming bar once a frame, as it is by then, and only when it changed', () => {
    const s = history(100_000);
    const w = new BarWindow();
    w.reset(s.bars);
    const last = s.m1[s.m1.length - 1];
    const quote = (price: number) => {
      const change = s.price(price, last.time + 30_000);
      if (change.kind === 'update') w.live(s.bars, change.bars);
    };
    for (const p of [1.5, 1.6, 1.55]) quote(p);
    const sent = w.flush();
    expect(sent.map((b) => ({ ...b }))).toEqual([{ ...s.bars[s.bars.length - 1], close: 1.55, high: 1.6 }]);
    expect(w.flush()).toEqual([]);
    // A quote at the price drawn changes nothing drawn.
    quote(1.55);
    expect(w.flush()).toEqual([]);
  });

  it('a new bar joins a window at the newest bar; a window scrolled back gets no live bar until it comes back', () => {
    const s = history(100_000);
    const w = new BarWindow();
    w.reset(s.bars);
    const next = (n: number): Bar[] => {
      const change = s.merge(minutes(1, start + n * M), true);
      if (change.kind !== 'update') throw new Error(`a new minute asked for ${change.kind}`);
      w.live(s.bars, change.bars);
      return w.flush();
    };
    expect(next(100_000).map((b) => b.time)).toEqual([(start + 100_000 * M) / 1000]);
    expect(w.to).toBe(s.bars.length);
    expect(w.held()[w.held().length - 1]).toBe(s.bars[s.bars.length - 1]);

    // Scrolled back to the middle: neither quotes nor new bars reach the library.
    const back = { from: 40_000, to: 40_150 };
    w.reset(s.bars, back);
    const to = w.to;
    expect(next(100_001)).toEqual([]);
    const change = s.price(2.5, start + 100_001 * M + 5000);
    expect(change.kind).toBe('update');
    if (change.kind === 'update') w.live(s.bars, change.bars);
    expect(w.flush()).toEqual([]);
    expect(w.to).toBe(to);

    // Back at the newest bar: it is held, at its latest price.
    const total = s.bars.length;
    const held = w.reset(s.bars, { from: total - 150, to: total });
    expect(held[held.length - 1]).toEqual(expect.objectContaining({ time: (start + 100_001 * M) / 1000, close: 2.5 }));
  });

  it('after a page of older bars the window keeps its newest bar, and the newest of all while it held that', () => {
    const s = new ChartSeries('X', '1m', minutes(5000, start + 20_000 * M));
    const w = new BarWindow();
    w.reset(s.bars, { from: 10, to: 160 });
    expect([w.from, w.to]).toEqual([0, 1000]);
    const newest = w.held()[999];
    // Viewed near the oldest bar, a page of 20,000 older ones comes.
    expect(s.merge(minutes(20_000)).kind).toBe('set');
    const held = w.keep(s.bars);
    expect(held[held.length - 1]).toBe(newest);
    expect([w.from, w.to]).toEqual([20_000, 21_000]);
    // The bars shown (those after the first ten of the old window) are held.
    expect(held.slice(10, 160).map((b) => b.time)).toEqual(s.bars.slice(20_010, 20_160).map((b) => b.time));

    // At the newest bar: a block that adds newer ones keeps it at the newest.
    w.reset(s.bars);
    s.merge(minutes(3, start + 25_000 * M));
    w.keep(s.bars);
    expect(w.to).toBe(s.bars.length);
    expect(w.held()[w.held().length - 1].time).toBe((start + 25_002 * M) / 1000);
  });
});
