// The back-test: settings as the configuration record has them, a progress
// bar from the loading and playback events, the equity and drawdown curve of
// the whole run, the statistics in words, the trade list, and the run's own
// candles with its trades marked. Settings and results stay across tab
// switches and restarts.
import { useEffect, useRef } from 'preact/hooks';
import { effect, signal } from '@preact/signals';
import {
  AreaSeries, CandlestickSeries, LineSeries, createChart, createSeriesMarkers, type IChartApi, type UTCTimestamp,
} from 'lightweight-charts';
import { backend, errorText, run } from '../../commands';
import { market } from '../../stores/market/feed';
import { flatten, rescan, tree } from '../../stores/editor/workspace';
import { selectedSymbol } from '../../stores/layout/selection';
import { formatMoney, formatPrice, formatTime, guessDigits, safeLocale } from '../../format';
import { followSize } from '../common/sized';
import { loaderConfig } from '../../stores/connection/link';
import { readProgress, runIdOf } from '../../stores/backtests/backtestFrames';
import { BacktestStream } from '../../stores/backtests/stream';
import {
  bySecond, defaultSettings, followSpread, formatStat, overallProgress, period, quoteSpreadPoints, restoreSettings, runSpreadPoints,
  settingsProblems, statRows, perBar, thin, timeframeMinutes, toConfig, tradeMarks, type BtSettings, type EquityPoint, type OwnSpread,
  type Result, type Trade,
} from '../../stores/backtests/backtest';
import type { Candle } from '../../stores/charts/chart';
import { timeframes } from '../../stores/strategies/strategies';

type Phase = 'idle' | 'loading' | 'playing' | 'done' | 'cancelled' | 'failed';
interface Kept { settings: BtSettings; result: Result | null; candles: Candle[]; phase: Phase; note: string; symbol: string; minutes: number }

const settings = signal<BtSettings>(defaultSettings());
const phase = signal<Phase>('idle');
const note = signal('');
const loadPct = signal(0);
const reached = signal<number | undefined>(undefined);
const result = signal<Result | null>(null);
const runCandles = signal<Candle[]>([]);
const shown = signal<{ symbol: string; minutes: number; start: number; end: number }>({ symbol: '', minutes: 1, start: 0, end: 0 });
// The chosen symbol's spread, shown and used until the trader types one.
const ownSpread = signal<OwnSpread | undefined>(undefined);
effect(() => {
  const symbol = settings.value.symbol.trim().toUpperCase();
  if (!symbol) return;
  const next = followSpread(ownSpread.peek(), symbol, quoteSpreadPoints(market.quote(symbol).value));
  if (next !== ownSpread.peek()) ownSpread.value = next;
});
let runId = '';
let restored = false;
let stream: BacktestStream | null = null;
// The account's equity as the playback goes, one point a batch: the result's
// own curve has a point a day.
let sampled: EquityPoint[] = [];
let peak = 0;
let cancelAsked = false;

// Settings and the last run's results, kept in the interface state.
async function restore(): Promise<void> {
  if (restored) return;
  restored = true;
  const r = await run<{ config?: unknown; results_summary?: unknown } | null>('get_backtest_state', {}, true);
  if (!r.ok || !r.value) return;
  const kept = (r.value.config ?? {}) as Partial<Kept> & { settings?: unknown };
  if (phase.value !== 'idle') return;
  settings.value = restoreSettings(kept.settings ?? kept);
  const summary = r.value.results_summary as Partial<Kept> | null | undefined;
  if (summary && typeof summary === 'object') {
    result.value = (summary.result as Result) ?? null;
    runCandles.value = Array.isArray(summary.candles) ? summary.candles : [];
    phase.value = summary.phase === 'cancelled' ? 'cancelled' : summary.result ? 'done' : 'idle';
    note.value = typeof summary.note === 'string' ? summary.note : '';
    shown.value = { symbol: String(summary.symbol ?? ''), minutes: Number(summary.minutes) || 1, start: 0, end: 0 };
  }
}

