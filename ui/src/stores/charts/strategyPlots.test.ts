import { describe, expect, it } from 'vitest';
import { StrategyPlots } from './strategyPlots';
import type { IndicatorData } from './indicators';

const M = 60_000;
const t0 = Date.UTC(2026, 0, 5, 12, 0);
// A strategy_update as the executor sends it: one plotted series per entry.
const update = (instanceId: string, symbol: string, timeframe: string, values: number[]) => ({
  instanceId, strategyName: 'Swing',
  indicators: [{ series: [values], seriesNames: ['Fast'], seriesColors: ['#ff0000'], seriesDisplayTypes: ['line'],
    timestamps: values.map((_, i) => t0 + i * M), symbol, timeframe, indicatorName: 'Swing', instanceId }],
});

function setup() {
  const drawn = new Map<string, IndicatorData>();
  const plots = new StrategyPlots({ draw: (d) => drawn.set(d.id, d), remove: (id) => drawn.delete(id) });
  plots.show('EURUSD', '1m');
  return { plots, drawn };
}

describe("a strategy's plotted series on the chart", () => {
  it("draws the chart's symbol and timeframe only, with the strategy's values at their times", () => {
    const { plots, drawn } = setup();
    plots.onUpdate(update('s1', 'EURUSD', '1m', [1.1, 1.2, 1.3]));
    plots.onUpdate(update('s2', 'GBPUSD', '1m', [1.3]));
    plots.onUpdate(update('s3', 'EURUSD', '5m', [1.3]));
    expect([...drawn.keys()]).toEqual(['strategy:s1:0']);
    const d = drawn.get('strategy:s1:0')!;
    expect(d.series[0]).toEqual([1.1, 1.2, 1.3]);
    expect(d.times).toEqual([t0, t0 + M, t0 + 2 * M]);
    expect([d.names[0], d.colors[0]]).toEqual(['Fast', '#ff0000']);
    // A later run replaces the values.
    plots.onUpdate(update('s1', 'EURUSD', '1m', [1.1, 1.2, 1.3, 1.4]));
    expect(drawn.get('strategy:s1:0')!.series[0]).toEqual([1.1, 1.2, 1.3, 1.4]);
  });

  it('takes them away on another symbol or timeframe, and when the strategy stops', () => {
    const { plots, drawn } = setup();
    plots.onUpdate(update('s1', 'EURUSD', '1m', [1.1]));
    plots.onUpdate(update('s2', 'EURUSD', '1m', [1.2]));
    plots.keep(new Set(['s2']));
    expect([...drawn.keys()]).toEqual(['strategy:s2:0']);
    plots.show('EURUSD', '5m');
    expect(drawn.size).toBe(0);
  });
});
