// The points of each indicator's first plot at the newest bars the chart
// library holds, as its series holds them, for tests and tools:
// {"<id>": [[ms, value], ...]} (a bar without a point is left out).
import { MismatchDirection } from 'lightweight-charts';
import type { ISeriesApi, SeriesType } from 'lightweight-charts';
import type { Drawn } from './indicatorPlots';

// `count`: the newest bars read; `tail`: the most bars a tail moves. A plot
// is read whole after a draw that handed it whole; otherwise only its
// newest `tail` points are read again, the rest shifted along when bars
// were added.
export function drawnLines(count: number, tail: number) {
  // `head`: the points before the newest `tail` as text, kept while no bar is added.
  const seen = new Map<string, { plot: ISeriesApi<SeriesType>; version: number; at: number; points: string[]; head?: string }>();
  const stable = Math.max(0, count - tail);
  const joined = (points: string[]) => points.filter((p) => p).join(',');
  // `at`: the library's index of the newest candle it holds.
  return (drawn: Map<string, Drawn>, at: number | null): string => {
    const parts: string[] = [];
    for (const [id, d] of drawn) {
      const plot = d.plots[0];
      if (!plot || at === null) continue;
      let s = seen.get(id);
      const shift = s && s.plot === plot && s.version === d.version ? at - s.at : -1;
      let read = count;
      if (s && shift >= 0 && shift < count) {
        if (shift) {
          s.points = s.points.slice(shift);
          s.head = undefined;
        }
        read = Math.min(count, shift + tail);
      } else {
        s = { plot, version: d.version, at, points: [] };
        seen.set(id, s);
      }
      s.at = at;
      s.points.length = count - read;
      for (let i = at - read + 1; i <= at; i++) {
        const p = i < 0 ? null : (plot.dataByIndex(i, MismatchDirection.None) as { time: number; value?: number } | null);
        s.points.push(p && p.value !== undefined ? `[${p.time * 1000},${p.value}]` : '');
      }
      s.head ??= joined(s.points.slice(0, stable));
      const newest = joined(s.points.slice(stable));
      parts.push(`${JSON.stringify(id)}:[${s.head}${s.head && newest ? ',' : ''}${newest}]`);
    }
    for (const id of seen.keys()) if (!drawn.has(id)) seen.delete(id);
    return `{${parts.join(',')}}`;
  };
}
