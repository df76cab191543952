// The events of the charts: the back end's chart caches cleared, what the
// indicators' scripts say, and each open chart's candles, history start,
// indicator results and strategy plots, handed to every chart open; each
// takes only those of its own symbol and timeframe.
import { signal } from '@preact/signals';
import { backend, type Backend } from '../../commands';
import { on } from '../notices/listen';
import { logNames } from '../notices/notify';
import { wireScriptOutput } from '../notices/scripts';
import type { ChartLoader } from './charts';
import type { ChartIndicators } from './indicators';
import type { StrategyPlots } from './strategyPlots';

// Clearings of every chart loader in the back end (another provider was
// connected). Counted from the page's start, so a chart opened later is
// not told of a clearing that came before it.
export const chartsCleared = signal(0);

// What an open chart holds that the chart events go to.
export interface OpenChart {
  loader: Pick<ChartLoader, 'onData' | 'onHistoryStart'>;
  indicators: Pick<ChartIndicators, 'onBatch'>;
  strategyPlots: Pick<StrategyPlots, 'onUpdate'>;
  // A page of candles was taken in: the candles it carried, and when it came
  // (by `performance.now()`).
  paged?(candles: number, at: number): void;
  // The loader said where the history starts.
  historyStarted?(): void;
}

const open = new Set<OpenChart>();

// Hands the chart events to `chart` until the returned call.
export function followChart(chart: OpenChart): () => void {
  open.add(chart);
  return () => void open.delete(chart);
}

// Every open chart is given the event; one that fails to read it keeps
// none of the others from theirs, and its failure is said afterwards.
function toEach(take: (chart: OpenChart) => void): void {
  let failure: unknown;
  let failed = false;
  for (const chart of [...open]) {
    try {
      take(chart);
    } catch (e) {
      if (!failed) failure = e;
      failed = true;
    }
  }
  if (failed) throw failure;
}

const candlesIn = (p: unknown): number => {
  const rows = (p as { candles?: unknown } | null)?.candles;
  return Array.isArray(rows) ? rows.length : 0;
};

export async function wireCharts(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'chart_caches_cleared', () => chartsCleared.value++),
    on(b, 'chart_data_updated', (p) => toEach((c) => {
      const at = performance.now();
      c.loader.onData(p);
      c.paged?.(candlesIn(p), at);
    })),
    on(b, 'chart_history_start', (p) => toEach((c) => {
      c.loader.onHistoryStart(p);
      c.historyStarted?.();
    })),
    on(b, 'indicator-batch', (p) => toEach((c) => c.indicators.onBatch(p))),
    on(b, 'strategy_update', (p) => toEach((c) => c.strategyPlots.onUpdate(p))),
    ...wireScriptOutput(b, 'indicator', () => logNames),
  ]);
}
