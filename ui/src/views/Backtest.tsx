// The back-test: configuration, loading progress, playback under flow
// control, candles with trade marks, the equity curve, statistics and trades.
import { useEffect, useRef } from 'preact/hooks';
import { useSignal } from '@preact/signals';
import { CandlestickSeries, LineSeries, createChart, createSeriesMarkers, type UTCTimestamp } from 'lightweight-charts';
import { backend } from '../bridge';
import { run } from '../app';
import { candlesOf } from '../chart';
import { flatten, rescan, tree } from '../workspace';
import { selectedSymbol, selectedTimeframe } from '../selection';
import { formatMoney } from '../format';
import { followSize } from '../sized';
import { loaderConfig } from './Chart';
import { safeLocale } from '../format';
import { backtestSettings } from '../restore';

type Result = Record<string, unknown> & { trades?: Record<string, unknown>[]; equityCurve?: { timestamp: number; equity: number }[] };
const statKeys = ['totalReturn', 'maxDrawdown', 'sharpeRatio', 'sortinoRatio', 'profitFactor', 'winRate', 'totalTrades',
  'winningTrades', 'losingTrades', 'largestWin', 'largestLoss', 'totalCommission', 'tickCount', 'executionTimeMs'];

export function Backtest() {
  const host = useRef<HTMLDivElement>(null);
  const equityHost = useRef<HTMLDivElement>(null);
  const kept = backtestSettings.peek();
  const module = useSignal(kept.module ?? '');
  const days = useSignal(kept.days ?? '7');
  const balance = useSignal(kept.balance ?? '10000');
  const leverage = useSignal(kept.leverage ?? '100');
  const spread = useSignal(kept.spread ?? '0');
  // The settings outlive the view and the program (the interface state).
  useEffect(() => {
    backtestSettings.value = { module: module.value, days: days.value, balance: balance.value, leverage: leverage.value, spread: spread.value };
  }, [module.value, days.value, balance.value, leverage.value, spread.value]);
  const progress = useSignal<{ progress: number; message: string } | null>(null);
  const runId = useSignal('');
  const ticks = useSignal(0);
  const result = useSignal<Result | null>(null);
  const failure = useSignal('');
  const view = useRef<{ candles?: ReturnType<ReturnType<typeof createChart>['addSeries']>; equity?: ReturnType<ReturnType<typeof createChart>['addSeries']> }>({});

  useEffect(() => {
    void rescan();
    const opts = { layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false },
      localization: { locale: safeLocale() },
      grid: { vertLines: { color: '#2a2a2a' }, horzLines: { color: '#2a2a2a' } }, timeScale: { timeVisible: true } };
    const chart = createChart(host.current!, opts);
    const eq = createChart(equityHost.current!, opts);
    view.current.candles = chart.addSeries(CandlestickSeries, { upColor: '#26a69a', downColor: '#ef5350', borderVisible: false });
    view.current.equity = eq.addSeries(LineSeries, { color: '#4fc1ff', lineWidth: 2 });
    const stops: (() => void)[] = [followSize(chart, host.current!), followSize(eq, equityHost.current!)];
    const mine = (p: unknown) => (p as { backtest_id?: string })?.backtest_id === runId.value;
    void backend.listen('backtest_loading_progress', (p) => mine(p) && (progress.value = p as { progress: number; message: string })).then((u) => stops.push(u));
    void backend.listen('backtest_initial_data', (p) => {
      if (!mine(p)) return;
      const candles = candlesOf(p);
      view.current.candles!.setData(candles.map((c) => ({ time: (c.time / 1000) as UTCTimestamp, open: c.open, high: c.high, low: c.low, close: c.close })));
    }).then((u) => stops.push(u));
    // Every batch must be acknowledged, or the run waits for the page.
    void backend.listen('backtest_simulation_batch', (p) => {
      const b = p as { backtest_id: string; ticks?: unknown[] };
      if (!mine(b)) return;
      ticks.value += b.ticks?.length ?? 0;
      void run('request_more_ticks', { id: b.backtest_id }, true);
    }).then((u) => stops.push(u));
    void backend.listen('backtest_simulation_complete', (p) => mine(p) && (progress.value = null)).then((u) => stops.push(u));
    return () => { stops.forEach((s) => s()); chart.remove(); eq.remove(); };
  }, []);

  const start = async () => {
    const abs = await run<string>('fs_get_absolute_path', { relativePath: module.value });
    if (!abs.ok) return;
    // The tester pages the one-minute history of the symbol's own loader.
    const symbol = selectedSymbol.value;
    const loader = await run('rust_chart_data_lazy_loader_create', { instanceId: `rust_lazy_loader_${symbol}_1m`, config: loaderConfig(symbol, '1m') });
    if (!loader.ok) return;
    const end = Date.now();
    // Run ids may not hold "_": the tester builds instance names with it.
    const id = `bt${end}`;
    runId.value = id;
    ticks.value = 0;
    result.value = null;
    failure.value = '';
    progress.value = { progress: 0, message: 'Starting' };
    const config = { start_time: end - Number(days.value) * 86_400_000, end_time: end, symbol: selectedSymbol.value, timeframe: selectedTimeframe.value,
      tick_data: false, spread_model: { Fixed: Number(spread.value) }, commission_model: 'None', slippage_model: 'None',
      initial_balance: Number(balance.value), leverage: Number(leverage.value), max_positions: 10, position_sizing: { Fixed: 1 },
      max_drawdown: 100, daily_loss_limit: 100, risk_per_trade: 1, parallel_threads: 1, memory_limit_gb: 1, cache_size_mb: 64,
      real_time_updates: true, backtest_id: id, strategy_request: { tbcPath: abs.value, instanceId: `chart_tester_0__${id}`, parameters: {}, displaySettings: {} }, indicators: [] };
    const r = await run<Result>('run_backtest', { config, strategy_code: '' });
    progress.value = null;
    if (!r.ok) {
      failure.value = r.error;
      return;
    }
    result.value = r.value;
    const curve = r.value.equityCurve ?? [];
    view.current.equity!.setData(curve.map((e) => ({ time: Math.floor(e.timestamp / 1000) as UTCTimestamp, value: e.equity }))
      .filter((x, i, a) => i === 0 || x.time > a[i - 1].time));
    const marks = (r.value.trades ?? []).map((t) => ({ time: Math.floor(Number(t.timestamp) / 1000) as UTCTimestamp,
      position: t.side === 'Short' ? 'aboveBar' as const : 'belowBar' as const, color: t.side === 'Short' ? '#ef5350' : '#26a69a',
      shape: t.side === 'Short' ? 'arrowDown' as const : 'arrowUp' as const, text: String(t.side ?? '') })).sort((a, b) => a.time - b.time);
    createSeriesMarkers(view.current.candles!, marks);
  };
  const cancel = () => run('cancel_backtest', { backtest_id: runId.value });

  const modules = flatten(tree.value).filter((f) => f.path.endsWith('.tbc'));
  const field = (label: string, s: typeof days) => <label>{label}<input name={`bt-${label.toLowerCase()}`} value={s.value} onInput={(e) => (s.value = (e.target as HTMLInputElement).value)} /></label>;
  return (
    <section class="backtest" data-view="backtest">
      <div class="row form-row">
        <label>Strategy<select name="bt-module" value={module.value} onChange={(e) => (module.value = (e.target as HTMLSelectElement).value)}>
          <option value="">Choose…</option>{modules.map((m) => <option value={m.path}>{m.path}</option>)}</select></label>
        {field('Days', days)}{field('Balance', balance)}{field('Leverage', leverage)}{field('Spread', spread)}
        <button name="run-backtest" disabled={!module.value || !selectedSymbol.value || progress.value !== null} onClick={start}>
          Run on {selectedSymbol.value || '(pick a symbol)'} {selectedTimeframe.value}</button>
        <button disabled={progress.value === null} onClick={cancel}>Cancel</button>
        {progress.value && <span class="muted" data-field="backtest-progress">{Math.round(progress.value.progress)}% {progress.value.message} · {ticks.value} ticks</span>}
      </div>
      {failure.value && <p class="error pad" data-field="backtest-error">{failure.value}</p>}
      <div class="bt-charts"><div ref={host} /><div ref={equityHost} /></div>
      {result.value && (
        <div class="bt-results">
          <table class="grid" data-view="backtest-stats"><tbody>
            {statKeys.filter((k) => result.value![k] !== undefined).map((k) => (
              <tr><td>{k}</td><td class="num">{typeof result.value![k] === 'number' && !Number.isInteger(result.value![k]) ? formatMoney(result.value![k] as number) : String(result.value![k])}</td></tr>
            ))}
          </tbody></table>
          <table class="grid"><thead><tr><th>Time</th><th>Side</th><th>Size</th><th>Entry</th><th>Exit</th><th>P&L</th></tr></thead>
            <tbody>{(result.value.trades ?? []).slice(0, 500).map((t) => (
              <tr><td>{new Date(Number(t.timestamp)).toISOString().slice(0, 19)}</td><td>{String(t.side)}</td><td class="num">{String(t.size)}</td>
                <td class="num">{String(t.entryPrice ?? '')}</td><td class="num">{String(t.exitPrice ?? '')}</td><td class="num">{formatMoney(Number(t.pnl ?? t.profit ?? NaN))}</td></tr>
            ))}</tbody></table>
        </div>
      )}
    </section>
  );
}
