// Indicator results as the chart draws them: a full run's values and plot
// settings, later runs' tails merged in, and the points of each plot lined
// up with the chart's bars.
import type { Bar } from './chart';
import type { ChartIndicatorLine, ChartIndicatorSetting, IndicatorMetadata, ParameterDefinition } from '../../generated/records';
import { logNames } from '../notices/notify';
import { plainValue } from '../editor/workspace';

export type PlotKind = 'line' | 'histogram' | 'dots';
export interface Level { price: number; color: string }
export interface Fill { a: number; b: number; color: string }
export type Scale = { min: number; max: number } | 'zero' | undefined;

export interface IndicatorData {
  id: string;
  name: string;
  times: number[]; // ms, ascending
  series: (number | null)[][]; // each as long as `times`
  names: string[];
  colors: string[];
  widths: number[];
  kinds: PlotKind[];
  levels: Level[];
  fills: Fill[];
  ownPane: boolean;
  scale: Scale;
}

const palette = ['#4fc1ff', '#d7ba7d', '#c586c0', '#4ec9b0', '#ce9178', '#9cdcfe'];

function kindOf(t: unknown): PlotKind {
  const s = String(t ?? '').toLowerCase();
  if (s === 'histogram' || s === 'columns' || s === 'bars') return 'histogram';
  if (s === 'dots' || s === 'arrows' || s === 'points') return 'dots';
  return 'line';
}

