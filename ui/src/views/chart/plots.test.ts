import { describe, expect, it } from 'vitest';
import type { BarPrice, UTCTimestamp } from 'lightweight-charts';
import type { Bar } from '../../stores/charts/chart';
import { applyResult } from '../../stores/charts/indicators';
import { fillPoints, scaleDigits, scaleFormat, scaleText, styleOf } from './plots';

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

describe('the scale of an indicator\'s own pane', () => {
  // Labels a tenth of the span apart must read apart: the digits give the
  // span three significant figures.
  const distinct = (lo: number, hi: number, d: number) => {
    const labels = Array.from({ length: 11 }, (_, i) => scaleText(lo + ((hi - lo) * i) / 10, d));
    return new Set(labels).size === labels.length;
  };
  it.each([
    ['a MACD on a 5-digit pair', [[0.00042, -0.00031, 0.00018, null]], 6],
    ['a MACD of a few points', [[0.0012, -0.0009], [0.0004]], 5],
    ['an ATR on a yen pair', [[0.153, 0.171, 0.148]], 4],
    ['a momentum around 100', [[98.5, 101.25, 100]], 2],
    ['a volume in millions', [[1_200_000, 3_400_000]], 2],
    ['a flat line', [[0.0005, 0.0005]], 6],
  ] as [string, (number | null)[][], number][])('%s has %i decimals', (_, series, want) => {
    const d = scaleDigits(series);
    expect(d).toBe(want);
    const values = series.flat().filter((v): v is number => v !== null);
    const lo = Math.min(...values), hi = Math.max(...values);
    if (hi > lo) expect(distinct(lo, hi, d)).toBe(true);
    // None of them reads as zero at those digits.
    for (const v of values) expect(Number(scaleText(v, d))).not.toBe(0);
  });

  it('has two decimals with nothing to go by, never more than ten', () => {
    expect(scaleDigits([])).toBe(2);
    expect(scaleDigits([[null, null]])).toBe(2);
    expect(scaleDigits([[0, 0]])).toBe(2);
    expect(scaleDigits([[1e-14, 3e-14]])).toBe(10);
  });

  it.each([
    [-0.000001, 2, '0.00'], [-0.004, 2, '0.00'], [-0.005001, 2, '-0.01'], [0, 5, '0.00000'], [-0, 2, '0.00'],
    [-0.00000012, 6, '0.000000'], [-0.0003, 5, '-0.00030'], [12.345, 2, '12.35'], [-3, 0, '-3'], [-0.2, 0, '0'],
  ])('labels %d at %i decimals "%s"', (v, d, text) => {
    expect(scaleText(v, d)).toBe(text);
    const f = scaleFormat(d);
    expect(f.formatter(v as BarPrice)).toBe(text);
    expect(f.minMove).toBeCloseTo(10 ** -d, 12);
  });
});
