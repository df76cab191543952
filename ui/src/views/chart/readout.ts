// The chart's read-out: the bar under the cursor (the newest one when the
// cursor is off the bars), its prices at the symbol's digits and each
// indicator's values at its time.
import { firstAtOrAfter, type Bar } from '../../stores/charts/chart';

export interface Readout { time: number; bar: Bar; digits: number; values: Map<string, (number | null)[]> }

// `time` in seconds as the chart names its bars; `valuesAt` gives an
// indicator's values at a time in milliseconds.
export function readoutAt(bars: Bar[], time: number | undefined, digits: number,
  indicators: Iterable<[string, (ms: number) => (number | null)[]]>): Readout | undefined {
  if (bars.length === 0) return undefined;
  let i = bars.length - 1;
  if (time !== undefined) {
    i = firstAtOrAfter(bars, time);
    if (i >= bars.length || bars[i].time !== time) i = Math.min(i, bars.length - 1);
  }
  const bar = bars[i];
  const values = new Map<string, (number | null)[]>();
  for (const [id, valuesAt] of indicators) values.set(id, valuesAt(bar.time * 1000));
  return { time: bar.time * 1000, bar: { ...bar }, digits, values };
}