function indexOf(times: number[], t: number): number {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Values line up with the timestamps from the end: warm-up values may be
// missing in front; a value that is not a number is a gap.
function aligned(values: unknown[], length: number): (number | null)[] {
  const out: (number | null)[] = new Array(length).fill(null);
  const offset = length - values.length;
  for (let j = Math.max(0, -offset); j < values.length; j++) {
    const v = values[j];
    out[j + offset] = typeof v === 'number' && Number.isFinite(v) ? v : null;
  }
  return out;
}

// A later run's result holds only the values from its first time on.
export function isDelta(result: Record<string, unknown>): boolean {
  return !('seriesNames' in result || 'displayType' in result || 'indicatorName' in result || 'chartConfig' in result);
}

function levelsOf(raw: unknown, fallback: string): Level[] {
  if (!Array.isArray(raw)) return [];
  const out: Level[] = [];
  for (const l of raw) {
    const o = (typeof l === 'object' && l !== null ? l : {}) as Record<string, unknown>;
    const price = typeof l === 'number' ? l : Number(o.price ?? o.value);
    if (Number.isFinite(price)) out.push({ price, color: typeof o.color === 'string' ? o.color : fallback });
  }
  return out;
}

function scaleOf(raw: unknown): Scale {
  if (raw === 'AutoIncludeZero') return 'zero';
  const f = (raw as { Fixed?: { min?: number; max?: number } } | null)?.Fixed;
  if (f && Number.isFinite(f.min) && Number.isFinite(f.max)) return { min: f.min!, max: f.max! };
  return undefined;
}

// A result of `execute_indicator_with_params` or of an `indicator-batch`
// applied to what is drawn: a full result replaces it, a tail is merged.
export function applyResult(prev: IndicatorData | undefined, result: Record<string, unknown>, name = ''): IndicatorData {
  const raw = Array.isArray(result.series) ? (result.series as unknown[][]) : [];
  const times = (Array.isArray(result.timestamps) ? (result.timestamps as number[]) : []).map(Number);
  if (prev && isDelta(result)) {
    if (times.length === 0) return prev;
    // The tail replaces the values from its first time on, in the arrays
    // held: a tail comes with every forming candle, and copying a long
    // history's values for each would cost the page its frames.
    const k = indexOf(prev.times, times[0]);
    const held = prev.times.length;
    const series = raw.map((values, i) => {
      const out = prev.series[i] ?? new Array<number | null>(held).fill(null);
      out.length = k;
      for (const v of aligned(Array.isArray(values) ? values : [], times.length)) out.push(v);
      return out;
    });
    prev.times.length = k;
    for (const t of times) prev.times.push(t);
    return { ...prev, series };
  }
  const n = raw.length;
  const colors = (result.seriesColors as string[] | undefined) ?? [];
  const widths = (result.seriesWidths as number[] | undefined) ?? [];
  const kinds = (result.seriesDisplayTypes as string[] | undefined) ?? [];
  const names = (result.seriesNames as string[] | undefined) ?? [];
  const label = String(result.indicatorName ?? name ?? result.instanceId ?? 'Indicator');
  const fills = (Array.isArray(result.fills) ? result.fills : []).flatMap((f) => {
    const o = f as Record<string, unknown>;
    const a = Number(o.seriesA);
    const b = Number(o.seriesB);
    if (!Number.isInteger(a) || !Number.isInteger(b) || a >= n || b >= n) return [];
    return [{ a, b, color: String(o.color ?? o.colorUp ?? colors[a] ?? palette[0]) }];
  });
  return {
    id: String(result.instanceId ?? ''),
    name: name || label,
    times,
    series: raw.map((values) => aligned(Array.isArray(values) ? values : [], times.length)),
    names: Array.from({ length: n }, (_, i) => names[i] ?? (n > 1 ? `${label} ${i + 1}` : label)),
    colors: Array.from({ length: n }, (_, i) => colors[i] || (i === 0 && typeof result.color === 'string' ? result.color : palette[i % palette.length])),
    widths: Array.from({ length: n }, (_, i) => Math.min(4, Math.max(1, Math.round(widths[i] || Number(result.lineWidth) || 1)))),
    kinds: Array.from({ length: n }, (_, i) => kindOf(kinds[i] ?? (n === 1 ? result.displayType : 'line'))),
    levels: levelsOf(result.levels, '#8a8a8a'),
    fills,
    ownPane: result.separateWindow === true,
    scale: scaleOf(result.scaleBehavior),
  };
}

export interface Point { time: Bar['time']; value?: number }

// One plot's points, one per bar of the chart: a bar without a value is a
// gap, and values outside the bars are not drawn.
export function pointsOf(data: IndicatorData, index: number, bars: Bar[]): Point[] {
  const values = data.series[index] ?? [];
  const out: Point[] = new Array(bars.length);
  // The chart hands a window of its bars: the values before it are skipped unread.
  let j = bars.length ? indexOf(data.times, bars[0].time * 1000) : 0;
  for (let i = 0; i < bars.length; i++) {
    const t = bars[i].time * 1000;
    while (j < data.times.length && data.times[j] < t) j++;
    const v = j < data.times.length && data.times[j] === t ? values[j] : null;
    out[i] = v === null || v === undefined ? { time: bars[i].time } : { time: bars[i].time, value: v };
  }
  return out;
}

// The value of each plot at a bar's time (ms), for the read-out.
export function valuesAt(data: IndicatorData, time: number): (number | null)[] {
  const j = indexOf(data.times, time);
  if (j >= data.times.length || data.times[j] !== time) return data.series.map(() => null);
  return data.series.map((s) => s[j]);
}

// ---- parameters ----

export type ParamValues = Record<string, unknown>;

export function defaults(meta: IndicatorMetadata | undefined): ParamValues {
  const out: ParamValues = {};
  for (const p of meta?.parameters ?? []) out[p.name] = optionValue(p, plainValue(p.default_value));
  return out;
}

// An enumeration's member goes to the indicator as its number: its default
// and the settings' list hold the number as text, and a text is read as a
// name of the option, not as its number.
function optionValue(p: ParameterDefinition, v: unknown): unknown {
  return p.param_type === 'Enum' && typeof v === 'string' && /^-?\d+$/.test(v.trim()) ? Number(v) : v;
}

// A value typed into the settings dialog as its parameter takes it, or the
// reason it cannot be taken.
export function readParam(p: ParameterDefinition, text: string | boolean): { ok: true; value: unknown } | { ok: false; error: string } {
  const label = p.label || p.name;
  switch (p.param_type) {
    case 'Bool':
      return { ok: true, value: text === true || text === 'true' };
    case 'Int':
    case 'Double': {
      const s = String(text).trim();
      const v = Number(s);
      if (s === '' || !Number.isFinite(v)) return { ok: false, error: `${label} must be a number` };
      if (p.param_type === 'Int' && !Number.isInteger(v)) return { ok: false, error: `${label} must be a whole number` };
      if (p.min_value !== null && v < p.min_value) return { ok: false, error: `${label} must be at least ${p.min_value}` };
      if (p.max_value !== null && v > p.max_value) return { ok: false, error: `${label} must be at most ${p.max_value}` };
      return { ok: true, value: v };
    }
    default: {
      const s = String(text);
      if (p.max_length !== null && s.length > p.max_length) return { ok: false, error: `${label} is longer than ${p.max_length} characters` };
      return { ok: true, value: optionValue(p, s) };
    }
  }
}

// The label of an indicator on the chart: its name and its parameter values.
export function labelOf(name: string, meta: IndicatorMetadata | undefined, values: ParamValues): string {
  const shown = (meta?.parameters ?? []).filter((p) => p.param_type === 'Int' || p.param_type === 'Double')
    .map((p) => values[p.name]).filter((v) => v !== undefined);
  return shown.length ? `${name} (${shown.join(', ')})` : name;
}

// ---- the style of its lines ----

// A line the indicator's plot description offers to restyle: its plot, its
// name, and the colour and width it is drawn with unless the trader says
// otherwise (a part the description lacks is not offered).
export interface LineOffer { index: number; name: string; color?: string; width?: number }

export function lineOffers(meta: IndicatorMetadata | undefined): LineOffer[] {
  const d = meta?.display_settings;
  if (!d) return [];
  const width = (kind: string, w: number | null | undefined) => (kind === 'Line' && typeof w === 'number' && w > 0 ? clampWidth(w) : undefined);
  if (d.buffers?.length)
    return d.buffers.filter((b) => b.visible).map((b) => ({ index: b.index, name: b.name || `Line ${b.index + 1}`,
      color: b.color || undefined, width: width(b.buffer_type, b.width) }));
  const one: LineOffer = { index: 0, name: meta.name, color: d.color ?? undefined, width: width(d.display_type, d.line_width) };
  return one.color !== undefined || one.width !== undefined ? [one] : [];
}

export const clampWidth = (w: number) => Math.min(4, Math.max(1, Math.round(w)));

// A colour as the colour field holds it (#rrggbb): from #rgb, #rrggbb(aa)
// or rgb()/rgba(); black when it is none of them.
export function hexColor(c: string | undefined): string {
  const s = (c ?? '').trim().toLowerCase();
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(s);
  if (m) return `#${m[1]}${m[1]}${m[2]}${m[2]}${m[3]}${m[3]}`;
  m = /^#([0-9a-f]{6})(?:[0-9a-f]{2})?$/.exec(s);
  if (m) return `#${m[1]}`;
  m = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/.exec(s);
  if (m) return `#${m.slice(1, 4).map((v) => Math.min(255, Number(v)).toString(16).padStart(2, '0')).join('')}`;
  return '#000000';
}

// The trader's colours and widths over those the indicator draws with.
export function styled(data: IndicatorData, lines: ChartIndicatorLine[] | undefined): IndicatorData {
  if (!lines?.some((l) => l && (l.color || l.width))) return data;
  const colors = data.colors.map((c, i) => lines[i]?.color || c);
  const widths = data.widths.map((w, i) => (lines[i]?.width ? clampWidth(lines[i].width!) : w));
  return { ...data, colors, widths };
}

// ---- the indicators of a chart ----

// One entry of `dsl_list_available_indicators`: built-ins carry their metadata.
export interface Available { name: string; path: string; isBuiltin?: boolean; metadata?: IndicatorMetadata }

// An indicator the trader put on the chart; it stays through symbol and
// timeframe switches.
// `lines`: the trader's colour and width of each plot, by its index; an
// absent part is the indicator's own.
export interface ActiveIndicator { id: string; path: string; name: string; meta?: IndicatorMetadata; params: ParamValues;
  lines?: ChartIndicatorLine[] }

// The parameter values kept for an indicator that its parameters still
// take: a parameter it no longer has, or a value of another kind than its
// default, is left at the default.
export function keptParams(meta: IndicatorMetadata | undefined, kept: Record<string, unknown> | undefined): ParamValues {
  const out = defaults(meta);
  for (const [name, v] of Object.entries(kept ?? {}))
    if (name in out && v !== null && typeof v === typeof out[name]) out[name] = v;
  return out;
}

export interface IndicatorBackend {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

// Where results go: the drawn chart. `from` (ms) is the first time that
// changed when only a tail did.
export interface IndicatorView {
  draw(data: IndicatorData, from?: number): void;
  remove(id: string): void;
}

let made = 0;
const stamp = Date.now().toString(36);

export class ChartIndicators {
  readonly data = new Map<string, IndicatorData>();
  private symbol = '';
  private timeframe = '';
  private registered = new Set<string>();
  // The last registration command sent. The back end may run commands that
  // overlap in any order, and a removal run after the registration that
  // followed it would leave the indicator without updates: each waits for
  // the one before it.
  private sent: Promise<unknown> = Promise.resolve();

  constructor(private backend: IndicatorBackend, private view: IndicatorView,
    readonly active: { value: ActiveIndicator[] }) {}

  private inOrder(cmd: string, args: Record<string, unknown>, before?: () => void): Promise<unknown> {
    const next = this.sent.then(() => {
      before?.();
      return this.backend.invoke(cmd, args);
    });
    this.sent = next.catch(() => {});
    return next;
  }

  // Counted as registered from the moment it is sent: a switch that comes
  // before the answer unregisters it too.
  private async register(a: ActiveIndicator, symbol: string, timeframe: string): Promise<boolean> {
    this.registered.add(a.id);
    try {
      // Its lines in the log from now on carry the label it has on the chart.
      await this.inOrder('dsl_register_indicator', { symbol, timeframe,
        request: { tbcPath: a.path, instanceId: a.id, parameters: a.params } }, () => logNames.set(a.id, labelOf(a.name, a.meta, a.params)));
    } catch {
      if (symbol === this.symbol && timeframe === this.timeframe) this.registered.delete(a.id);
      return false;
    }
    return true;
  }

  private unregister(id: string, symbol: string, timeframe: string): void {
    this.registered.delete(id);
    void this.inOrder('dsl_unregister_indicator', { symbol, timeframe, instanceId: id }).catch(() => {});
  }

  // A full run over every candle of the chart.
  private async runFull(a: ActiveIndicator): Promise<string | undefined> {
    const symbol = this.symbol;
    const timeframe = this.timeframe;
    let r: unknown;
    try {
      r = await this.backend.invoke('execute_indicator_with_params', { tbcPath: a.path, instanceId: a.id,
        userParameters: a.params, symbol, timeframe });
    } catch (e) {
      return String(e);
    }
    if (symbol !== this.symbol || timeframe !== this.timeframe || !this.active.value.some((x) => x.id === a.id)) return;
    if (r && typeof r === 'object') this.take(a, r as Record<string, unknown>);
  }

  private take(a: ActiveIndicator, result: Record<string, unknown>): void {
    const prev = this.data.get(a.id);
    // A tail that comes before the full run it continues is not drawn: the run follows.
    if (prev === undefined && isDelta(result)) return;
    const delta = prev !== undefined && isDelta(result);
    const next = delta ? applyResult(prev, result) : styled(applyResult(prev, result, labelOf(a.name, a.meta, a.params)), a.lines);
    this.data.set(a.id, next);
    const times = result.timestamps as number[] | undefined;
    this.view.draw(next, delta && times?.length ? Number(times[0]) : undefined);
  }

  // The chart now shows `symbol` at `timeframe`: every indicator moves with it.
  async attach(symbol: string, timeframe: string): Promise<void> {
    if (symbol === this.symbol && timeframe === this.timeframe) return;
    for (const id of [...this.registered]) this.unregister(id, this.symbol, this.timeframe);
    for (const id of this.data.keys()) this.view.remove(id);
    this.data.clear();
    this.symbol = symbol;
    this.timeframe = timeframe;
    if (!symbol) return;
    await Promise.all(this.active.value.map(async (a) => {
      if (await this.register(a, symbol, timeframe)) await this.runFull(a);
    }));
  }

  detach(): void {
    for (const id of [...this.registered]) this.unregister(id, this.symbol, this.timeframe);
    this.data.clear();
    this.symbol = '';
    this.timeframe = '';
  }

  // Puts an indicator on the chart with its default parameters, or those
  // and the lines kept for it. Failure: its text.
  async add(entry: Available, kept?: Pick<ChartIndicatorSetting, 'params' | 'lines'>): Promise<string | undefined> {
    let meta = entry.metadata;
    if (!meta) {
      try {
        meta = (await this.backend.invoke('extract_indicator_metadata', { tbcPath: entry.path })) as IndicatorMetadata;
      } catch (e) {
        return String(e);
      }
    }
    const a: ActiveIndicator = { id: `ind-${stamp}-${++made}`, path: entry.path, name: entry.name, meta, params: keptParams(meta, kept?.params),
      lines: kept?.lines ?? [] };
    this.active.value = [...this.active.value, a];
    if (this.symbol && (await this.register(a, this.symbol, this.timeframe))) return this.runFull(a);
  }

  // New parameter values (and lines, when given): registered again and drawn anew.
  async change(id: string, params: ParamValues, lines?: ChartIndicatorLine[]): Promise<string | undefined> {
    const a = this.active.value.find((x) => x.id === id);
    if (!a) return;
    const next = { ...a, params: { ...a.params, ...params }, lines: lines ?? a.lines };
    this.active.value = this.active.value.map((x) => (x.id === id ? next : x));
    if (!this.symbol) return;
    if (this.registered.has(id)) this.unregister(id, this.symbol, this.timeframe);
    this.data.delete(id);
    this.view.remove(id);
    if (await this.register(next, this.symbol, this.timeframe)) return this.runFull(next);
  }

  remove(id: string): void {
    this.active.value = this.active.value.filter((x) => x.id !== id);
    if (this.registered.has(id)) this.unregister(id, this.symbol, this.timeframe);
    this.data.delete(id);
    this.view.remove(id);
  }

  // `indicator-batch`: the results of the shown symbol and timeframe only.
  onBatch(payload: unknown): void {
    const d = payload as { symbol?: string; timeframe?: string; indicators?: Record<string, unknown>[] } | null;
    if (!d || d.symbol !== this.symbol || d.timeframe !== this.timeframe || !Array.isArray(d.indicators)) return;
    for (const result of d.indicators) {
      const a = this.active.value.find((x) => x.id === String(result?.instanceId ?? ''));
      if (a) this.take(a, result);
    }
  }
}
