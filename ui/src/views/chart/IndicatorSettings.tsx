// The chart's indicators as the trader picks and sets them: the list to add
// one from, the settings dialog of each, and the ones kept from the last quit.
import { useEffect, useState } from 'preact/hooks';
import { effect } from '@preact/signals';
import { backend } from '../../commands';
import { clampWidth, hexColor, lineOffers, readParam, type ActiveIndicator, type Available } from '../../stores/charts/indicators';
import { selectedSymbol } from '../../stores/layout/selection';
import { chartIndicators } from '../../stores/layout/restore';
import type { ChartIndicatorLine, ChartIndicatorSetting, ParameterDefinition } from '../../generated/records';
import { activeIndicators, available, current, editing, indicatorNote, timeframes } from './chartState';

// The indicators left on the chart at the last quit are added again once,
// with their settings, when the list of indicators is known; from then on
// the list kept in the interface state follows the chart's.
let indicatorsRestored = false;
const keptOf = (a: ActiveIndicator): ChartIndicatorSetting => ({ path: a.path, params: { ...a.params }, lines: a.lines ?? [] });
effect(() => {
  const kept = activeIndicators.value.map(keptOf);
  if (indicatorsRestored) chartIndicators.value = kept;
});

async function restoreIndicators(): Promise<void> {
  if (indicatorsRestored || !current.indicators) return;
  indicatorsRestored = true;
  for (const kept of chartIndicators.peek()) {
    const entry = available.value.find((x) => x.path === kept.path);
    if (entry && current.indicators) await current.indicators.add(entry, kept);
  }
  chartIndicators.value = activeIndicators.value.map(keptOf);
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
  // Each offered line's colour and width as shown: the trader's, else the indicator's own.
  const offers = lineOffers(a?.meta);
  const [lines, setLines] = useState<Record<number, { color: string; width: string }>>(() => Object.fromEntries(offers.map((o) => {
    const kept = a?.lines?.[o.index];
    return [o.index, { color: hexColor(kept?.color ?? o.color), width: String(kept?.width ?? o.width ?? '') }];
  })));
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
    // A line left as the indicator draws it keeps following the indicator.
    const style: ChartIndicatorLine[] = [];
    for (const o of offers) {
      const shown = lines[o.index];
      const line: ChartIndicatorLine = { color: null, width: null };
      if (o.color !== undefined && shown.color !== hexColor(o.color)) line.color = shown.color;
      if (o.width !== undefined) {
        const w = Number(shown.width);
        if (!Number.isInteger(w) || w < 1 || w > 4) bad[`line-${o.index}-width`] = `${o.name}: the width is a whole number from 1 to 4`;
        else if (w !== o.width) line.width = clampWidth(w);
      }
      while (style.length < o.index) style.push({ color: null, width: null });
      style[o.index] = line;
    }
    setErrors(bad);
    if (Object.keys(bad).length) return;
    editing.value = '';
    void current.indicators?.change(id, next, style.some((l) => l.color || l.width) ? style : []).then((failure) => {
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
        {offers.length > 0 && <h4>Lines</h4>}
        {offers.map((o) => {
          const shown = lines[o.index];
          const set = (part: Partial<typeof shown>) => setLines((l) => ({ ...l, [o.index]: { ...l[o.index], ...part } }));
          const wErr = errors[`line-${o.index}-width`];
          return (
            <div class="field line-style" data-line={String(o.index)}>
              <span>{o.name}</span>
              {o.color !== undefined && <input type="color" name={`line-${o.index}-color`} title={`Colour of ${o.name}`} aria-label={`Colour of ${o.name}`}
                value={shown.color} onInput={(e) => set({ color: (e.target as HTMLInputElement).value })} />}
              {o.width !== undefined && <input type="number" name={`line-${o.index}-width`} title={`Width of ${o.name} in pixels`}
                aria-label={`Width of ${o.name} in pixels`} min={1} max={4} step={1} value={shown.width}
                onInput={(e) => set({ width: (e.target as HTMLInputElement).value })} />}
              {wErr && <span class="error" data-error={`line-${o.index}-width`}>{wErr}</span>}
            </div>
          );
        })}
        <div class="row">
          <button type="submit" name="apply">Apply</button>
          <button type="button" name="cancel" onClick={() => (editing.value = '')}>Cancel</button>
        </div>
      </form>
    </div>
  );
}
