import { describe, expect, it } from 'vitest';
import { aggregate, candlesOf, chartMinutes, ChartSeries, firstAtOrAfter, mergeCandles, olderPageSize, pageMinutes, timeframeMinutes, type Candle } from './chart';

const c = (time: number, close = 1): Candle => ({ time, open: 1, high: 2, low: 0.5, close, volume: 0 });
const M = 60_000;
// One-minute candles from `start` with prices that differ minute by minute.
function minutes(start: number, n: number, level = 1): Candle[] {
  return Array.from({ length: n }, (_, i) => {
    const open = level + ((i * 7) % 13) / 1000;
    return { time: start + i * M, open, high: open + ((i * 3) % 5) / 1000, low: open - ((i * 5) % 7) / 1000, close: open + 0.0005, volume: 1 };
  });
}

describe('chart candles', () => {
  it('reads the loader payload and skips candles with a missing price', () => {
    const good = { timestamp: 60000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 3 };
    // Each row lacks one thing a drawn candle needs.
    const bad = [{ open: null }, { high: null }, { low: null }, { close: null }, { close: '1.5' }, { timestamp: undefined }, { timestamp: 'x' }]
      .map((change, i) => ({ ...good, timestamp: 120000 + i * M, ...change }));
    const payload = { symbol: 'X', timeframe: '1m', update_type: 'initial', candles: [good, ...bad, { ...good, timestamp: 900000, volume: null }] };
    expect(candlesOf(payload)).toEqual([{ time: 60000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 3 },
      { time: 900000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 0 }]);
    expect(candlesOf({})).toEqual([]);
  });

  it('merges pages by time, the later copy winning, older pages in front', () => {
    expect(mergeCandles([c(3), c(1)], [c(2), c(3, 9)]).map((x) => [x.time, x.close])).toEqual([[1, 1], [2, 1], [3, 9]]);
    const known = [c(10), c(20)];
    expect(mergeCandles(known, [c(1), c(5)]).map((x) => x.time)).toEqual([1, 5, 10, 20]);
    expect(mergeCandles(known, [c(30), c(40)]).map((x) => x.time)).toEqual([10, 20, 30, 40]);
    expect(mergeCandles(known, [c(15), c(25)]).map((x) => x.time)).toEqual([10, 15, 20, 25]);
    // Nothing held yet: a page in order as it came, one out of order sorted.
    expect(mergeCandles([], [c(1), c(5)]).map((x) => x.time)).toEqual([1, 5]);
    expect(mergeCandles([], [c(5), c(1), c(5, 9)]).map((x) => [x.time, x.close])).toEqual([[1, 1], [5, 9]]);
    // Sorted pages overlapping what is held: the incoming copy of a shared minute wins, nothing twice.
    const held = [c(10), c(20), c(30)];
    for (const [incoming, want] of [
      [[c(5), c(10, 9), c(20, 9)], [[5, 1], [10, 9], [20, 9], [30, 1]]],
      [[c(30, 9), c(40)], [[10, 1], [20, 1], [30, 9], [40, 1]]],
      [[c(5), c(15), c(30, 9), c(35)], [[5, 1], [10, 1], [15, 1], [20, 1], [30, 9], [35, 1]]],
      [[c(10, 9), c(20, 9), c(30, 9)], [[10, 9], [20, 9], [30, 9]]],
    ] as [Candle[], number[][]][])
      expect(mergeCandles(held, incoming).map((x) => [x.time, x.close])).toEqual(want);
    expect(held.map((x) => x.close)).toEqual([1, 1, 1]);
  });

  it.each([['1m', 1], ['M5', 5], ['5m', 5], ['15m', 15], ['1h', 60], ['H4', 240], ['4h', 240], ['1d', 1440], ['D', 1440], ['1w', 10080], ['2h', undefined], [' 1h', undefined],
    ['1M', 43_200], ['MN', 43_200], ['mn1', 43_200], ['1MN', undefined]])(
    'timeframe %s is %s minutes', (tf, n) => expect(timeframeMinutes(tf as string)).toBe(n));

  // Candles held after the first screen of 500 and each older page, until the history is held.
  it.each([[100_000, 1], [100_500, 1], [100_501, 2], [250_000, 3], [400_000, 4]])(
    'a history of %d candles comes in %d older pages past the first screen', (total, n) => {
      let held = 500;
      let pages = 0;
      while (held < total) {
        held += olderPageSize();
        pages++;
      }
      expect(pages).toBe(n);
    });
  it.each([[1, 500, 500], [5, 500, 2500], [60, 500, 30000], [240, 500, 100000], [1440, 200, 100000], [1440, 50, 72000]])(
    'a %d-minute page of %d bars asks for %d minutes', (m, bars, n) => expect(pageMinutes(m, bars)).toBe(n));

  it('finds the first candle at or after a time', () => {
    const list = [c(10), c(20), c(30)];
    expect([5, 10, 15, 30, 31].map((t) => firstAtOrAfter(list, t))).toEqual([0, 0, 1, 2, 3]);
  });
});

