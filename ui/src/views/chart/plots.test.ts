import { describe, expect, it } from 'vitest';
import type { UTCTimestamp } from 'lightweight-charts';
import type { Bar } from '../../stores/charts/chart';
import { applyResult } from '../../stores/charts/indicators';
import { fillPoints, styleOf } from './plots';

const bars: Bar[] = [60, 120, 180].map((t) => ({ time: t as UTCTimestamp, open: 1, high: 1, low: 1, close: 1 }));
const band = (upper: (number | null)[], lower: (number | null)[]) =>
  applyResult(undefined, { instanceId: 'bb', indicatorName: 'Bands', series: [upper, lower], timestamps: [60_000, 120_000, 180_000] });

describe('an indicator on the chart', () => {
  it('shades the band where both of its plots have a value, with a gap elsewhere', () => {
    expect(fillPoints(band([3, null, 5], [1, 2, null]), 0, 1, bars)).toEqual([{ time: 60, a: 3, b: 1 }, { time: 120 }, { time: 180 }]);
  });

  it('makes its plots anew for a change of their look, not of their values', () => {
    const a = band([3, 4, 5], [1, 2, 3]);
    expect(styleOf(band([9, 9, 9], [0, 0, 0]))).toBe(styleOf(a));
    expect(styleOf({ ...a, colors: ['#ffffff', a.colors[1]] })).not.toBe(styleOf(a));
    expect(styleOf({ ...a, ownPane: !a.ownPane })).not.toBe(styleOf(a));
  });
});
