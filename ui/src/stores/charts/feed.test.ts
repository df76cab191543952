import { describe, expect, it } from 'vitest';
import type { Backend } from '../../commands';
import { followChart, wireCharts, type OpenChart } from './feed';
import { ChartLoader } from './charts';
import { ChartIndicators, type ActiveIndicator, type IndicatorData } from './indicators';
import { StrategyPlots } from './strategyPlots';
import { logLines } from '../notices/notify';

const M = 60_000;
const t0 = Date.UTC(2026, 0, 5, 12, 0);

// A bridge whose events the test sends; every command is answered at once.
function bridge() {
  const heard = new Map<string, (p: unknown) => void>();
  const b: Backend = {
    invoke: async <T>() => true as T,
    listen: async (event, callback) => {
      heard.set(event, callback);
      return () => {};
    },
  };
  const send = (event: string, payload: unknown) => heard.get(event)!(payload);
  return { b, send };
}

// The indicator on every chart, as the trader's list holds it.
const active = { value: [{ id: 'ind-1', path: 'indicators/SMA.tbc', name: 'SMA', params: {} }] as ActiveIndicator[] };

// An open chart of `symbol` at `timeframe` with what it was given.
async function openChart(symbol: string, timeframe: string) {
  const invoke = async (cmd: string) => (cmd === 'execute_indicator_with_params' ? null : true);
  const shown: number[] = [];
  const loader = new ChartLoader({ invoke }, { show: (s) => shown.push(s.m1.length) }, { provider: () => 'tcp', historyUrl: () => '', now: () => t0 });
  await loader.open(symbol, timeframe);
  const drawn = new Map<string, IndicatorData>();
  const view = { draw: (d: IndicatorData) => drawn.set(d.id, d), remove: (id: string) => drawn.delete(id) };
  const indicators = new ChartIndicators({ invoke }, view, active);
  await indicators.attach(symbol, timeframe);
  const strategyPlots = new StrategyPlots(view);
  strategyPlots.show(symbol, timeframe);
  const pages: number[] = [];
  let starts = 0;
  const chart: OpenChart = { loader, indicators, strategyPlots, paged: (n) => pages.push(n), historyStarted: () => starts++ };
  return { chart, loader, drawn, shown, pages, starts: () => starts };
}

// The events as the back end sends them, for one symbol and timeframe.
const candles = (symbol: string, prices: number[]) => ({ symbol, timeframe: '1m', update_type: 'historical',
  candles: prices.map((p, i) => ({ timestamp: t0 - (prices.length - i) * M, open: p, high: p, low: p, close: p, volume: 1 })) });
const historyStart = (symbol: string, timestamp: number) => ({ symbol, timeframe: '1m', timestamp });
const indicatorBatch = (symbol: string, timeframe: string, values: number[]) => ({ symbol, timeframe,
  indicators: [{ instanceId: 'ind-1', indicatorName: 'SMA', series: [values], timestamps: values.map((_, i) => t0 + i * M) }] });
const strategyUpdate = (symbol: string, timeframe: string, values: number[]) => ({ instanceId: 's1', strategyName: 'Swing',
  indicators: [{ series: [values], seriesNames: ['Fast'], timestamps: values.map((_, i) => t0 + i * M), symbol, timeframe, instanceId: 's1' }] });

describe("the charts' events", () => {
  it('reach every open chart, each taking only its own symbol and timeframe', async () => {
    const { b, send } = bridge();
    await wireCharts(b);
    const eurusd = await openChart('EURUSD', '1m');
    const gbpusd = await openChart('GBPUSD', '5m');
    const stops = [followChart(eurusd.chart), followChart(gbpusd.chart)];

    send('chart_data_updated', candles('EURUSD', [1.1, 1.2, 1.3]));
    send('chart_data_updated', candles('GBPUSD', [1.25, 1.26]));
    expect(eurusd.loader.series!.m1.map((c) => c.close)).toEqual([1.1, 1.2, 1.3]);
    expect(gbpusd.loader.series!.m1.map((c) => c.close)).toEqual([1.25, 1.26]);
    // Each chart is told of every page (its own or not) with the candles the page carried.
    expect(eurusd.pages).toEqual([3, 2]);
    expect(gbpusd.pages).toEqual([3, 2]);

    // The history's start at a chart's oldest candle ends that chart's history only.
    send('chart_history_start', historyStart('GBPUSD', gbpusd.loader.series!.m1[0].time));
    expect([eurusd.loader.complete, gbpusd.loader.complete]).toEqual([false, true]);
    expect([eurusd.starts(), gbpusd.starts()]).toEqual([1, 1]);

    send('indicator-batch', indicatorBatch('GBPUSD', '5m', [1.2, 1.3]));
    send('indicator-batch', indicatorBatch('EURUSD', '5m', [9, 9]));
    expect([...eurusd.drawn.keys()]).toEqual([]);
    expect(gbpusd.drawn.get('ind-1')!.series[0]).toEqual([1.2, 1.3]);

    send('strategy_update', strategyUpdate('EURUSD', '1m', [1.15]));
    expect(eurusd.drawn.get('strategy:s1:0')!.series[0]).toEqual([1.15]);
    expect(gbpusd.drawn.has('strategy:s1:0')).toBe(false);
    stops.forEach((s) => s());
  });

  it('stop reaching a chart once it is closed', async () => {
    const { b, send } = bridge();
    await wireCharts(b);
    const kept = await openChart('EURUSD', '1m');
    const closed = await openChart('EURUSD', '1m');
    const stopKept = followChart(kept.chart);
    followChart(closed.chart)();
    send('chart_data_updated', candles('EURUSD', [1.1]));
    send('strategy_update', strategyUpdate('EURUSD', '1m', [1.15]));
    expect(kept.loader.series!.m1).toHaveLength(1);
    expect(kept.drawn.size).toBe(1);
    expect(closed.loader.series!.m1).toHaveLength(0);
    expect([closed.pages, closed.drawn.size]).toEqual([[], 0]);
    stopKept();
  });

  it('reach the other charts when one cannot read them, the failure said in the log', async () => {
    const { b, send } = bridge();
    await wireCharts(b);
    const good = await openChart('EURUSD', '1m');
    const broken: OpenChart = { ...good.chart, loader: { onData: () => { throw new Error('unreadable'); }, onHistoryStart: () => {} } };
    const stops = [followChart(broken), followChart(good.chart)];
    const before = logLines.value.length;
    send('chart_data_updated', candles('EURUSD', [1.1, 1.2]));
    expect(good.loader.series!.m1).toHaveLength(2);
    expect(logLines.value.slice(before).map((l) => l.text)).toEqual([expect.stringMatching(/could not be read/)]);
    stops.forEach((s) => s());
  });
});