// A bar of `n` minutes built by hand from the minutes it covers.
function byHand(m1: Candle[], n: number) {
  const groups = new Map<number, Candle[]>();
  for (const k of m1) {
    const b = Math.floor(k.time / (n * M)) * n * M;
    groups.set(b, [...(groups.get(b) ?? []), k]);
  }
  return [...groups].map(([b, g]) => ({ time: b / 1000, open: g[0].open, high: Math.max(...g.map((x) => x.high)),
    low: Math.min(...g.map((x) => x.low)), close: g[g.length - 1].close }));
}

describe('aggregation', () => {
  // A start that is not on any bucket boundary, and gaps inside the history.
  const start = Date.UTC(2026, 0, 5, 9, 37);
  const m1 = [...minutes(start, 700), ...minutes(start + 900 * M, 2000)];

  it.each([5, 15, 60, 240, 1440])('%d-minute bars equal the aggregate of their one-minute candles', (n) => {
    const bars = aggregate(m1, n);
    expect(bars).toEqual(byHand(m1, n));
    // Each starts at a multiple of its length since the epoch.
    expect(bars.every((b) => (b.time * 1000) % (n * M) === 0)).toBe(true);
  });

  it('five minutes 10:00-10:04 make one bar, a sixth starts the next', () => {
    const t = Date.UTC(2026, 0, 5, 10, 0);
    const list = [0, 1, 2, 3, 4, 5].map((i) => ({ time: t + i * M, open: 10 + i, high: 20 + (i === 2 ? 5 : 0), low: 5 - (i === 3 ? 1 : 0), close: 11 + i, volume: 1 }));
    expect(aggregate(list, 5)).toEqual([{ time: t / 1000, open: 10, high: 25, low: 4, close: 15 }, { time: t / 1000 + 300, open: 15, high: 20, low: 5, close: 16 }]);
  });

  it.each([5, 60, 1440])('merging pages in any order gives the bars of the whole history (%d min)', (n) => {
    const s = new ChartSeries('X', n === 5 ? '5m' : n === 60 ? '1h' : '1d');
    const pages = [m1.slice(2000), m1.slice(0, 300), m1.slice(1000, 2100), m1.slice(300, 1000)];
    for (const p of pages) s.merge(p);
    expect(s.m1).toEqual(m1);
    expect(s.bars).toEqual(byHand(m1, n));
  });

  it('a quote moves the forming bar; a quote of an unopened minute waits for the loader to open it', () => {
    const t = Date.UTC(2026, 0, 5, 10, 0);
    const s = new ChartSeries('X', '5m', minutes(t, 3));
    const before = s.bars.length;
    expect(s.price(9, t + 2 * M + 10_000)).toEqual({ kind: 'update', bars: [expect.objectContaining({ close: 9, high: 9 })] });
    // A quote of 10:03, before the loader opened that minute, changes nothing yet.
    expect(s.price(0.5, t + 3 * M + 5_000)).toEqual({ kind: 'none' });
    // The loader's new minute: the waiting quote is applied to it.
    const change = s.merge([{ time: t + 3 * M, open: 0.6, high: 0.6, low: 0.6, close: 0.6, volume: 0 }], true);
    expect(change.kind).toBe('update');
    expect(s.m1[3]).toMatchObject({ close: 0.5, low: 0.5 });
    expect(s.bars.length).toBe(before);
    expect(s.bars[s.bars.length - 1]).toMatchObject({ close: 0.5, high: 9 });
    // A quote older than the forming minute is not drawn.
    expect(s.price(5, t)).toEqual({ kind: 'none' });
    // A loader's candle for a minute the quotes already moved keeps the quotes' extremes.
    s.price(12, t + 3 * M + 30_000);
    s.merge([{ time: t + 3 * M, open: 0.6, high: 0.6, low: 0.6, close: 0.6, volume: 0 }], true);
    expect(s.m1[3]).toMatchObject({ high: 12, close: 12 });
  });

  it('the next minute of a longer bar updates it; the next bucket appends one; an older page redraws all', () => {
    const t = Date.UTC(2026, 0, 5, 10, 0);
    const s = new ChartSeries('X', '5m', minutes(t, 4));
    expect(s.merge([{ ...c(t + 4 * M), volume: 1 }], true)).toEqual({ kind: 'update', bars: [expect.objectContaining({ time: t / 1000 })] });
    const appended = s.merge([{ ...c(t + 5 * M), volume: 1 }], true);
    expect(appended).toEqual({ kind: 'update', bars: [expect.objectContaining({ time: t / 1000 + 300 })] });
    expect(s.merge(minutes(t - 60 * M, 60))).toEqual({ kind: 'set' });
    // A repeat of what is held asks for nothing.
    expect(s.merge(minutes(t - 60 * M, 60))).toEqual({ kind: 'none' });
  });
});

