// The back-test store: the form's settings and the last run's results, kept
// in the interface state across tab switches and restarts; a run started,
// followed through its loading and playback events, and cancelled. It is
// the one reader of the back-test events.
import { effect, signal, type Signal } from '@preact/signals';
import { backend, run, type Backend } from '../../commands';
import { formatTime } from '../../format';
import { loaderConfig } from '../connection/link';
import { market } from '../market/feed';
import { on } from '../notices/listen';
import type { Candle } from '../charts/chart';
import {
  defaultSettings, followSpread, period, quoteSpreadPoints, restoreSettings, runSpreadPoints, settingsProblems, thin,
  timeframeMinutes, toConfig, type BtSettings, type EquityPoint, type OwnSpread, type Result,
} from './backtest';
import { readProgress, runIdOf } from './backtestFrames';
import { BacktestStream } from './stream';
import { checkParams, paramTexts, readStrategyForm, strategySource, type CheckedParams, type StrategyForm } from '../strategies/strategies';

export type Phase = 'idle' | 'loading' | 'playing' | 'done' | 'cancelled' | 'failed';

// A parameter's value the run was given, as the trader reads it.
export interface UsedParam { label: string; text: string }
// What the run's charts and results are of, and the parameters it ran with.
export interface Shown { symbol: string; minutes: number; start: number; end: number; parameters?: UsedParam[] }

// The chosen strategy's parameter form, read from its module, or why it could not be.
export interface ChosenForm { module: string; form?: StrategyForm; failure?: string }

type Outcome<T> = { ok: true; value: T } | { ok: false; error: string };

export interface BacktestDeps {
  // A command; a failure comes back in the trader's words.
  run<T>(cmd: string, args: Record<string, unknown>): Promise<Outcome<T>>;
  quote(symbol: string): { bid?: number; ask?: number; digits: number };
  loaderConfig(symbol: string, interval: string): Record<string, unknown>;
  now(): number;
  // A strategy's source (its enumerations' members), '' when it cannot be read.
  source?(tbcPath: string): Promise<string>;
}

// The settings and results as the interface state keeps them.
interface Kept { settings: BtSettings; result: Result | null; candles: Candle[]; phase: Phase; note: string; symbol: string; minutes: number }

// The run's equity: the result's points and those seen during the playback,
// in time order.
export function equityOf(own: EquityPoint[], seen: EquityPoint[]): EquityPoint[] {
  const all = [...own.map((p) => ({ timestamp: p.timestamp, equity: p.equity, drawdown: p.drawdown })), ...seen];
  return all.sort((a, b) => a.timestamp - b.timestamp);
}

