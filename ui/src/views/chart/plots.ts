// What the chart draws of an indicator besides its lines: when its plots
// must be made anew, the band between two of its plots and the labels of a
// scale of its own.
import type { PriceFormatCustom } from 'lightweight-charts';
import type { Bar } from '../../stores/charts/chart';
import { pointsOf, type IndicatorData } from '../../stores/charts/indicators';
import type { FillPoint } from './chartFill';

// What decides how an indicator's plots are made (not their values).
export const styleOf = (d: IndicatorData) => JSON.stringify([d.series.length, d.kinds, d.colors, d.widths, d.levels, d.fills, d.ownPane, d.scale]);

// The band between plots `a` and `b` over `bars`: a gap where either has no value.
export function fillPoints(d: IndicatorData, a: number, b: number, bars: Bar[]): FillPoint[] {
  const pa = pointsOf(d, a, bars);
  const pb = pointsOf(d, b, bars);
  return pa.map((p, i) => (p.value === undefined || pb[i].value === undefined ? { time: p.time } : { time: p.time, a: p.value, b: pb[i].value! }));
}

// The decimals of an indicator's own scale, from its values rather than the
// symbol's: three significant digits of the span they cover (0.00012 to
// 0.00180 needs five, 20 to 80 two), at least two and at most ten.
export function scaleDigits(series: (number | null)[][]): number {
  let lo = Infinity;
  let hi = -Infinity;
  for (const s of series)
    for (const v of s)
      if (v !== null && Number.isFinite(v)) {
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
  if (lo > hi) return 2;
  const span = hi - lo || Math.max(Math.abs(hi), Math.abs(lo));
  if (!(span > 0)) return 2;
  return Math.max(2, Math.min(10, 2 - Math.floor(Math.log10(span))));
}

// A value at `digits` decimals; one that rounds to zero reads "0.00", never "-0.00".
export function scaleText(value: number, digits: number): string {
  const t = value.toFixed(digits);
  return /^-0(\.0*)?$/.test(t) ? t.slice(1) : t;
}

export function scaleFormat(digits: number): PriceFormatCustom {
  return { type: 'custom', minMove: 10 ** -digits, formatter: (v: number) => scaleText(v, digits) };
}
