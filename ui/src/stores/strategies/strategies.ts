// Strategy instances the trader started from this window, their parameter
// forms and their log lines.
import { effect, signal } from '@preact/signals';
import type { EnumDefinition, EnumMember, ParameterDefinition, StrategyMetadata } from '../../generated/records';
import { plainValue } from '../editor/workspace';
import { backend, type Backend } from '../../commands';

export type ParamKind = 'int' | 'double' | 'bool' | 'choice' | 'color' | 'timeframe' | 'text';

export const timeframes = ['1m', '5m', '15m', '30m', '1h', '4h', '1d'];

export function paramKind(p: ParameterDefinition): ParamKind {
  if (p.allowed_values && p.allowed_values.length) return 'choice';
  switch (p.param_type) {
    case 'Int': return 'int';
    case 'Double': return 'double';
    case 'Bool': return 'bool';
    case 'Enum': return 'choice';
    case 'Color': return 'color';
    case 'Timeframe': return 'timeframe';
    case 'String': return 'text';
    default: break;
  }
  const d = plainValue(p.default_value);
  return typeof d === 'boolean' ? 'bool' : typeof d === 'number' ? 'double' : 'text';
}

// A value typed into a parameter's field: the value the module takes, or
// what is wrong with it in words.
export function parseParam(p: ParameterDefinition, raw: string, enums: EnumDefinition[] = []): { value: unknown } | { error: string } {
  const kind = paramKind(p);
  const label = p.label || p.name;
  if (kind === 'bool') return { value: raw === 'true' };
  // A member goes to the run as its number.
  const member = membersOf(p, enums).find((m) => String(m.value) === raw);
  if (member) return { value: member.value };
  if (kind === 'int' || kind === 'double') {
    const t = raw.trim();
    const n = Number(t);
    if (!t || !Number.isFinite(n)) return { error: `${label} must be a number` };
    if (kind === 'int' && !Number.isInteger(n)) return { error: `${label} must be a whole number` };
    if (p.min_value !== null && p.min_value !== undefined && n < p.min_value) return { error: `${label} must be at least ${p.min_value}` };
    if (p.max_value !== null && p.max_value !== undefined && n > p.max_value) return { error: `${label} must be at most ${p.max_value}` };
    return { value: n };
  }
  if (kind === 'choice' && p.allowed_values?.length && !p.allowed_values.includes(raw)) return { error: `${label} must be one of ${p.allowed_values.join(', ')}` };
  if (p.max_length !== null && p.max_length !== undefined && raw.length > p.max_length) return { error: `${label} may hold at most ${p.max_length} characters` };
  return { value: raw };
}

export function defaultText(p: ParameterDefinition): string {
  const d = plainValue(p.default_value);
  return d === undefined || d === null ? '' : String(d);
}

// A compiled strategy's metadata marks a parameter as an enumeration but
// does not list its members: they are read from the declarations in its
// source, each member worth its literal number (0 without one), as the
// compiler counts them.
function withoutComments(source: string): string {
  return source.replace(/\/\*[\s\S]*?\*\//g, ' ').replace(/\/\/[^\n]*/g, ' ');
}

export function declaredEnums(source: string): EnumDefinition[] {
  const out: EnumDefinition[] = [];
  for (const [, name, body] of withoutComments(source).matchAll(/\benum\s+([A-Za-z_]\w*)\s*\{([^}]*)\}/g)) {
    const members: EnumMember[] = [];
    for (const part of body.split(/[,\n]/)) {
      const m = /^\s*([A-Za-z_]\w*)\s*(?:=\s*(\S.*?))?\s*$/.exec(part);
      if (!m) continue;
      const n = m[2] !== undefined && /^\d+(\.\d*)?$/.test(m[2]) ? Math.trunc(Number(m[2])) : 0;
      members.push({ name: m[1], value: Math.min(n, 2147483647), label: null });
    }
    out.push({ name, members });
  }
  return out;
}

// The parameters with the enumeration each is declared with in the source,
// where the metadata does not name it.
export function namedEnums(params: ParameterDefinition[], source: string): ParameterDefinition[] {
  const declared = new Map<string, string>();
  for (const [, body] of withoutComments(source).matchAll(/\bparameters\s*\{([^}]*)\}/g))
    for (const [, type, name] of body.matchAll(/\b([A-Za-z_]\w*)\s+([A-Za-z_]\w*)\s*[=;]/g)) declared.set(name, type);
  return params.map((p) => (p.param_type === 'Enum' && !p.enum_name && declared.has(p.name) ? { ...p, enum_name: declared.get(p.name)! } : p));
}

export function membersOf(p: ParameterDefinition, enums: EnumDefinition[]): EnumMember[] {
  if (p.param_type !== 'Enum' || !p.enum_name) return [];
  return enums.find((e) => e.name === p.enum_name)?.members ?? [];
}

// The source of the strategy compiled to `tbcPath` (a workspace path); ''
// when it cannot be read (not a failure worth a log line: the form then
// shows numbers).
export async function strategySource(tbcPath: string, b: Backend = backend): Promise<string> {
  try {
    const source = await b.invoke<unknown>('fs_read_file', { relativePath: tbcPath.replace(/\.tbc$/, '.zv') });
    return typeof source === 'string' ? source : '';
  } catch {
    return '';
  }
}

