import { describe, expect, it } from 'vitest';
import { applyResult, ChartIndicators, hexColor, labelOf, lineOffers, pointsOf, readParam, valuesAt, type ActiveIndicator, type IndicatorData } from './indicators';
import type { Bar } from './chart';
import { logNames } from '../notices/notify';
import type { IndicatorMetadata, ParameterDefinition } from '../../generated/records';

const bar = (s: number): Bar => ({ time: s as Bar['time'], open: 1, high: 1, low: 1, close: 1 });
const bars = (n: number, from = 60) => Array.from({ length: n }, (_, i) => bar(from + i * 60));

describe('indicator results', () => {
  it('a full result: values aligned from the end, gaps kept, plot settings read', () => {
    const d = applyResult(undefined, { instanceId: 'i1', indicatorName: 'MACD', separateWindow: true,
      series: [[null, 55, 60], [1, 2, 3, 4], [NaN, -1, 2, 3]], seriesNames: ['MACD', 'Signal', 'Histogram'],
      seriesColors: ['#ff0000'], seriesDisplayTypes: ['line', 'line', 'histogram'], timestamps: [1000, 2000, 3000, 4000],
      levels: [{ price: 0, color: '#fff' }, 30, { value: 70 }, 'x'], scaleBehavior: { Fixed: { min: 0, max: 100 } },
      fills: [{ seriesA: 0, seriesB: 1, color: '#123' }, { seriesA: 0, seriesB: 9 }] });
    expect(d.series).toEqual([[null, null, 55, 60], [1, 2, 3, 4], [null, -1, 2, 3]]);
    expect(d.kinds).toEqual(['line', 'line', 'histogram']);
    expect(d.colors[0]).toBe('#ff0000');
    expect(new Set(d.colors).size).toBe(3);
    expect(d.levels).toEqual([{ price: 0, color: '#fff' }, { price: 30, color: '#8a8a8a' }, { price: 70, color: '#8a8a8a' }]);
    expect(d.fills).toEqual([{ a: 0, b: 1, color: '#123' }]);
    expect(d.scale).toEqual({ min: 0, max: 100 });
    expect(d.ownPane).toBe(true);
  });

  it('a later run gives its tail only: merged from its first time on, the rest kept', () => {
    const full = applyResult(undefined, { instanceId: 'i1', indicatorName: 'SMA', series: [[1, 2, 3, 4]], timestamps: [1, 2, 3, 4] });
    const tail = applyResult(full, { instanceId: 'i1', series: [[3.5, 4.5, 5]], timestamps: [3, 4, 5] });
    expect(tail.times).toEqual([1, 2, 3, 4, 5]);
    expect(tail.series).toEqual([[1, 2, 3.5, 4.5, 5]]);
    expect(tail.name).toBe('SMA');
    // A full result replaces everything.
    expect(applyResult(tail, { instanceId: 'i1', indicatorName: 'SMA', series: [[9]], timestamps: [5] }).series).toEqual([[9]]);
  });

  it.each([
    // the tail's first time, its length, the plots it has
    ['replaces the newest value', 999, 1, 2],
    ['adds a value', 1000, 1, 2],
    ['replaces several and adds', 990, 15, 2],
    ['starts before the first value', -5, 3, 2],
    ['has a plot the full run had not', 998, 4, 3],
    ['has fewer plots than the full run', 995, 6, 1],
  ])('a tail that %s over a long history: the values before it kept, its own from its first time on', (_what, first, length, plots) => {
    const n = 1000;
    const value = (plot: number, t: number, run: number) => run * 1e6 + plot * 1e4 + t;
    const full = applyResult(undefined, { instanceId: 'i1', indicatorName: 'MACD', series: [0, 1].map((p) => Array.from({ length: n }, (_, t) => value(p, t, 0))),
      timestamps: Array.from({ length: n }, (_, t) => t) });
    const tailTimes = Array.from({ length }, (_, i) => first + i);
    const merged = applyResult(full, { instanceId: 'i1', timestamps: tailTimes,
      series: Array.from({ length: plots }, (_, p) => tailTimes.map((t) => value(p, t, 1))) });
    // What the merge must give, from the two runs' values.
    const k = Math.max(0, first);
    const times = [...Array.from({ length: k }, (_, t) => t), ...tailTimes];
    expect(merged.times).toEqual(times);
    expect(merged.series).toEqual(Array.from({ length: plots }, (_, p) =>
      times.map((t, i) => (i >= k ? value(p, t, 1) : p < 2 ? value(p, t, 0) : null))));
    expect(merged.name).toBe('MACD');
  });

  it.each([
    // bars, indicator times -> points with a value
    [5, [60_000, 120_000, 180_000, 240_000, 300_000], 5],
    [5, [180_000, 240_000, 300_000], 3], // warm-up: gaps, still one point per bar
    [3, [0, 60_000, 120_000, 180_000, 240_000], 3], // values outside the bars are not drawn
  ])('%d bars: one point per bar, values where the indicator has them', (n, times, valued) => {
    const d = applyResult(undefined, { instanceId: 'x', indicatorName: 'X', series: [times.map((t) => t / 1000)], timestamps: times });
    const pts = pointsOf(d, 0, bars(n));
    expect(pts.length).toBe(n);
    expect(pts.map((p) => p.time)).toEqual(bars(n).map((b) => b.time));
    expect(pts.filter((p) => p.value !== undefined).length).toBe(valued);
    for (const p of pts) if (p.value !== undefined) expect(p.value).toBe(p.time);
  });

  it('the points of a window of the bars are those of all bars in it', () => {
    // Values with gaps, and bars of minutes the indicator has no value for.
    const times = Array.from({ length: 400 }, (_, i) => 60_000 * (i + 1)).filter((t) => t % 420_000 !== 0);
    const d = applyResult(undefined, { instanceId: 'x', indicatorName: 'X', series: [times.map((t, i) => (i % 11 ? t / 1000 : null))], timestamps: times });
    const all = bars(500);
    const whole = pointsOf(d, 0, all);
    for (const [from, to] of [[0, 500], [0, 10], [137, 260], [390, 500], [450, 500]])
      expect(pointsOf(d, 0, all.slice(from, to)), `${from}-${to}`).toEqual(whole.slice(from, to));
  });

  it('reads the values of every plot at a bar', () => {
    const d = applyResult(undefined, { instanceId: 'x', indicatorName: 'B', series: [[1, 2], [3, 4]], timestamps: [60_000, 120_000] });
    expect(valuesAt(d, 120_000)).toEqual([2, 4]);
    expect(valuesAt(d, 90_000)).toEqual([null, null]);
  });
});

