import { describe, expect, it } from 'vitest';
import { HistogramSeries, type IChartApi, type UTCTimestamp } from 'lightweight-charts';
import type { Bar } from '../../stores/charts/chart';
import { BarWindow } from '../../stores/charts/chartWindow';
import { applyResult } from '../../stores/charts/indicators';
import { drawnLines } from './drawnLines';
import { indicatorDraws } from './indicatorDraws';
import { plotIndicators } from './indicatorPlots';

// The chart library as far as the plots use it, recording what it is told.
class FakeSeries {
  data: unknown[] = [];
  updates: unknown[] = [];
  lines: { price: number }[] = [];
  constructor(readonly kind: string, readonly pane: number, public options: Record<string, unknown> = {}) {}
  applyOptions(o: Record<string, unknown>) { this.options = { ...this.options, ...o }; }
  setData(d: unknown[]) { this.data = d; }
  // A point at the newest time or after it, as the library takes it.
  update(p: unknown) {
    this.updates.push(p);
    const last = this.data[this.data.length - 1] as { time: number } | undefined;
    if (last && last.time === (p as { time: number }).time) this.data[this.data.length - 1] = p;
    else this.data.push(p);
  }
  // By the index of the bar; a bar without a value has no point.
  dataByIndex(i: number) {
    const p = this.data[i] as { value?: number } | undefined;
    this.reads++;
    return p && p.value !== undefined ? p : null;
  }
  reads = 0;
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

describe('an indicator drawn over a history that is replaced', () => {
  // A moving average in the price pane, its values from `value(i)` at the
  // bars' times; a full result carries its plot settings, a tail does not.
  const average = (value: (i: number) => number, at = times) => ({ instanceId: 'ma', indicatorName: 'MA', seriesNames: ['MA'],
    series: [at.map((t) => value(times.indexOf(t)))], timestamps: at });
  const valuesOf = (s: FakeSeries) => s.data.map((p) => (p as { value?: number }).value);

  it.each([
    ['the library is handed the new bars', (d: ReturnType<typeof indicatorDraws>) => d.handed()],
    ['a new bar is added', (d: ReturnType<typeof indicatorDraws>) => d.added(bars[bars.length - 1])],
  ])('draws the recomputed values when %s in the frame the result waits for', (_when, before) => {
    const { series, api } = fakeChart();
    const win = new BarWindow();
    win.reset(bars);
    const plots = plotIndicators(api, { bars: () => bars, win }, () => ({ type: 'price', precision: 5, minMove: 1e-5 }), () => {});
    const frames: (() => void)[] = [];
    const draws = indicatorDraws(plots, (run) => frames.push(run), () => false);
    const frame = () => { while (frames.length) frames.shift()!(); };
    const old = (i: number) => 1 + i / 100;
    const recomputed = (i: number) => 2 - i / 100;
    let held = applyResult(undefined, average(old));
    draws.draw(held);
    frame();
    expect(valuesOf(series[0])).toEqual(times.map((_, i) => old(i)));
    // The broker's history came again with other closes: the back end's full
    // run over it reaches the chart as the library is told of the bars.
    held = applyResult(held, average(recomputed));
    draws.draw(held);
    before(draws);
    frame();
    expect(valuesOf(series[0])).toEqual(times.map((_, i) => recomputed(i)));
    // A tick's tail after it still moves only the last point.
    const set = series[0].data;
    const last = times.slice(-1);
    held = applyResult(held, { instanceId: 'ma', series: [[3]], timestamps: last });
    draws.draw(held, last[0]);
    frame();
    expect(series[0].data).toBe(set);
    expect(series[0].updates.at(-1)).toEqual({ time: bars[bars.length - 1].time, value: 3 });
  });
});

describe('the drawn line as the chart marks it', () => {
  it('holds the newest points the plot was given, a tail and an added bar read again at their points only', () => {
    const { series, api } = fakeChart();
    let list = [...bars];
    const win = new BarWindow();
    win.reset(list);
    const plots = plotIndicators(api, { bars: () => list, win }, () => ({ type: 'price', precision: 5, minMove: 1e-5 }), () => {});
    const count = 4;
    const read = drawnLines(count, 2);
    // The expected marking from the values handed: the newest `count` bars',
    // those without a value left out.
    const values = new Map<number, number | null>();
    const expected = () => {
      const newest = list.slice(-count).filter((b) => values.get(b.time * 1000) !== null && values.has(b.time * 1000));
      return JSON.stringify({ ma: newest.map((b) => [b.time * 1000, values.get(b.time * 1000)]) });
    };
    const at = () => list.length - 1;
    // The first values a full result holds; its first bars are warm-up.
    const full = (value: (i: number) => number | null) => {
      times.forEach((t, i) => values.set(t, value(i)));
      return applyResult(undefined, { instanceId: 'ma', indicatorName: 'MA', series: [times.map((_, i) => value(i))], timestamps: times });
    };
    let data = full((i) => (i >= 7 ? 1 + i / 10 : null));
    plots.draw(data);
    expect(read(plots.drawn, at())).toBe(expected());
    // A tick moves the newest value; then a new bar comes with its own.
    const tail = (t: number, v: number) => {
      values.set(t, v);
      data = applyResult(data, { instanceId: 'ma', series: [[v]], timestamps: [t] });
      plots.draw(data, t);
    };
    tail(times[times.length - 1], 5);
    series[0].reads = 0;
    expect(read(plots.drawn, at())).toBe(expected());
    expect(series[0].reads).toBe(2);
    const bar = { ...list[list.length - 1], time: (list[list.length - 1].time + 60) as UTCTimestamp };
    list = [...list, bar];
    win.live(list, [bar]);
    tail(bar.time * 1000, 6);
    series[0].reads = 0;
    expect(read(plots.drawn, at())).toBe(expected());
    expect(series[0].reads).toBe(3);
    // Drawn whole again: every point read anew.
    plots.draw(full((i) => 10 - i));
    values.set(bar.time * 1000, null);
    expect(read(plots.drawn, at())).toBe(expected());
    // Put on the chart again (new settings): plots of its own, read whole.
    for (const k of [1, 2]) {
      plots.remove('ma');
      plots.draw(full((i) => k * 100 + i));
      values.set(bar.time * 1000, null);
      expect(read(plots.drawn, at())).toBe(expected());
    }
    expect(read(new Map(), at())).toBe('{}');
  });
});
