// What the chart's parts share: the trader's indicators, what the chart
// shows and reads out, the settings being edited, and the timings of its work.
import { signal } from '@preact/signals';
import { backend, errorText } from '../../commands';
import type { ChartStatus } from '../../stores/charts/charts';
import type { ActiveIndicator, Available, ChartIndicators } from '../../stores/charts/indicators';
import type { Readout } from './readout';

export const timeframes = ['1m', '5m', '15m', '30m', '1h', '4h', '1d', '1w'];

// The trader's indicators, kept while the chart is closed and reopened.
export const activeIndicators = signal<ActiveIndicator[]>([]);
export const available = signal<Available[]>([]);
// What the chart shows; the panel's texts read it.
export const chartStatus = signal<ChartStatus>({ kind: 'idle' });
export const readout = signal<Readout | undefined>(undefined);
export const indicatorNote = signal<string>('');
export const editing = signal<string>('');
// Points each indicator's plots hold on the chart, by indicator id.
export const plotted = signal<Map<string, number>>(new Map());
// The indicators of the open chart.
export const current: { indicators?: ChartIndicators } = {};

// The chart's own work as User Timing measures, for profiling tools that
// read the page's timeline from outside it: "chart-history-request" (a
// history request from asked to answered), "chart-page" (a page of candles
// taken in), "chart-draw" (a whole-series draw, its bars in the detail).
// Each name keeps its newest thousand or so: a chart left open keeps no
// growing list.
const measures = new Map<string, number>();
export function traced(name: string, start: number, detail: Record<string, unknown>): void {
  const n = (measures.get(name) ?? 0) + 1;
  measures.set(name, n > 1000 ? 1 : n);
  if (n > 1000) performance.clearMeasures(name);
  performance.measure(name, { start, end: performance.now(), detail });
}

// The chart's commands, its history requests traced; a failure rejects with its text.
export const call = (cmd: string, args: Record<string, unknown>) => {
  const answer = backend.invoke(cmd, args);
  if (cmd === 'rust_chart_data_lazy_loader_execute_request') {
    const at = performance.now();
    const answered = () => traced('chart-history-request', at, { count: Number(args.count), type: String(args.dataType) });
    answer.then(answered, answered);
  }
  return answer.catch((e) => Promise.reject(errorText(e)));
};