const param = (over: Partial<ParameterDefinition>): ParameterDefinition => ({ name: 'period', param_type: 'Int', default_value: { Int: 14 },
  min_value: 1, max_value: 500, allowed_values: null, label: 'Period', enum_name: null, max_length: null, ...over });

describe('indicator parameters', () => {
  it.each([
    [param({}), '50', { ok: true, value: 50 }],
    [param({}), '2.5', { ok: false, error: 'Period must be a whole number' }],
    [param({}), '0', { ok: false, error: 'Period must be at least 1' }],
    [param({}), '501', { ok: false, error: 'Period must be at most 500' }],
    [param({}), 'abc', { ok: false, error: 'Period must be a number' }],
    [param({}), '', { ok: false, error: 'Period must be a number' }],
    [param({ param_type: 'Double', min_value: null, max_value: null, label: null, name: 'mult' }), '2.5', { ok: true, value: 2.5 }],
    [param({ param_type: 'Bool' }), true, { ok: true, value: true }],
    [param({ param_type: 'String', max_length: 3 }), 'abcd', { ok: false, error: 'Period is longer than 3 characters' }],
    [param({ param_type: 'Enum' }), 'Close', { ok: true, value: 'Close' }],
    // A member picked from the list: its number, as the indicator reads it.
    [param({ param_type: 'Enum' }), '1', { ok: true, value: 1 }],
    [param({ param_type: 'String', max_length: null }), '1', { ok: true, value: '1' }],
  ])('%#: %j typed as %j', (p, text, r) => expect(readParam(p, text)).toEqual(r));

  it('labels an indicator with its numbers', () => {
    const meta = { parameters: [param({}), param({ name: 'source', param_type: 'Enum' })] } as unknown as IndicatorMetadata;
    expect(labelOf('SMA', meta, { period: 20, source: 'Close' })).toBe('SMA (20)');
    expect(labelOf('VWAP', undefined, {})).toBe('VWAP');
  });
});