let saveTimer: ReturnType<typeof setTimeout> | undefined;
function persist(withResults: boolean): void {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    const summary = withResults || result.value ? {
      result: result.value ? { ...result.value, trades: (result.value.trades ?? []).slice(0, 1000),
        equityCurve: thin(result.value.equityCurve ?? [], 2000, (p) => p.equity) } : null,
      candles: runCandles.value.slice(-3000), phase: phase.value, note: note.value, symbol: shown.value.symbol, minutes: shown.value.minutes,
    } : null;
    void run('save_backtest_state', { state: { config: { settings: settings.value }, strategy_code: null, active_bottom_tab: null,
      active_top_tab: 'backtest', results_summary: summary, last_updated: Date.now() } }, true);
  }, withResults ? 0 : 500);
}

function setField<K extends keyof BtSettings>(k: K, v: BtSettings[K]): void {
  settings.value = { ...settings.value, [k]: v };
  persist(false);
}

let listening = false;
async function listen(): Promise<void> {
  if (listening) return;
  listening = true;
  await backend.listen('backtest_loading_progress', (p) => {
    const v = readProgress(p);
    if (v.id !== runId || phase.value !== 'loading') return;
    loadPct.value = v.progress;
    note.value = v.message;
  });
  await backend.listen('backtest_initial_data', (p) => {
    if (runIdOf(p) !== runId) return;
    phase.value = 'playing';
    note.value = 'Playing back';
  });
  // Every batch must be acknowledged, or the run waits for the page.
  await backend.listen('backtest_simulation_batch', (p) => {
    const id = runIdOf(p);
    if (!id) return;
    void run('request_more_ticks', { id }, true);
    if (id !== runId || !stream) return;
    if (stream.applyBatch(p) > 0) {
      reached.value = stream.time;
      const a = stream.account;
      if (a) {
        peak = Math.max(peak, a.equity);
        sampled.push({ timestamp: stream.time, equity: a.equity, drawdown: peak > 0 ? ((peak - a.equity) / peak) * 100 : 0 });
      }
    }
    if (phase.value === 'loading') phase.value = 'playing';
  });
  await backend.listen('backtest_simulation_complete', (p) => {
    if (runIdOf(p) === runId && phase.value === 'playing') note.value = 'Finishing';
  });
}

async function start(): Promise<void> {
  const s = settings.value;
  if (Object.keys(settingsProblems(s, Date.now(), ownSpread.value)).length) return;
  const symbol = s.symbol.trim().toUpperCase();
  const spreadPoints = Number(runSpreadPoints(s, ownSpread.value));
  const abs = await run<string>('fs_get_absolute_path', { relativePath: s.module }, true);
  if (!abs.ok) { phase.value = 'failed'; note.value = `Cannot find ${s.module}: ${abs.error}`; return; }
  // The tester pages the one-minute history of the symbol's own loader.
  const loader = await run('rust_chart_data_lazy_loader_create', { instanceId: `rust_lazy_loader_${symbol}_1m`, config: loaderConfig(symbol, '1m') }, true);
  if (!loader.ok) { phase.value = 'failed'; note.value = `Cannot load the history of ${symbol}: ${loader.error}`; return; }
  const now = Date.now();
  // Run ids may not hold "_": the tester builds instance names with it.
  const id = `bt${now}`;
  runId = id;
  cancelAsked = false;
  const minutes = timeframeMinutes(s.timeframe);
  const p = period(s, now)!;
  stream = new BacktestStream(id);
  sampled = [];
  peak = 0;
  shown.value = { symbol, minutes, start: p.start, end: p.end };
  result.value = null;
  runCandles.value = [];
  reached.value = undefined;
  loadPct.value = 0;
  phase.value = 'loading';
  note.value = 'Loading history';
  const r = await run<Result>('run_backtest', { config: toConfig(s, abs.value, id, spreadPoints, market.quote(symbol).value.digits, now), strategy_code: '' }, true);
  if (runId !== id) return;
  // The run's own bars: the stream's, from the first simulated moment on.
  runCandles.value = stream.candles.filter((c) => c.timestamp >= p.start)
    .map((c) => ({ time: c.timestamp, open: c.open, high: c.high, low: c.low, close: c.close, volume: c.volume }));
  stream = null;
  if (!r.ok) {
    phase.value = cancelAsked ? 'cancelled' : 'failed';
    note.value = cancelAsked ? 'The back-test was cancelled.' : `The back-test failed: ${r.error}`;
  } else {
    const cancelled = cancelAsked || r.value.cancelled === true;
    // A cancelled run's own curve may hold a point past where it stopped.
    const own = (r.value.equityCurve ?? []).filter((q) => !cancelled || reached.value === undefined || q.timestamp <= reached.value);
    result.value = { ...r.value, equityCurve: equityOf(own, sampled) };
    phase.value = cancelled ? 'cancelled' : 'done';
    note.value = cancelled ? `The back-test was cancelled at ${formatTime(reached.value)}; the results cover the run up to then.` : '';
  }
  persist(true);
}

