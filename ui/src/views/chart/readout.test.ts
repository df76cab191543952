import { describe, expect, it } from 'vitest';
import type { UTCTimestamp } from 'lightweight-charts';
import type { Bar } from '../../stores/charts/chart';
import { readoutAt } from './readout';

const bar = (time: number, close: number): Bar => ({ time: time as UTCTimestamp, open: close - 1, high: close + 2, low: close - 3, close });
const bars = [bar(60, 10), bar(120, 20), bar(180, 30)];
// An indicator whose value at a bar is its time in minutes.
const minutes: [string, (ms: number) => (number | null)[]] = ['sma', (ms) => [ms / 60_000]];

describe('the chart read-out', () => {
  it.each([
    ['the cursor off the bars: the newest bar', undefined, 180],
    ['on a bar: that bar', 120, 120],
    ['between two bars: the later one', 150, 180],
    ['before the first bar: the first', 0, 60],
    ['after the newest bar: the newest', 999, 180],
  ])('%s', (_, time, shown) => {
    const r = readoutAt(bars, time, 5, [minutes])!;
    const want = bars.find((b) => b.time === shown)!;
    expect(r.time).toBe(shown * 1000);
    expect(r.bar).toEqual(want);
    expect(r.digits).toBe(5);
    expect(r.values.get('sma')).toEqual([shown / 60]);
  });

  it('holds a copy of the bar, which the live price moves on after', () => {
    const live = [bar(60, 10)];
    const r = readoutAt(live, undefined, 2, [])!;
    live[0].close = 11;
    expect(r.bar.close).toBe(10);
  });

  it('reads out nothing without bars', () => {
    expect(readoutAt([], undefined, 5, [minutes])).toBeUndefined();
  });
});
