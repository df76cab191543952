// Strategies: a compiled strategy's parameters as typed fields, started on a
// symbol and timeframe, and the instances started from this window with their
// state, start and stop, log lines and positions.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { onceAFrame } from '../../stores/market/frames';
import { market } from '../../stores/market/feed';
import { positions } from '../../stores/trading/feed';
import { run } from '../../commands';
import { flatten, rescan, tree } from '../../stores/editor/workspace';
import { selectedSymbol, selectedTimeframe } from '../../stores/layout/selection';
import { formatMoney, formatPrice, formatTime } from '../../format';
import { toast } from '../../stores/notices/notify';
import { lineKey, lineTime } from '../common/lineKeys';
import type { EnumDefinition, StrategyMetadata } from '../../generated/records';
import { ParamField } from '../common/ParamField';
import {
  checkParams, instanceId, instances, paramTexts, readStrategyForm, setState, strategyLines, timeframes, upsert, type Instance,
} from '../../stores/strategies/strategies';

function InstanceRow({ s }: { s: Instance }) {
  const open = useSignal(false);
  // Its lines once a frame, however many came in between; the symbol's
  // digits, not its every quote.
  const shown = useMemo(() => onceAFrame(strategyLines), []);
  useEffect(() => shown.dispose, [shown]);
  const lines = shown.value.value.get(s.id) ?? [];
  const held = positions.positions.value.filter((p) => p.symbol === s.symbol && p.openedAt >= s.startedAt - 1000);
  const d = market.digitsOf(s.symbol).value;
  const stop = async () => {
    const r = await run('dsl_unregister_strategy', { symbol: s.symbol, timeframe: s.timeframe, instanceId: s.id }, true);
    if (!r.ok) return toast('error', `Could not stop ${s.name}: ${r.error}`);
    instances.value = setState(instances.value, s.id, 'stopped');
  };
  const start = async () => {
    instances.value = setState(instances.value, s.id, 'starting');
    const r = await run('dsl_register_strategy', { symbol: s.symbol, timeframe: s.timeframe,
      request: { tbcPath: s.tbcPath, instanceId: s.id, parameters: s.parameters } }, true);
    if (!r.ok) {
      instances.value = setState(instances.value, s.id, 'stopped');
      return toast('error', `Could not start ${s.name}: ${r.error}`);
    }
    instances.value = instances.value.map((i) => (i.id === s.id ? { ...i, state: 'running', startedAt: Date.now() } : i));
  };
  const params = Object.entries(s.parameters).map(([k, v]) => `${k} ${s.shown?.[k] ?? String(v)}`).join(', ');
  return (
    <>
      {/* Stop and Start lead the row: in view however long the parameters are. */}
      <tr data-strategy={s.id} data-state={s.state}>
        <td class="strategy-name"><button class="icon" title={open.value ? 'Hide its log' : 'Show its log'} onClick={() => (open.value = !open.value)}>
          <i class={`codicon codicon-chevron-${open.value ? 'down' : 'right'}`} /></button>
          {s.state === 'running'
            ? <button name="stop" onClick={stop}>Stop</button>
            : <button name="start" disabled={s.state === 'starting'} onClick={start}>Start</button>}
          {' '}{s.name}</td>
        <td data-field="chart">{s.symbol} {s.timeframe}</td><td class="muted note" data-field="parameters">{params || 'no parameters'}</td>
        <td class={s.state === 'running' ? 'up' : 'muted'} data-field="state">{s.state}</td>
        <td class="num">{held.length}</td>
      </tr>
      {open.value && (
        <tr class="details"><td colSpan={5}>
          <div class="log strategy-log" data-view="strategy-log">
            {lines.slice(-50).map((l) => <div key={lineKey(l)} class={`log-${l.level}`}>{lineTime(l)} {l.text}</div>)}
            {lines.length === 0 && <span class="muted">No log lines yet.</span>}
          </div>
          {held.length > 0 && (
            <table class="grid" data-view="strategy-positions">
              <thead><tr><th>Position</th><th>Side</th><th>Volume</th><th>Entry</th><th>Profit</th><th>Opened</th></tr></thead>
              <tbody>{held.map((p) => (
                <tr><td>{p.id}</td><td>{p.side}</td><td class="num">{p.volume}</td><td class="num">{formatPrice(p.entryPrice, d)}</td>
                  <td class={`num ${p.unrealizedPnl >= 0 ? 'up' : 'down'}`}>{formatMoney(p.unrealizedPnl)}</td><td>{formatTime(p.openedAt)}</td></tr>
              ))}</tbody>
            </table>
          )}
        </td></tr>
      )}
    </>
  );
}