export class BacktestRuns {
  readonly settings: Signal<BtSettings>;
  readonly phase = signal<Phase>('idle');
  readonly note = signal('');
  // The loading's own percentage, and the simulated time the playback reached.
  readonly loadPct = signal(0);
  readonly reached = signal<number | undefined>(undefined);
  readonly result = signal<Result | null>(null);
  readonly runCandles = signal<Candle[]>([]);
  readonly shown = signal<Shown>({ symbol: '', minutes: 1, start: 0, end: 0 });
  // The chosen symbol's spread, shown and used until the trader types one.
  readonly ownSpread = signal<OwnSpread | undefined>(undefined);
  // The parameters the chosen strategy takes.
  readonly form = signal<ChosenForm | null>(null);
  private runId = '';
  private restored = false;
  private stream: BacktestStream | null = null;
  // The account's equity as the playback goes, one point a batch: the
  // result's own curve has a point a day.
  private sampled: EquityPoint[] = [];
  private peak = 0;
  private cancelAsked = false;
  private saveTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly deps: BacktestDeps) {
    this.settings = signal<BtSettings>(defaultSettings(deps.now()));
  }

  // The chosen symbol's spread follows its quote until it has one.
  followSpread(): () => void {
    return effect(() => {
      const symbol = this.settings.value.symbol.trim().toUpperCase();
      if (!symbol) return;
      const next = followSpread(this.ownSpread.peek(), symbol, quoteSpreadPoints(this.deps.quote(symbol)));
      if (next !== this.ownSpread.peek()) this.ownSpread.value = next;
    });
  }

  // Settings and the last run's results, read once from the interface state.
  async restore(): Promise<void> {
    if (this.restored) return;
    this.restored = true;
    const r = await this.deps.run<{ config?: unknown; results_summary?: unknown } | null>('get_backtest_state', {});
    if (!r.ok || !r.value) return;
    const kept = (r.value.config ?? {}) as Partial<Kept> & { settings?: unknown };
    if (this.phase.value !== 'idle') return;
    this.settings.value = restoreSettings(kept.settings ?? kept, this.deps.now());
    const summary = r.value.results_summary as Partial<Kept> | null | undefined;
    if (summary && typeof summary === 'object') {
      this.result.value = (summary.result as Result) ?? null;
      this.runCandles.value = Array.isArray(summary.candles) ? summary.candles : [];
      this.phase.value = summary.phase === 'cancelled' ? 'cancelled' : summary.result ? 'done' : 'idle';
      this.note.value = typeof summary.note === 'string' ? summary.note : '';
      const used = (summary as { parameters?: unknown }).parameters;
      this.shown.value = { symbol: String(summary.symbol ?? ''), minutes: Number(summary.minutes) || 1, start: 0, end: 0,
        parameters: Array.isArray(used) ? used.filter((u): u is UsedParam => typeof u?.label === 'string' && typeof u?.text === 'string') : undefined };
    }
  }

  // A form without a symbol starts on the chart's.
  startOn(symbol: string): void {
    if (!this.settings.value.symbol && symbol) this.setField('symbol', symbol);
  }

  // Saved a moment after the last change; results at once.
  private persist(withResults: boolean): void {
    clearTimeout(this.saveTimer);
    this.saveTimer = setTimeout(() => {
      const result = this.result.value;
      const summary = withResults || result ? {
        result: result ? { ...result, equityCurve: thin(result.equityCurve ?? [], 2000, (p) => p.equity) } : null,
        candles: this.runCandles.value.slice(-3000), phase: this.phase.value, note: this.note.value, symbol: this.shown.value.symbol,
        minutes: this.shown.value.minutes, parameters: this.shown.value.parameters,
      } : null;
      void this.deps.run('save_backtest_state', { state: { config: { settings: this.settings.value }, strategy_code: null,
        active_bottom_tab: null, active_top_tab: 'backtest', results_summary: summary, last_updated: this.deps.now() } });
    }, withResults ? 0 : 500);
  }

  setField<K extends keyof BtSettings>(k: K, v: BtSettings[K]): void {
    const was = this.settings.value;
    // Another strategy starts from its own defaults.
    const params = k === 'module' && v !== was.module ? {} : was.params;
    this.settings.value = { ...was, params, [k]: v };
    this.persist(false);
  }

  // A parameter's field as typed.
  setParam(name: string, text: string): void {
    this.settings.value = { ...this.settings.value, params: { ...this.settings.value.params, [name]: text } };
    this.persist(false);
  }

  // The chosen strategy's parameters, read once for each strategy chosen,
  // or `again` (the form shown anew: the strategy may have been compiled
  // since), the fields shown meanwhile staying.
  async loadForm(module = this.settings.value.module, again = false): Promise<ChosenForm | null> {
    if (!module) {
      this.form.value = null;
      return null;
    }
    const held = this.form.value;
    if (!again && held?.module === module && (held.form || held.failure)) return held;
    if (held?.module !== module) this.form.value = { module };
    const r = await readStrategyForm(module, (cmd, args) => this.deps.run(cmd, args), this.deps.source ?? (async () => ''));
    const got: ChosenForm = r.ok ? { module, form: r.value } : { module, failure: r.error };
    if (this.form.value?.module === module) this.form.value = got;
    return got;
  }

  // The parameter fields' texts: the typed ones, the defaults for the rest.
  paramTexts(): Record<string, string> {
    const f = this.form.value;
    return f?.form && f.module === this.settings.value.module ? paramTexts(f.form.params, this.settings.value.params) : {};
  }

  // The parameters checked, once the chosen strategy's were read.
  checkedParams(): CheckedParams | undefined {
    const f = this.form.value;
    if (!f?.form || f.module !== this.settings.value.module) return undefined;
    return checkParams(f.form.params, this.paramTexts(), f.form.enums);
  }

  // The spread the trader typed: the symbol's own is no longer used.
  typeSpread(points: string): void {
    this.settings.value = { ...this.settings.value, spreadPoints: points, spreadTyped: true };
    this.persist(false);
  }

  problems(): Partial<Record<keyof BtSettings, string>> {
    return settingsProblems(this.settings.value, this.deps.now(), this.ownSpread.value);
  }

  async start(): Promise<void> {
    const s = this.settings.value;
    if (Object.keys(this.problems()).length) return;
    const chosen = await this.loadForm(s.module);
    if (!chosen?.form) return this.fail(chosen?.failure ?? `Cannot read ${s.module}`);
    const checked = this.checkedParams();
    if (!checked || Object.keys(checked.errors).length) return;
    const parameters = chosen.form.params.map((p) => ({ label: p.label || p.name, text: checked.shown[p.name] }));
    const symbol = s.symbol.trim().toUpperCase();
    const spreadPoints = Number(runSpreadPoints(s, this.ownSpread.value));
    const abs = await this.deps.run<string>('fs_get_absolute_path', { relativePath: s.module });
    if (!abs.ok) return this.fail(`Cannot find ${s.module}: ${abs.error}`);
    // The tester pages the one-minute history of the symbol's own loader.
    const loader = await this.deps.run('rust_chart_data_lazy_loader_create',
      { instanceId: `rust_lazy_loader_${symbol}_1m`, config: this.deps.loaderConfig(symbol, '1m') });
    if (!loader.ok) return this.fail(`Cannot load the history of ${symbol}: ${loader.error}`);
    const now = this.deps.now();
    // Run ids may not hold "_": the tester builds instance names with it.
    const id = `bt${now}`;
    this.runId = id;
    this.cancelAsked = false;
    const minutes = timeframeMinutes(s.timeframe);
    const p = period(s, now)!;
    const stream = new BacktestStream(id);
    this.stream = stream;
    this.sampled = [];
    this.peak = 0;
    this.shown.value = { symbol, minutes, start: p.start, end: p.end, parameters };
    this.result.value = null;
    this.runCandles.value = [];
    this.reached.value = undefined;
    this.loadPct.value = 0;
    this.phase.value = 'loading';
    this.note.value = 'Loading history';
    const r = await this.deps.run<Result>('run_backtest',
      { config: toConfig(s, abs.value, id, spreadPoints, this.deps.quote(symbol).digits, now, checked.values), strategy_code: '' });
    if (this.runId !== id) return;
    // The run's own bars: the stream's, from the first simulated moment on.
    this.runCandles.value = stream.candles.filter((c) => c.timestamp >= p.start)
      .map((c) => ({ time: c.timestamp, open: c.open, high: c.high, low: c.low, close: c.close, volume: c.volume }));
    this.stream = null;
    if (!r.ok) {
      this.phase.value = this.cancelAsked ? 'cancelled' : 'failed';
      this.note.value = this.cancelAsked ? 'The back-test was cancelled.' : `The back-test failed: ${r.error}`;
    } else {
      const cancelled = this.cancelAsked || r.value.cancelled === true;
      const reached = this.reached.value;
      // A cancelled run's own curve may hold a point past where it stopped.
      const own = (r.value.equityCurve ?? []).filter((q) => !cancelled || reached === undefined || q.timestamp <= reached);
      this.result.value = { ...r.value, equityCurve: equityOf(own, this.sampled) };
      this.phase.value = cancelled ? 'cancelled' : 'done';
      this.note.value = cancelled ? `The back-test was cancelled at ${formatTime(reached)}; the results cover the run up to then.` : '';
    }
    this.persist(true);
  }

  private fail(text: string): void {
    this.phase.value = 'failed';
    this.note.value = text;
  }

  async cancel(): Promise<void> {
    if (!this.runId) return;
    this.cancelAsked = true;
    this.note.value = 'Cancelling';
    await this.deps.run('cancel_backtest', { backtest_id: this.runId });
  }

  // ---- the run's events ----

  onProgress(p: unknown): void {
    const v = readProgress(p);
    if (v.id !== this.runId || this.phase.value !== 'loading') return;
    this.loadPct.value = v.progress;
    this.note.value = v.message;
  }

  onInitialData(p: unknown): void {
    if (runIdOf(p) !== this.runId) return;
    this.phase.value = 'playing';
    this.note.value = 'Playing back';
  }

  // Every batch is acknowledged, or the run waits for the page.
  onBatch(p: unknown): void {
    const id = runIdOf(p);
    if (!id) return;
    void this.deps.run('request_more_ticks', { id });
    const stream = this.stream;
    if (id !== this.runId || !stream) return;
    if (stream.applyBatch(p) > 0) {
      this.reached.value = stream.time;
      const a = stream.account;
      if (a) {
        this.peak = Math.max(this.peak, a.equity);
        this.sampled.push({ timestamp: stream.time, equity: a.equity, drawdown: this.peak > 0 ? ((this.peak - a.equity) / this.peak) * 100 : 0 });
      }
    }
    if (this.phase.value === 'loading') this.phase.value = 'playing';
  }

  onComplete(p: unknown): void {
    if (runIdOf(p) === this.runId && this.phase.value === 'playing') this.note.value = 'Finishing';
  }

  listenTo(b: Backend): Promise<unknown> {
    return Promise.all([
      on(b, 'backtest_loading_progress', (p) => this.onProgress(p)),
      on(b, 'backtest_initial_data', (p) => this.onInitialData(p)),
      on(b, 'backtest_simulation_batch', (p) => this.onBatch(p)),
      on(b, 'backtest_simulation_complete', (p) => this.onComplete(p)),
    ]);
  }
}

// The page's back-tests.
export const backtests = new BacktestRuns({
  run: (cmd, args) => run(cmd, args, true),
  quote: (symbol) => market.quote(symbol).value,
  loaderConfig,
  now: () => Date.now(),
  source: (tbcPath) => strategySource(tbcPath),
});
backtests.followSpread();

// The back-test events, read from when the back-test view is first shown.
let followed = false;
export async function followBacktests(b: Backend = backend): Promise<void> {
  if (followed) return;
  followed = true;
  await backtests.listenTo(b);
}