// The run's equity: the result's points and those seen during the playback,
// in time order.
function equityOf(own: EquityPoint[], seen: EquityPoint[]): EquityPoint[] {
  const all = [...own.map((p) => ({ timestamp: p.timestamp, equity: p.equity, drawdown: p.drawdown })), ...seen];
  return all.sort((a, b) => a.timestamp - b.timestamp);
}

async function cancel(): Promise<void> {
  if (!runId) return;
  cancelAsked = true;
  note.value = 'Cancelling';
  await run('cancel_backtest', { backtest_id: runId }, true);
}

const chartOptions = () => ({
  layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false },
  localization: { locale: safeLocale() },
  grid: { vertLines: { color: '#2a2a2a' }, horzLines: { color: '#2a2a2a' } }, timeScale: { timeVisible: true },
});

function digitsFor(symbol: string, sample: number): number {
  const d = market.quote(symbol).value.digits;
  return typeof d === 'number' && d >= 0 ? d : guessDigits(sample);
}

function Charts() {
  const priceHost = useRef<HTMLDivElement>(null);
  const equityHost = useRef<HTMLDivElement>(null);
  const charts = useRef<{ price?: IChartApi; equity?: IChartApi }>({});
  const candles = runCandles.value;
  const res = result.value;
  const { symbol, minutes } = shown.value;
  useEffect(() => {
    const price = createChart(priceHost.current!, chartOptions());
    const equity = createChart(equityHost.current!, { ...chartOptions(), leftPriceScale: { visible: true } });
    charts.current = { price, equity };
    const stops = [followSize(price, priceHost.current!), followSize(equity, equityHost.current!)];
    return () => {
      stops.forEach((s) => s());
      charts.current = {};
      price.remove();
      equity.remove();
    };
  }, []);
  useEffect(() => {
    const { price, equity } = charts.current;
    if (!price || !equity) return;
    const digits = digitsFor(symbol, candles[0]?.close ?? 1);
    const series = price.addSeries(CandlestickSeries, { upColor: '#26a69a', downColor: '#ef5350', borderVisible: false,
      priceFormat: { type: 'price', precision: digits, minMove: 10 ** -digits } });
    series.setData(candles.map((c) => ({ time: (c.time / 1000) as UTCTimestamp, open: c.open, high: c.high, low: c.low, close: c.close })));
    const first = candles[0]?.time ?? 0;
    const last = candles[candles.length - 1]?.time ?? 0;
    const marks = tradeMarks(res?.trades ?? [], minutes, first, last).map((m) => ({ ...m, time: m.time as UTCTimestamp }));
    const markers = createSeriesMarkers(series, marks);
    price.timeScale().fitContent();
    const curve = res?.equityCurve ?? [];
    const eq = equity.addSeries(LineSeries, { color: '#4fc1ff', lineWidth: 2, title: 'Equity' });
    const dd = equity.addSeries(AreaSeries, { priceScaleId: 'left', lineColor: '#ef5350', topColor: 'rgba(239,83,80,0.05)',
      bottomColor: 'rgba(239,83,80,0.35)', lineWidth: 1, title: 'Drawdown %', invertFilledArea: true });
    const points = thin(perBar(curve, minutes), 3000, (p: EquityPoint) => p.equity);
    eq.setData(bySecond(points.map((p) => ({ time: Math.floor(p.timestamp / 1000) as UTCTimestamp, value: p.equity }))));
    dd.setData(bySecond(points.map((p) => ({ time: Math.floor(p.timestamp / 1000) as UTCTimestamp, value: -Math.abs(p.drawdown) }))));
    equity.timeScale().fitContent();
    const host = priceHost.current?.parentElement;
    if (host) {
      host.dataset.candles = String(candles.length);
      host.dataset.marks = String(marks.length);
      host.dataset.equityPoints = String(curve.length);
      host.dataset.firstCandle = String(first);
      host.dataset.lastCandle = String(last);
    }
    return () => {
      // On leaving the view the charts themselves are gone already.
      if (charts.current.price !== price) return;
      markers.detach();
      price.removeSeries(series);
      equity.removeSeries(eq);
      equity.removeSeries(dd);
    };
  }, [candles, res, symbol, minutes]);
  return (
    <div class="bt-charts" data-view="backtest-charts">
      <div ref={priceHost} aria-label="Price of the run's period with its trades" />
      <div ref={equityHost} aria-label="Equity and drawdown over the run" />
    </div>
  );
}