export function Strategies() {
  const chosen = useSignal('');
  const meta = useSignal<StrategyMetadata | null>(null);
  const enums = useSignal<EnumDefinition[]>([]);
  const failure = useSignal('');
  const texts = useSignal<Record<string, string>>({});
  const symbol = useSignal('');
  const timeframe = useSignal('');
  useEffect(() => void rescan(), []);
  const modules = flatten(tree.value).filter((f) => f.path.endsWith('.tbc'));
  const runSymbol = symbol.value || selectedSymbol.value;
  const runTimeframe = timeframe.value || selectedTimeframe.value;

  const pick = async (path: string) => {
    chosen.value = path;
    meta.value = null;
    enums.value = [];
    failure.value = '';
    if (!path) return;
    const r = await readStrategyForm(path, (cmd, args) => run(cmd, args, true));
    if (chosen.value !== path) return;
    if (!r.ok) {
      failure.value = r.error;
      return;
    }
    enums.value = r.value.enums;
    meta.value = r.value.meta;
    texts.value = paramTexts(r.value.params);
  };
  const params = meta.value?.parameters ?? [];
  const checked = checkParams(params, texts.value, enums.value);
  const errors = checked.errors;
  const register = async () => {
    if (!meta.value || Object.keys(errors).length) return;
    const abs = await run<string>('fs_get_absolute_path', { relativePath: chosen.value }, true);
    if (!abs.ok) return toast('error', `Cannot find ${chosen.value}: ${abs.error}`);
    const { values: parameters, shown } = checked;
    const id = instanceId(chosen.value, instances.value.map((i) => i.id));
    const name = chosen.value.split('/').pop()!.replace(/\.tbc$/, '');
    const r = await run('dsl_register_strategy', { symbol: runSymbol, timeframe: runTimeframe, request: { tbcPath: abs.value, instanceId: id, parameters } }, true);
    if (!r.ok) return toast('error', `Could not start ${name}: ${r.error}`);
    instances.value = upsert(instances.value, { id, name, path: chosen.value, tbcPath: abs.value, symbol: runSymbol, timeframe: runTimeframe,
      parameters, shown, state: 'running', startedAt: Date.now() });
  };

  return (
    <section class="strategies pad" data-view="strategies">
      <div class="form strategy-form">
        <label>Compiled strategy
          <select name="module" value={chosen.value} onChange={(e) => void pick((e.target as HTMLSelectElement).value)}>
            <option value="">Choose…</option>
            {modules.map((m) => <option value={m.path}>{m.path}</option>)}
          </select>
        </label>
        {modules.length === 0 && <p class="muted">No compiled strategies: compile one in the editor.</p>}
        {failure.value && <p class="error" data-field="strategy-error">{failure.value}</p>}
        {meta.value && (
          <>
            <strong data-field="strategy-name">{meta.value.name}</strong>
            {meta.value.about && meta.value.about !== meta.value.name && <span class="muted">{meta.value.about}</span>}
            {params.map((p) => (
              <ParamField p={p} enums={enums.value} value={texts.value[p.name] ?? ''} error={errors[p.name]} set={(v) => (texts.value = { ...texts.value, [p.name]: v })} />
            ))}
            <div class="row">
              <label>Symbol<input name="run-symbol" value={runSymbol} placeholder="the chart's symbol" onInput={(e) => (symbol.value = (e.target as HTMLInputElement).value.trim().toUpperCase())} /></label>
              <label>Timeframe<select name="run-timeframe" value={runTimeframe} onChange={(e) => (timeframe.value = (e.target as HTMLSelectElement).value)}>
                {[...new Set([runTimeframe, ...timeframes])].map((t) => <option value={t}>{t}</option>)}</select></label>
            </div>
            <button name="register" disabled={!runSymbol || Object.keys(errors).length > 0} onClick={register}>
              Run on {runSymbol || '(pick a symbol)'} {runTimeframe}
            </button>
          </>
        )}
      </div>
      <h4>Started from this window</h4>
      <table class="grid" data-view="strategy-list">
        <thead><tr><th>Strategy</th><th>Runs on</th><th>Parameters</th><th>State</th><th>Positions</th></tr></thead>
        <tbody>{instances.value.map((s) => <InstanceRow key={s.id} s={s} />)}</tbody>
      </table>
      {instances.value.length === 0 && <p class="muted">No strategy is running.</p>}
    </section>
  );
}