// A compiled strategy's parameter form: its metadata, its parameters with
// their enumerations named, and the members of those read from its source.
export interface StrategyForm { meta: StrategyMetadata; params: ParameterDefinition[]; enums: EnumDefinition[] }
type Ask = <T>(cmd: string, args: Record<string, unknown>) => Promise<{ ok: true; value: T } | { ok: false; error: string }>;
export async function readStrategyForm(path: string, ask: Ask, source: (tbcPath: string) => Promise<string> = strategySource):
  Promise<{ ok: true; value: StrategyForm } | { ok: false; error: string }> {
  const abs = await ask<string>('fs_get_absolute_path', { relativePath: path });
  const r = abs.ok ? await ask<StrategyMetadata>('extract_strategy_metadata', { tbcPath: abs.value }) : abs;
  if (!r.ok) return { ok: false, error: `Cannot read ${path}: ${r.error}` };
  const raw = r.value.parameters ?? [];
  const text = raw.some((p) => p.param_type === 'Enum') ? await source(path) : '';
  const params = namedEnums(raw, text);
  return { ok: true, value: { meta: { ...r.value, parameters: params }, params, enums: declaredEnums(text) } };
}

// The typed parameter fields: each parameter's default, then what was typed
// for the parameters the strategy still has.
export function paramTexts(params: ParameterDefinition[], typed: Record<string, string> = {}): Record<string, string> {
  return Object.fromEntries(params.map((p) => [p.name, typeof typed[p.name] === 'string' ? typed[p.name] : defaultText(p)]));
}

// The parameters checked: the values the run takes, each one's value as
// the trader reads it, and what is wrong with each field in words.
export interface CheckedParams { values: Record<string, unknown>; shown: Record<string, string>; errors: Record<string, string> }
export function checkParams(params: ParameterDefinition[], texts: Record<string, string>, enums: EnumDefinition[]): CheckedParams {
  const out: CheckedParams = { values: {}, shown: {}, errors: {} };
  for (const p of params) {
    const r = parseParam(p, texts[p.name] ?? '', enums);
    if ('error' in r) out.errors[p.name] = r.error;
    else {
      out.values[p.name] = r.value;
      out.shown[p.name] = valueText(p, r.value, enums);
    }
  }
  return out;
}

// A parameter's value as the trader reads it: an enumeration's member by name.
export function valueText(p: ParameterDefinition | undefined, value: unknown, enums: EnumDefinition[]): string {
  const member = p ? membersOf(p, enums).find((m) => String(m.value) === String(value)) : undefined;
  return member ? member.name : String(value);
}

export type RunState = 'running' | 'stopped' | 'starting';
export interface Instance {
  id: string;
  name: string;
  path: string;
  tbcPath: string;
  symbol: string;
  timeframe: string;
  parameters: Record<string, unknown>;
  // Each parameter's value as shown (an enumeration's member by name).
  shown?: Record<string, string>;
  state: RunState;
  startedAt: number;
}

export interface StrategyLine { time: number; text: string; level: string }

// The strategies run in the back end: a page started again in the same
// window (its process ended) finds the list where the last one left it, in
// the window's session storage, which outlives the page's process.
const keptInstancesKey = 'zz.strategies.instances';
function keptInstances(): Instance[] {
  try {
    const v: unknown = JSON.parse(globalThis.sessionStorage?.getItem(keptInstancesKey) ?? '[]');
    return Array.isArray(v) ? (v as Instance[]) : [];
  } catch {
    return [];
  }
}
export const instances = signal<Instance[]>(keptInstances());
effect(() => {
  const list = JSON.stringify(instances.value);
  try {
    globalThis.sessionStorage?.setItem(keptInstancesKey, list);
  } catch {
    // No session storage (a test's page): the list lives with the page.
  }
});
export const strategyLines = signal<Map<string, StrategyLine[]>>(new Map());

// A strategy's id for the engine: its file's name and a number; the engine
// shows the part after the last "__".
export function instanceId(path: string, taken: string[]): string {
  const stem = (path.split('/').pop() ?? 'strategy').replace(/\.tbc$/, '').replace(/[^A-Za-z0-9]+/g, '_') || 'strategy';
  for (let n = 1; ; n++) {
    const id = `chart_1__${stem}_${n}`;
    if (!taken.includes(id)) return id;
  }
}

export function upsert(list: Instance[], one: Instance): Instance[] {
  return list.some((i) => i.id === one.id) ? list.map((i) => (i.id === one.id ? one : i)) : [...list, one];
}

export function setState(list: Instance[], id: string, state: RunState): Instance[] {
  return list.map((i) => (i.id === id ? { ...i, state } : i));
}

// Output of a strategy, kept by instance for its row (the last 200 lines).
export function addStrategyLine(payload: unknown, now = Date.now()): void {
  const o = payload as { instance_id?: unknown; msg?: unknown; message?: unknown; lvl?: unknown; level?: unknown } | null;
  const id = o && typeof o === 'object' ? String(o.instance_id ?? '') : '';
  if (!id) return;
  const text = String(o!.msg ?? o!.message ?? '');
  const next = new Map(strategyLines.value);
  const lines = next.get(id) ?? [];
  next.set(id, [...(lines.length >= 200 ? lines.slice(-199) : lines), { time: now, text, level: String(o!.lvl ?? o!.level ?? 'info').toLowerCase() }]);
  strategyLines.value = next;
}
