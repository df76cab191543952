// The chart's indicators as the trader picks and sets them: the list to add
// one from, the settings dialog of each, and the ones kept from the last quit.
import { useEffect, useState } from 'preact/hooks';
import { effect } from '@preact/signals';
import { backend } from '../../commands';
import { readParam, type Available } from '../../stores/charts/indicators';
import { selectedSymbol } from '../../stores/layout/selection';
import { chartIndicators } from '../../stores/layout/restore';
import type { ParameterDefinition } from '../../generated/records';
import { activeIndicators, available, current, editing, indicatorNote, timeframes } from './chartState';

// The indicators left on the chart at the last quit are added again once,
// when the list of indicators is known; from then on the list kept in the
// interface state follows the chart's.
let indicatorsRestored = false;
effect(() => {
  const paths = activeIndicators.value.map((a) => a.path);
  if (indicatorsRestored) chartIndicators.value = paths;
});

async function restoreIndicators(): Promise<void> {
  if (indicatorsRestored || !current.indicators) return;
  indicatorsRestored = true;
  for (const path of chartIndicators.peek()) {
    const entry = available.value.find((x) => x.path === path);
    if (entry && current.indicators) await current.indicators.add(entry);
  }
  chartIndicators.value = activeIndicators.value.map((a) => a.path);
}

export function IndicatorPicker() {
  useEffect(() => {
    if (available.value.length === 0)
      void backend.invoke<Available[]>('dsl_list_available_indicators', {}).then((v) => {
        if (Array.isArray(v)) available.value = v;
        void restoreIndicators();
      }, () => {});
    else void restoreIndicators();
  }, []);
  // A fresh list after every pick: the engine remembers the last pick, and a
  // list only set back to its first entry would fire nothing when the same
  // indicator is picked again.
  const [picks, setPicks] = useState(0);
  if (available.value.length === 0) return null;
  return (
    <select key={picks} name="indicator" value="" disabled={!selectedSymbol.value} onChange={(e) => {
      const el = e.target as HTMLSelectElement;
      const entry = available.value.find((x) => x.path === el.value);
      setPicks((n) => n + 1);
      if (!entry || !current.indicators) return;
      indicatorNote.value = '';
      void current.indicators.add(entry).then((failure) => {
        if (failure) indicatorNote.value = `${entry.name} could not be drawn: ${failure}`;
      });
    }}>
      <option value="">Add indicator…</option>
      {available.value.map((a) => <option value={a.path}>{a.name}</option>)}
    </select>
  );
}

function Field({ p, value, onInput }: { p: ParameterDefinition; value: unknown; onInput: (v: string | boolean) => void }) {
  const name = `param-${p.name}`;
  if (p.param_type === 'Bool') return <input type="checkbox" name={name} checked={value === true} onChange={(e) => onInput((e.target as HTMLInputElement).checked)} />;
  const choices = p.param_type === 'Timeframe' ? timeframes : p.allowed_values ?? undefined;
  if (choices?.length || p.param_type === 'Enum') {
    // An enumeration's value is its member's number, shown by its label.
    const a = activeIndicators.value.find((x) => x.id === editing.value);
    const members = a?.meta?.enums.find((e) => e.name === p.enum_name)?.members.map((m) => [String(m.value), m.label || m.name]) ?? [];
    const list = choices?.length ? choices.map((c) => [c, c]) : members;
    return (
      <select name={name} value={String(value ?? '')} onChange={(e) => onInput((e.target as HTMLSelectElement).value)}>
        {list.map(([v, label]) => <option value={v}>{label}</option>)}
      </select>
    );
  }
  const type = p.param_type === 'Color' ? 'color' : p.param_type === 'Int' || p.param_type === 'Double' ? 'number' : 'text';
  return <input type={type} name={name} value={String(value ?? '')} step={p.param_type === 'Int' ? 1 : 'any'}
    min={p.min_value ?? undefined} max={p.max_value ?? undefined} onInput={(e) => onInput((e.target as HTMLInputElement).value)} />;
}

// The settings of one indicator, from its parameter list.
export function Settings({ id }: { id: string }) {
  const a = activeIndicators.value.find((x) => x.id === id);
  const [values, setValues] = useState<Record<string, string | boolean>>(() =>
    Object.fromEntries((a?.meta?.parameters ?? []).map((p) => [p.name, typeof a!.params[p.name] === 'boolean' ? (a!.params[p.name] as boolean) : String(a!.params[p.name] ?? '')])));
  const [errors, setErrors] = useState<Record<string, string>>({});
  useEffect(() => {
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && (editing.value = '');
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, []);
  if (!a) return null;
  const params = a.meta?.parameters ?? [];
  const apply = (e: Event) => {
    e.preventDefault();
    const next: Record<string, unknown> = {};
    const bad: Record<string, string> = {};
    for (const p of params) {
      const r = readParam(p, values[p.name] ?? '');
      if (r.ok) next[p.name] = r.value;
      else bad[p.name] = r.error;
    }
    setErrors(bad);
    if (Object.keys(bad).length) return;
    editing.value = '';
    void current.indicators?.change(id, next).then((failure) => {
      indicatorNote.value = failure ? `${a.name} could not be drawn: ${failure}` : '';
    });
  };
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && (editing.value = '')}>
      <form class="modal indicator-settings" data-dialog="indicator-settings" onSubmit={apply}>
        <h3>{a.name}</h3>
        {params.length === 0 && <p class="muted">This indicator has no settings.</p>}
        {params.map((p) => (
          <label class="field">
            <span>{p.label || p.name}</span>
            <Field p={p} value={values[p.name]} onInput={(v) => setValues({ ...values, [p.name]: v })} />
            {errors[p.name] && <span class="error" data-error={p.name}>{errors[p.name]}</span>}
          </label>
        ))}
        <div class="row">
          <button type="submit" name="apply">Apply</button>
          <button type="button" name="cancel" onClick={() => (editing.value = '')}>Cancel</button>
        </div>
      </form>
    </div>
  );
}