function TradeRow({ t, digits }: { t: Trade; digits: number }) {
  return (
    <tr data-trade={t.tradeId}>
      <td>{formatTime(t.timestamp)}</td>
      <td>{t.exitPrice !== null && t.exitPrice !== undefined ? formatTime(t.timestamp + (t.durationMs || 0)) : '—'}</td>
      <td class={t.side === 'Short' ? 'down' : 'up'}>{t.side === 'Short' ? 'sell' : 'buy'}</td>
      <td class="num">{t.size}</td>
      <td class="num">{formatPrice(t.entryPrice, digits)}</td>
      <td class="num">{formatPrice(t.exitPrice ?? undefined, digits)}</td>
      <td class={`num ${t.pnl >= 0 ? 'up' : 'down'}`}>{formatMoney(t.pnl)}</td>
    </tr>
  );
}

function Field({ label, k, problems, size, placeholder }: { label: string; k: keyof BtSettings; problems: Partial<Record<keyof BtSettings, string>>; size?: number; placeholder?: string }) {
  return (
    <label>{label}
      <input name={`bt-${k}`} size={size} placeholder={placeholder} value={settings.value[k] as string} onInput={(e) => setField(k, (e.target as HTMLInputElement).value as never)} />
      {problems[k] && <span class="error field-problem" data-field={`bt-problem-${k}`}>{problems[k]}</span>}
    </label>
  );
}