describe('weeks and months', () => {
  const day = 86_400_000;
  // Three one-minute candles of each day in [from, to): its first minute, noon and its last.
  function days(from: number, to: number): Candle[] {
    const out: Candle[] = [];
    let i = 0;
    for (let d = from; d < to; d += day) {
      for (const at of [0, 720, 1439]) {
        const open = 1 + ((++i * 37) % 101) / 1000;
        const close = open + 0.0005;
        out.push({ time: d + at * M, open, high: close + ((i * 3) % 5) / 1000, low: open - ((i * 5) % 7) / 1000, close, volume: 1 });
      }
    }
    return out;
  }
  // A minute's bar by its calendar date: the Monday of its week, the first of its month.
  const weekOf = (t: number) => {
    const d = new Date(t);
    return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), d.getUTCDate()) - ((d.getUTCDay() + 6) % 7) * day;
  };
  const monthOf = (t: number) => Date.parse(`${new Date(t).toISOString().slice(0, 7)}-01T00:00:00Z`);
  function byCalendar(m1: Candle[], startOf: (t: number) => number) {
    const groups = new Map<number, Candle[]>();
    for (const k of m1) {
      const b = startOf(k.time);
      if (!groups.has(b)) groups.set(b, []);
      groups.get(b)!.push(k);
    }
    return [...groups].map(([b, g]) => ({ time: b / 1000, open: g[0].open, high: Math.max(...g.map((x) => x.high)),
      low: Math.min(...g.map((x) => x.low)), close: g[g.length - 1].close }));
  }

  it.each([
    ['1w', Date.UTC(2023, 11, 20), Date.UTC(2024, 2, 12), 13], // across month ends, the year end and Feb 29
    ['1M', Date.UTC(2023, 10, 25), Date.UTC(2024, 4, 3), 7], // months of 30 and 31 days, the year end, a leap February
    ['MN', Date.UTC(2023, 0, 20), Date.UTC(2023, 2, 10), 3], // February of 28 days
  ])('%s bars are calendar buckets, paged or formed live', (tf, from, to, count) => {
    const m1 = days(from as number, to as number);
    const want = byCalendar(m1, tf === '1w' ? weekOf : monthOf);
    expect(want.length).toBe(count);
    expect(aggregate(m1, chartMinutes(tf as string))).toEqual(want);
    // Pages in any order.
    const paged = new ChartSeries('X', tf as string);
    const half = m1.length >> 1;
    paged.merge(m1.slice(half));
    paged.merge(m1.slice(0, half));
    expect(paged.bars).toEqual(want);
    // Formed live: each minute opened by the loader at its open, then moved by quotes.
    const live = new ChartSeries('X', tf as string, m1.slice(0, 1));
    for (const k of m1.slice(1)) {
      live.merge([{ ...k, high: k.open, low: k.open, close: k.open, volume: 0 }], true);
      for (const [price, ms] of [[k.high, 1_000], [k.low, 2_000], [k.close, 3_000]]) live.price(price, k.time + ms);
    }
    expect(live.bars).toEqual(want);
  });

  it.each([['1M', 43_200], ['MN', 43_200], ['1m', 1], ['1w', 10_080], ['W1', 10_080], ['1d', 1440], ['2h', 1]])(
    'the chart reads timeframe %s as %d minutes', (tf, n) => expect(chartMinutes(tf as string)).toBe(n));
});
