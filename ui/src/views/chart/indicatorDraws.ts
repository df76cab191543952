// How indicator results reach their plots: while the chart is shown each
// is drawn once a frame at its newest result; out of sight the newest
// waits, drawn whole once shown; and when the library is given its bars
// anew, every indicator is drawn whole with them.
import type { Bar } from '../../stores/charts/chart';
import { DrawsPerFrame } from '../../stores/charts/drawFrames';
import type { IndicatorData } from '../../stores/charts/indicators';
import type { Scheduler } from '../../stores/market/frames';
import type { plotIndicators } from './indicatorPlots';

export function indicatorDraws(plots: ReturnType<typeof plotIndicators>, schedule: Scheduler, hidden: () => boolean) {
  const waiting = new Map<string, IndicatorData>();
  const perFrame = new DrawsPerFrame((data, from) => {
    if (hidden()) waiting.set(data.id, data);
    else plots.draw(data, from);
  }, schedule);
  const draw = (data: IndicatorData, from?: number) => {
    if (hidden()) {
      perFrame.drop(data.id);
      waiting.set(data.id, data);
    } else perFrame.push(data, from);
  };
  // An indicator's newest result: one waiting (to be shown, or for the
  // frame) is newer than the one drawn.
  const newest = (id: string, drawn: IndicatorData) => waiting.get(id) ?? perFrame.newest(id) ?? drawn;
  const remove = (id: string) => {
    perFrame.drop(id);
    waiting.delete(id);
    plots.remove(id);
  };
  // The library was handed a window of bars whole.
  const handed = () => {
    for (const d of plots.drawn.values()) {
      const data = newest(d.data.id, d.data);
      waiting.delete(data.id);
      // Drawn whole now, with the window of bars just handed.
      perFrame.drop(data.id);
      if (hidden()) waiting.set(data.id, data);
      else plots.draw(data);
    }
  };
  // A new bar gets its place in every indicator plot until its value comes.
  const added = (bar: Bar) => {
    for (const d of plots.drawn.values()) draw(newest(d.data.id, d.data), bar.time * 1000);
  };
  // In sight again: what waited is drawn whole.
  const shown = () => {
    const rest = [...waiting.values()];
    waiting.clear();
    for (const data of rest) {
      perFrame.drop(data.id);
      plots.draw(data);
    }
  };
  return { draw, remove, handed, added, shown };
}