class Fake {
  calls: [string, Record<string, unknown>][] = [];
  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push([cmd, args]);
    if (cmd === 'execute_indicator_with_params')
      return { instanceId: args.instanceId, indicatorName: 'SMA', symbol: args.symbol, timeframe: args.timeframe, series: [[1, 2]], timestamps: [60_000, 120_000] };
    return null;
  }
  of(cmd: string) {
    return this.calls.filter(([c]) => c === cmd).map(([, a]) => a);
  }
}

// A back end whose removals take longer than registrations, as two commands
// sent together may run in either order; what is registered is what it did.
class SlowRemovals extends Fake {
  registry = new Set<string>();
  override async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    if (cmd === 'dsl_unregister_indicator') {
      await new Promise((r) => setTimeout(r, 5));
      this.registry.delete(`${args.symbol} ${args.timeframe} ${args.instanceId}`);
    }
    if (cmd === 'dsl_register_indicator')
      this.registry.add(`${args.symbol} ${args.timeframe} ${(args.request as { instanceId: string }).instanceId}`);
    return super.invoke(cmd, args);
  }
}

describe('the indicators of a chart', () => {
  const sma = { name: 'Simple Moving Average', path: 'builtin::SMA', isBuiltin: true,
    metadata: { name: 'SMA', parameters: [param({ default_value: { Int: 20 } })] } as unknown as IndicatorMetadata };

  function setup() {
    const backend = new Fake();
    const drawn: IndicatorData[] = [];
    const removed: string[] = [];
    const active = { value: [] as ActiveIndicator[] };
    const set = new ChartIndicators(backend, { draw: (d) => drawn.push(d), remove: (id) => removed.push(id) }, active);
    return { backend, drawn, removed, active, set };
  }

  it('registers with its defaults, runs over the whole history and follows every symbol and timeframe switch', async () => {
    const { backend, drawn, set, active } = setup();
    await set.attach('EURUSD', '1m');
    await set.add(sma);
    const id = active.value[0].id;
    expect(backend.of('dsl_register_indicator')).toEqual([{ symbol: 'EURUSD', timeframe: '1m', request: { tbcPath: 'builtin::SMA', instanceId: id, parameters: { period: 20 } } }]);
    // The whole history: no limit on the run.
    expect(backend.of('execute_indicator_with_params')[0]).not.toHaveProperty('limitCount');
    expect(drawn.length).toBe(1);
    await set.attach('USDJPY', '5m');
    expect(backend.of('dsl_unregister_indicator')).toEqual([{ symbol: 'EURUSD', timeframe: '1m', instanceId: id }]);
    expect(backend.of('dsl_register_indicator').map((r) => [r.symbol, r.timeframe])).toEqual([['EURUSD', '1m'], ['USDJPY', '5m']]);
    expect(backend.of('execute_indicator_with_params').map((r) => [r.symbol, r.timeframe])).toEqual([['EURUSD', '1m'], ['USDJPY', '5m']]);
  });

  it('registers an option by its number', async () => {
    const { backend, set } = setup();
    await set.attach('EURUSD', '1m');
    await set.add({ name: 'Moving Average', path: 'native::MA', isBuiltin: true, metadata: { name: 'Moving Average', parameters: [
      param({ default_value: { Int: 20 } }), param({ name: 'type', param_type: 'Enum', default_value: { String: '1' }, min_value: null, max_value: null })] } as unknown as IndicatorMetadata });
    expect(backend.of('dsl_register_indicator')[0]).toMatchObject({ request: { parameters: { period: 20, type: 1 } } });
  });

  it('takes batches of the shown symbol and timeframe only', async () => {
    const { drawn, set, active } = setup();
    await set.attach('EURUSD', '5m');
    await set.add(sma);
    const id = active.value[0].id;
    const batch = (symbol: string, timeframe: string, instanceId = id) => ({ symbol, timeframe, indicators: [{ instanceId, series: [[7]], timestamps: [180_000] }] });
    for (const b of [batch('GBPUSD', '5m'), batch('EURUSD', '1m'), batch('EURUSD', '5m', 'someone-else')]) set.onBatch(b);

    expect(drawn.length).toBe(1);
    set.onBatch(batch('EURUSD', '5m'));
    expect(drawn.length).toBe(2);
    expect(set.data.get(id)!.series[0]).toEqual([1, 2, 7]);
  });

  it('a tail that comes before the full run it continues is not drawn', () => {
    const { drawn, set, active } = setup();
    active.value = [{ id: 'r', path: 'builtin::RSI', name: 'RSI', params: {} }];
    void set.attach('EURUSD', '1m');
    set.onBatch({ symbol: 'EURUSD', timeframe: '1m', indicators: [{ instanceId: 'r', series: [[50]], timestamps: [60_000] }] });
    expect(drawn).toEqual([]);
  });

  it.each([
    ['new settings', async (set: ChartIndicators, id: string) => set.change(id, { period: 50 })],
    ['a switch away and back', async (set: ChartIndicators) => {
      void set.attach('USDJPY', '5m');
      await set.attach('EURUSD', '1m');
    }],
  ])('stays registered for its updates after %s', async (_, act) => {
    const backend = new SlowRemovals();
    const active = { value: [] as ActiveIndicator[] };
    const set = new ChartIndicators(backend, { draw: () => {}, remove: () => {} }, active);
    await set.attach('EURUSD', '1m');
    await set.add(sma);
    const id = active.value[0].id;
    await act(set, id);
    await new Promise((r) => setTimeout(r, 30));
    expect([...backend.registry]).toEqual([`EURUSD 1m ${id}`]);
  });

  it('new settings register it again with them and draw it anew; removing unregisters it', async () => {
    const { backend, set, active, removed } = setup();
    await set.attach('EURUSD', '1m');
    await set.add(sma);
    const id = active.value[0].id;
    // The log calls it by its label on the chart, with the settings it runs with.
    expect(logNames.get(id)).toBe('Simple Moving Average (20)');
    await set.change(id, { period: 50 });
    expect(logNames.get(id)).toBe('Simple Moving Average (50)');
    expect(active.value[0].params).toEqual({ period: 50 });
    expect(backend.of('dsl_register_indicator').pop()).toMatchObject({ request: { parameters: { period: 50 } } });
    expect(backend.of('execute_indicator_with_params').pop()).toMatchObject({ userParameters: { period: 50 } });
    set.remove(id);
    expect(active.value).toEqual([]);
    expect(removed).toContain(id);
    expect(backend.of('dsl_unregister_indicator').pop()).toEqual({ symbol: 'EURUSD', timeframe: '1m', instanceId: id });
  });
});

