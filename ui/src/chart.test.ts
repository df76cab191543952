import { describe, expect, it } from 'vitest';
import { applyPrice, candlesOf, intervalMs, mergeCandles, type Candle } from './chart';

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
