// What the chart's parts share: the trader's indicators, what the chart
// shows and reads out, the settings being edited, and the open chart itself.
import { signal } from '@preact/signals';
import type { IChartApi } from 'lightweight-charts';
import { backend, errorText } from '../../commands';
import type { Bar } from '../../stores/charts/chart';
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

// What the chart's loading did when, by `performance.now()`: each history
// request and its answer, each page taken in (its candles and the time
// merging it took) and each whole-series draw (its bars and the `setData`
// time). The page's own measurements split a load's time with it.
export type ChartTraceEntry =
  | { kind: 'ask'; at: number; id: number; count: number; type: string }
  | { kind: 'answer'; at: number; id: number }
  | { kind: 'page'; at: number; candles: number; ms: number }
  | { kind: 'draw'; at: number; bars: number; ms: number };

// The open chart, for tools that drive it as a user would (the page's own
// end-to-end measurements).
// `bars`: every bar of the chart; `held`: the window of them the library holds.
export const chartView: { chart?: IChartApi; bars?: () => Bar[]; held?: () => Bar[]; setDataCalls: number; trace: ChartTraceEntry[] } =
  { setDataCalls: 0, trace: [] };
// A bounded trace: a chart left open keeps no growing list.
export const traced = (e: ChartTraceEntry) => {
  if (chartView.trace.length < 1000) chartView.trace.push(e);
};

// The chart's commands, its history requests traced; a failure rejects with its text.
let asked = 0;
export const call = (cmd: string, args: Record<string, unknown>) => {
  const answer = backend.invoke(cmd, args);
  if (cmd === 'rust_chart_data_lazy_loader_execute_request') {
    const id = ++asked;
    traced({ kind: 'ask', at: performance.now(), id, count: Number(args.count), type: String(args.dataType) });
    const answered = () => traced({ kind: 'answer', at: performance.now(), id });
    answer.then(answered, answered);
  }
  return answer.catch((e) => Promise.reject(errorText(e)));
};
