// A strategy parameter's field, as its kind asks: a yes/no, a list of an
// enumeration's members by name or of the allowed values, a timeframe, a
// colour, or a typed value; what is wrong with it beside it.
import type { EnumDefinition, ParameterDefinition } from '../../generated/records';
import { membersOf, paramKind, timeframes } from '../../stores/strategies/strategies';

export function ParamField({ p, enums, value, error, set, prefix = 'param-' }: {
  p: ParameterDefinition; enums: EnumDefinition[]; value: string; error?: string; set: (v: string) => void; prefix?: string;
}) {
  const kind = paramKind(p);
  const members = membersOf(p, enums);
  const name = `${prefix}${p.name}`;
  const onInput = (e: Event) => set((e.target as HTMLInputElement).value);
  const field = kind === 'bool'
    ? <select name={name} value={value} onChange={onInput}><option value="true">yes</option><option value="false">no</option></select>
    : members.length
      ? <select name={name} value={value} onChange={onInput}>
        {members.some((m) => String(m.value) === value) ? null : <option value={value}>{value}</option>}
        {members.map((m) => <option value={String(m.value)}>{m.name}</option>)}</select>
    : kind === 'choice'
      ? <select name={name} value={value} onChange={onInput}>{(p.allowed_values ?? [value]).map((a) => <option value={a}>{a}</option>)}</select>
      : kind === 'timeframe'
        ? <select name={name} value={value} onChange={onInput}>{[...new Set([value, ...timeframes])].map((t) => <option value={t}>{t}</option>)}</select>
        : kind === 'color'
          ? <input name={name} type="color" value={value} onInput={onInput} />
          : <input name={name} value={value} inputMode={kind === 'text' ? 'text' : 'decimal'} onInput={onInput} />;
  return (
    <label>{p.label || p.name}{kind === 'int' ? ' (whole number)' : ''}
      {field}
      {error && <span class="error" data-field={`${prefix}error-${p.name}`}>{error}</span>}
    </label>
  );
}