export function Backtest() {
  useEffect(() => {
    void rescan();
    void listen().catch((e) => (note.value = errorText(e)));
    void restore().then(() => {
      // A new form starts on the chart's symbol and timeframe.
      if (!settings.value.symbol && selectedSymbol.value) setField('symbol', selectedSymbol.value);
    });
  }, []);
  const s = settings.value;
  const problems = settingsProblems(s, Date.now(), ownSpread.value);
  const busy = phase.value === 'loading' || phase.value === 'playing';
  const modules = flatten(tree.value).filter((f) => f.path.endsWith('.tbc'));
  const res = result.value;
  const trades = res?.trades ?? [];
  const digits = digitsFor(shown.value.symbol, trades[0]?.entryPrice ?? 1);
  const pct = overallProgress(phase.value === 'loading' ? 'loading' : 'playing', loadPct.value, reached.value, shown.value.start, shown.value.end);
  return (
    <section class="backtest" data-view="backtest">
      <div class="row form-row">
        <label>Strategy<select name="bt-module" value={s.module} onChange={(e) => setField('module', (e.target as HTMLSelectElement).value)}>
          <option value="">Choose…</option>{modules.map((m) => <option value={m.path}>{m.path}</option>)}
          {s.module && !modules.some((m) => m.path === s.module) && <option value={s.module}>{s.module}</option>}</select>
          {problems.module && modules.length === 0 && <span class="muted">Compile a strategy in the editor first.</span>}</label>
        <Field label="Symbol" k="symbol" problems={problems} size={9} />
        <label>Timeframe<select name="bt-timeframe" value={s.timeframe} onChange={(e) => setField('timeframe', (e.target as HTMLSelectElement).value)}>
          {[...new Set([s.timeframe, ...timeframes])].map((t) => <option value={t}>{t}</option>)}</select></label>
        <Field label="From (UTC)" k="from" problems={problems} size={10} placeholder="YYYY-MM-DD" />
        <Field label="To (UTC)" k="to" problems={problems} size={10} placeholder="YYYY-MM-DD" />
        <Field label="Balance" k="balance" problems={problems} size={8} />
        <Field label="Leverage" k="leverage" problems={problems} size={5} />
        <label>Spread (points)
          <input name="bt-spreadPoints" size={5} value={runSpreadPoints(s, ownSpread.value)}
            title={s.spreadTyped ? 'The spread you typed, in points' : ownSpread.value?.points !== undefined
              ? `${ownSpread.value.symbol}'s spread when it was chosen, in points; type another to use that` : undefined}
            onInput={(e) => { settings.value = { ...settings.value, spreadPoints: (e.target as HTMLInputElement).value, spreadTyped: true }; persist(false); }} />
          {problems.spreadPoints && <span class="error field-problem" data-field="bt-problem-spreadPoints">{problems.spreadPoints}</span>}
        </label>
        <button name="run-backtest" disabled={busy || Object.keys(problems).length > 0} onClick={() => void start()}>Run</button>
        <button name="cancel-backtest" disabled={!busy} onClick={() => void cancel()}>Cancel</button>
      </div>
      <p class="muted pad-x" data-field="bt-not-modelled">
        The run fills orders at the replayed one-minute prices, buys at the price plus the spread. It does not model commission,
        slippage or swaps: profits are before costs. Each order's size is the one the strategy gives.
      </p>
      {busy && (
        <div class="row" data-field="backtest-progress">
          <progress max={100} value={pct} /> <span>{pct}%</span>
          <span class="muted">{phase.value === 'loading' ? `${note.value || 'Loading history'}` : `Playing back, reached ${formatTime(reached.value)}`}</span>
        </div>
      )}
      {phase.value === 'failed' && <p class="error pad" data-field="backtest-error">{note.value}</p>}
      {phase.value === 'cancelled' && <p class="pad status-connecting" data-field="backtest-cancelled">{note.value || 'The back-test was cancelled.'}</p>}
      {res && (
        <table class="grid bt-stats" data-view="backtest-stats"><tbody>
          {statRows.filter(([k]) => res[k] !== undefined).map(([k, label, f]) => (
            <tr data-stat={k}><td>{label}</td><td class="num">{formatStat(res[k], f)}</td></tr>
          ))}
        </tbody></table>
      )}
      <Charts />
      {res && (
        <div class="bt-trades"><table class="grid" data-view="backtest-trades"><thead><tr><th>Opened</th><th>Closed</th><th>Side</th><th>Size</th><th>Entry</th><th>Exit</th><th>Profit</th></tr></thead>
          <tbody>{trades.slice(0, 500).map((t) => <TradeRow t={t} digits={digits} />)}</tbody>
          {trades.length === 0 && <caption class="muted">The strategy made no trades in this period.</caption>}
          {trades.length > 500 && <caption class="muted">The first 500 of {trades.length} trades.</caption>}
        </table></div>
      )}
    </section>
  );
}

