import { describe, expect, it } from 'vitest';
import { traced } from './chartState';

describe("the chart's timings of its work", () => {
  it('are User Timing measures a tool outside the page reads, each name keeping at most a thousand', () => {
    const name = 'chart-draw';
    performance.clearMeasures(name);
    const start = performance.now();
    for (let i = 0; i < 2500; i++) traced(name, start, { bars: i });
    const kept = performance.getEntriesByName(name, 'measure') as PerformanceMeasure[];
    expect(kept.length).toBeGreaterThan(0);
    expect(kept.length).toBeLessThanOrEqual(1000);
    // The newest is kept, with what it was told.
    expect(kept[kept.length - 1].detail).toEqual({ bars: 2499 });
    expect(kept[kept.length - 1].startTime).toBe(start);
    // Another name keeps its own.
    traced('chart-page', start, { candles: 5 });
    expect(performance.getEntriesByName('chart-page', 'measure')).toHaveLength(1);
    expect(performance.getEntriesByName(name, 'measure')).toHaveLength(kept.length);
  });
});
