// Strategies: parameters from the compiled module, registration on the
// chart's symbol and timeframe, and the running list.
import { signal, useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { backend } from '../bridge';
import { run } from '../app';
import { flatten, plainValue, rescan, tree } from '../workspace';
import { selectedSymbol, selectedTimeframe } from '../selection';
import type { ParameterDefinition, StrategyMetadata } from '../generated/records';

type Param = ParameterDefinition;
interface Running { id: string; symbol: string; timeframe: string; path: string }
export const running = signal<Running[]>([]);
let seq = 1;

export function Strategies() {
  const chosen = useSignal('');
  const meta = useSignal<StrategyMetadata | null>(null);
  const values = useSignal<Record<string, unknown>>({});
  useEffect(() => {
    void rescan();
    let stop: (() => void) | undefined;
    void backend.listen('strategy_purged', (id) => (running.value = running.value.filter((r) => r.id !== id))).then((u) => (stop = u));
    return () => stop?.();
  }, []);
  const modules = flatten(tree.value).filter((f) => f.path.endsWith('.tbc'));

  const pick = async (path: string) => {
    chosen.value = path;
    meta.value = null;
    const abs = await run<string>('fs_get_absolute_path', { relativePath: path });
    if (!abs.ok) return;
    const r = await run<StrategyMetadata>('extract_strategy_metadata', { tbcPath: abs.value });
    if (!r.ok) return;
    meta.value = r.value;
    const v: Record<string, unknown> = {};
    for (const p of r.value.parameters ?? []) v[p.name] = plainValue(p.default_value);
    values.value = v;
  };
  const register = async () => {
    const symbol = selectedSymbol.value;
    const timeframe = selectedTimeframe.value;
    const abs = await run<string>('fs_get_absolute_path', { relativePath: chosen.value });
    if (!abs.ok) return;
    const id = `chart_1__${chosen.value.split('/').pop()!.replace(/\.tbc$/, '')}_${seq++}`;
    const r = await run('dsl_register_strategy', { symbol, timeframe, request: { tbcPath: abs.value, instanceId: id, parameters: values.value } });
    if (r.ok) running.value = [...running.value, { id, symbol, timeframe, path: chosen.value }];
  };
  const stop = async (s: Running) => {
    const r = await run('dsl_unregister_strategy', { symbol: s.symbol, timeframe: s.timeframe, instanceId: s.id });
    if (r.ok) running.value = running.value.filter((x) => x.id !== s.id);
  };
  const setValue = (p: Param, raw: string) => {
    const n = Number(raw);
    values.value = { ...values.value, [p.name]: typeof plainValue(p.default_value) === 'number' && raw !== '' && Number.isFinite(n) ? n
      : typeof plainValue(p.default_value) === 'boolean' ? raw === 'true' : raw };
  };

  return (
    <section class="strategies pad" data-view="strategies">
      <label>Compiled strategy
        <select name="module" value={chosen.value} onChange={(e) => pick((e.target as HTMLSelectElement).value)}>
          <option value="">Choose…</option>
          {modules.map((m) => <option value={m.path}>{m.path}</option>)}
        </select>
      </label>
      {modules.length === 0 && <p class="muted">No compiled strategies: compile one in the editor.</p>}
      {meta.value && (
        <div class="form">
          <strong>{meta.value.name}</strong>
          {(meta.value.parameters ?? []).map((p) => (
            <label>{p.label ?? p.name}
              {p.allowed_values
                ? <select value={String(values.value[p.name])} onChange={(e) => setValue(p, (e.target as HTMLSelectElement).value)}>{p.allowed_values.map((a) => <option>{a}</option>)}</select>
                : <input name={`param-${p.name}`} value={String(values.value[p.name] ?? '')} onInput={(e) => setValue(p, (e.target as HTMLInputElement).value)} />}
            </label>
          ))}
          <button name="register" disabled={!selectedSymbol.value} onClick={register}>
            Run on {selectedSymbol.value || '(pick a symbol)'} {selectedTimeframe.value}
          </button>
        </div>
      )}
      <h4>Running</h4>
      <table class="grid">
        <tbody>{running.value.map((s) => (
          <tr data-strategy={s.id}><td>{s.path}</td><td>{s.symbol}</td><td>{s.timeframe}</td><td><button onClick={() => stop(s)}>Stop</button></td></tr>
        ))}</tbody>
      </table>
      {running.value.length === 0 && <p class="muted">No strategy is running.</p>}
    </section>
  );
}
