import { describe, expect, it } from 'vitest';
import { HistogramSeries, type IChartApi, type UTCTimestamp } from 'lightweight-charts';
import type { Bar } from '../../stores/charts/chart';
import { BarWindow } from '../../stores/charts/chartWindow';
import { applyResult } from '../../stores/charts/indicators';
import { plotIndicators } from './indicatorPlots';

// The chart library as far as the plots use it, recording what it is told.
class FakeSeries {
  data: unknown[] = [];
  updates: unknown[] = [];
  lines: { price: number }[] = [];
  constructor(readonly kind: string, readonly pane: number, public options: Record<string, unknown> = {}) {}
  applyOptions(o: Record<string, unknown>) { this.options = { ...this.options, ...o }; }
  setData(d: unknown[]) { this.data = d; }
  update(p: unknown) { this.updates.push(p); }
  createPriceLine(o: { price: number }) { this.lines.push(o); return o; }
  getPane() { return { paneIndex: () => this.pane }; }
  priceScale() { return { applyOptions: () => {} }; }
}
function fakeChart() {
  const series: FakeSeries[] = [];
  const add = (kind: string, pane = 0, options?: Record<string, unknown>) => {
    const s = new FakeSeries(kind, pane, options);
    series.push(s);
    return s;
  };
  const api = {
    addSeries: (def: unknown, o: Record<string, unknown>, pane?: number) => add(def === HistogramSeries ? 'histogram' : 'line', pane, o),
    addCustomSeries: (_v: unknown, _o: unknown, pane?: number) => add('fill', pane),
    removeSeries: (s: FakeSeries) => void series.splice(series.indexOf(s), 1),
    panes: () => Array.from({ length: 1 + Math.max(0, ...series.map((s) => s.pane)) }, () => ({ setStretchFactor: () => {} })),
  };
  return { series, api: api as unknown as IChartApi };
}

const bars: Bar[] = Array.from({ length: 10 }, (_, i) => ({ time: (60 * (i + 1)) as UTCTimestamp, open: 1, high: 1, low: 1, close: 1 }));
const times = bars.map((b) => b.time * 1000);
const bands = (more: Record<string, unknown> = {}) => applyResult(undefined, { instanceId: 'bb', indicatorName: 'Bands', separateWindow: true,
  series: [times.map((_, i) => i + 2), times.map((_, i) => i)], seriesDisplayTypes: ['line', 'histogram'], levels: [50],
  fills: [{ seriesA: 0, seriesB: 1 }], timestamps: times, ...more });

function setUp() {
  const chart = fakeChart();
  const win = new BarWindow();
  win.reset(bars);
  let changes = 0;
  const plots = plotIndicators(chart.api, { bars: () => bars, win }, () => ({ type: 'price', precision: 5, minMove: 1e-5 }), () => changes++);
  return { ...chart, plots, changes: () => changes };
}

describe('indicators drawn on the chart', () => {
  it('puts an indicator of its own pane below the prices, each plot a point a bar, its band and levels with it', () => {
    const { series, plots, changes } = setUp();
    plots.draw(bands());
    expect(series.map((s) => [s.kind, s.pane])).toEqual([['fill', 1], ['line', 1], ['histogram', 1]]);
    for (const s of series) expect(s.data.length).toBe(bars.length);
    expect(series[1].lines.map((l) => l.price)).toEqual([50]);
    expect(plots.drawn.get('bb')?.points).toBe(bars.length);
    expect(changes()).toBe(1);
  });

  it('keeps the plots for new values and moves only the last points for a tail', () => {
    const { series, plots } = setUp();
    plots.draw(bands());
    const made = [...series];
    plots.draw(bands({ series: [times.map(() => 7), times.map(() => 3)] }));
    expect(series).toEqual(made);
    expect(series[1].data.map((p) => (p as { value?: number }).value)).toEqual(times.map(() => 7));
    plots.draw(bands(), times[times.length - 1]);
    expect(series).toEqual(made);
    expect(series.map((s) => s.updates.length)).toEqual([1, 1, 1]);
  });

  it('makes the plots anew in the same pane when their look changes, and removes them', () => {
    const { series, plots, changes } = setUp();
    plots.draw(bands());
    const first = [...series];
    plots.draw(bands({ seriesColors: ['#ff0000', '#00ff00'] }));
    expect(series.length).toBe(3);
    expect(series.some((s) => first.includes(s))).toBe(false);
    expect(series.map((s) => s.pane)).toEqual([1, 1, 1]);
    plots.remove('bb');
    expect(series).toEqual([]);
    expect(plots.drawn.size).toBe(0);
    expect(changes()).toBe(3);
  });
});

describe('the scale of an indicator\'s own pane', () => {
  // A MACD on GBPUSD: a few tenths of a pip either side of zero.
  const macd = (line: number[], signal: number[]) => applyResult(undefined, { instanceId: 'macd', indicatorName: 'MACD', separateWindow: true,
    series: [line, signal], seriesDisplayTypes: ['histogram', 'line'], timestamps: times });
  const labels = (s: FakeSeries, values: number[]) => {
    const f = s.options.priceFormat as { type: string; formatter?: (v: number) => string };
    expect(f.type).toBe('custom');
    return values.map((v) => f.formatter!(v));
  };
  const small = times.map((_, i) => (i - 5) * 0.00007);

  it('labels small values apart and never "-0.00"; wider values later get fewer digits', () => {
    const { series, plots } = setUp();
    plots.draw(macd(small, small.map((v) => v / 2)));
    const ticks = [-0.0003, -0.0002, -0.0001, 0, 0.0001, 0.0002, 0.0003];
    for (const s of series) {
      const shown = labels(s, ticks);
      expect(new Set(shown).size).toBe(ticks.length);
      expect(shown.some((t) => /^-0\.0+$/.test(t))).toBe(false);
      // Each label reads back as its value.
      shown.forEach((t, i) => expect(Number(t)).toBeCloseTo(ticks[i], 10));
    }
    const wide = times.map((_, i) => (i - 5) * 0.7);
    plots.draw(macd(wide, wide));
    for (const s of series) expect(labels(s, [-3.5, 0.25])).toEqual(['-3.50', '0.25']);
  });

  it('keeps the symbol\'s digits in the price pane and two on a fixed scale', () => {
    const { series, plots } = setUp();
    plots.draw(applyResult(undefined, { instanceId: 'ma', indicatorName: 'MA', separateWindow: false, series: [small], timestamps: times }));
    expect(series[0].options.priceFormat).toEqual({ type: 'price', precision: 5, minMove: 1e-5 });
    plots.remove('ma');
    plots.draw(bands({ scaleBehavior: { Fixed: { min: 0, max: 100 } } }));
    expect(labels(series[1], [-0.001, 50.456])).toEqual(['0.00', '50.46']);
  });
});