describe('the lines of an indicator as the trader draws them', () => {
  const display = (over: Record<string, unknown>) => ({ display_type: 'Line', color: null, separate_window: false, levels: [], line_width: null,
    line_style: null, scale_behavior: null, outputs: null, buffers: [], fills: [], proxy_mappings: [], ...over });
  const buffer = (index: number, name: string, color: string, over: Record<string, unknown> = {}) => ({ index, source_key: null,
    buffer_type: 'Line', color, name, width: 1, style: null, arrow_code: null, visible: true, ...over });
  const meta = (d: Record<string, unknown>, parameters: ParameterDefinition[] = []) =>
    ({ name: 'Bands', parameters, display_settings: display(d) }) as unknown as IndicatorMetadata;

  it.each([
    ['a line per plot the description lists; width for lines only, hidden plots not offered',
      meta({ buffers: [buffer(0, 'Middle Band', '#f1c40f'), buffer(1, 'Upper Band', '#2ecc71', { width: 2.4 }),
        buffer(2, 'Histogram', '#e74c3c', { buffer_type: 'Histogram' }), buffer(3, 'Hidden', '#fff', { visible: false })] }),
      [{ index: 0, name: 'Middle Band', color: '#f1c40f', width: 1 }, { index: 1, name: 'Upper Band', color: '#2ecc71', width: 2 },
        { index: 2, name: 'Histogram', color: '#e74c3c', width: undefined }]],
    ['one line from the indicator\'s own colour and width', meta({ color: '#9b59b6', line_width: 2 }),
      [{ index: 0, name: 'Bands', color: '#9b59b6', width: 2 }]],
    ['a colour without a width', meta({ color: '#9b59b6', display_type: 'Dots' }), [{ index: 0, name: 'Bands', color: '#9b59b6', width: undefined }]],
    ['a description with neither', meta({}), []],
    ['no description', undefined, []],
  ])('%s', (_, m, want) => expect(lineOffers(m)).toEqual(want));

  it.each([['#F1C40F', '#f1c40f'], ['#abc', '#aabbcc'], ['#11223344', '#112233'], ['rgba(149, 165, 166, 0.1)', '#95a5a6'],
    ['rgb(255,0,16)', '#ff0010'], ['teal', '#000000'], [undefined, '#000000']])('%s is %s in the colour field', (c, hex) => expect(hexColor(c)).toBe(hex));

  it('kept settings: registered with its kept values and drawn with the trader\'s colour and width, a tail and a new run keeping them', async () => {
    const backend = new Fake();
    const drawn: IndicatorData[] = [];
    const active = { value: [] as ActiveIndicator[] };
    const set = new ChartIndicators(backend, { draw: (d) => drawn.push(d), remove: () => {} }, active);
    const entry = { name: 'Bands', path: 'builtin/bands.tbc', isBuiltin: true, metadata: meta({}, [param({ default_value: { Int: 20 } }),
      param({ name: 'std_dev', param_type: 'Double', default_value: { Double: 2 } }), param({ name: 'source', param_type: 'Enum', default_value: { String: '0' } })]) };
    await set.attach('EURUSD', '1m');
    // A parameter the indicator no longer has, and a value of another kind, are left at the defaults.
    await set.add(entry, { params: { period: 30, std_dev: '2.5', gone: 1, source: 2 }, lines: [{ color: '#ff0000', width: 3 }] });
    const id = active.value[0].id;
    expect((backend.of('dsl_register_indicator')[0].request as { parameters: unknown }).parameters).toEqual({ period: 30, std_dev: 2, source: 2 });
    expect(labelOf(entry.name, entry.metadata, active.value[0].params)).toBe('Bands (30, 2)');
    // The fake's result is drawn in its own palette; the trader's first line wins.
    const own = applyResult(undefined, { instanceId: id, indicatorName: 'SMA', series: [[1, 2]], timestamps: [60_000, 120_000] });
    expect(drawn[0].colors).toEqual(['#ff0000']);
    expect(drawn[0].widths).toEqual([3]);
    expect(own.colors[0]).not.toBe('#ff0000');
    set.onBatch({ symbol: 'EURUSD', timeframe: '1m', indicators: [{ instanceId: id, series: [[3]], timestamps: [180_000] }] });
    expect(drawn[1]).toMatchObject({ colors: ['#ff0000'], widths: [3] });
    // New lines from the settings: drawn anew with them; none given keeps the kept ones.
    await set.change(id, {}, [{ color: null, width: 2 }]);
    expect(drawn.at(-1)).toMatchObject({ colors: [own.colors[0]], widths: [2] });
    await set.change(id, { period: 40 });
    expect(drawn.at(-1)).toMatchObject({ widths: [2] });
    expect(active.value[0]).toMatchObject({ params: { period: 40 }, lines: [{ color: null, width: 2 }] });
  });
});

