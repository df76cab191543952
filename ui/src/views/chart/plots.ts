// What the chart draws of an indicator besides its lines: when its plots
// must be made anew, and the band between two of its plots.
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
