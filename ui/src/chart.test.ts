import { describe, expect, it } from 'vitest';
import { applyPrice, candlesOf, firstAtOrAfter, intervalMs, mergeCandles, olderPageSize, seriesStart, type Candle } from './chart';

const c = (time: number, close = 1): Candle => ({ time, open: 1, high: 2, low: 0.5, close, volume: 0 });

describe('chart candles', () => {
  it('reads the loader payload and skips candles with a missing price', () => {
    const payload = { symbol: 'X', timeframe: '1m', update_type: 'initial', candles: [
      { timestamp: 60000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 3 },
      { timestamp: 120000, open: null, high: 2, low: 0.5, close: 1.5, volume: 3 },
    ] };
    expect(candlesOf(payload)).toEqual([{ time: 60000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 3 }]);
    expect(candlesOf({})).toEqual([]);
  });

  it('merges pages by time, the later copy winning', () => {
    expect(mergeCandles([c(3), c(1)], [c(2), c(3, 9)]).map((x) => [x.time, x.close])).toEqual([[1, 1], [2, 1], [3, 9]]);
  });

  it('puts an older page in front and a newer one behind, unsorted pages merged', () => {
    const known = [c(10), c(20)];
    expect(mergeCandles(known, [c(1), c(5)]).map((x) => x.time)).toEqual([1, 5, 10, 20]);
    expect(mergeCandles(known, [c(30), c(40)]).map((x) => x.time)).toEqual([10, 20, 30, 40]);
    expect(mergeCandles(known, [c(5), c(1)]).map((x) => x.time)).toEqual([1, 5, 10, 20]);
    expect(mergeCandles(known, [c(15), c(25)]).map((x) => x.time)).toEqual([10, 15, 20, 25]);
    expect(mergeCandles([], [c(2), c(1)]).map((x) => x.time)).toEqual([1, 2]);
  });

  it.each([[0, 500], [500, 500], [3000, 1500], [9000, 4500], [100000, 5000]])(
    'with %d candles loaded the next older page asks for %d', (loaded, n) => expect(olderPageSize(loaded)).toBe(n));

  it.each([
    // series start, candles, view's left edge, at the present -> new series start
    [0, 100000, 50, false, 0], // the whole history is held already
    [90000, 100000, 90500, false, 80500], // scrolled near the series' start: it doubles back
    [99000, 100000, 99200, false, 97200], // a short series grows by at least `keep`
    [50000, 100000, -300, false, 0], // scrolled past every candle
    [0, 100000, 99850, true, 97850], // back at the present: cut to the view
    [0, 100000, 99850, false, 0], // looking at old candles: nothing cut
    [97850, 100000, 99850, true, 97850], // steady
  ])('series from %d of %d, view from %d (present %s): from %d', (base, n, from, present, next) =>
    expect(seriesStart(base, n, from, present, 2000)).toBe(next));

  it('finds the first candle at or after a time', () => {
    const list = [c(10), c(20), c(30)];
    expect([5, 10, 15, 30, 31].map((t) => firstAtOrAfter(list, t))).toEqual([0, 0, 1, 2, 3]);
  });

  it.each([['1m', 60_000], ['15m', 900_000], ['4h', 14_400_000], ['1d', 86_400_000], ['bad', 60_000]])(
    'interval %s is %d ms', (i, ms) => expect(intervalMs(i)).toBe(ms));

  it('moves the forming candle and opens the next bucket', () => {
    const list = [c(60_000)];
    applyPrice(list, 3, 90_000, '1m');
    expect(list[0]).toMatchObject({ close: 3, high: 3 });
    applyPrice(list, 0.1, 250_000, '1m');
    expect(list.map((x) => x.time)).toEqual([60_000, 240_000]);
    // A price older than the last candle is not drawn.
    expect(applyPrice(list, 5, 10, '1m')).toBeUndefined();
  });
});
