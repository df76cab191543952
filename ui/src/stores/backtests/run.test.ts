import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Backend } from '../../commands';
import { formatTime } from '../../format';
import { BacktestRuns, equityOf } from './run';
import { defaultSettings, period, type BtSettings, type EquityPoint } from './backtest';
import type { ParameterDefinition } from '../../generated/records';

const M = 60_000;
const now = Date.parse('2026-12-16T09:30:00Z');
const settings: BtSettings = { ...defaultSettings(now), module: 'strategies/Cross.tbc', symbol: 'eurusd', from: '2026-12-14', to: '2026-12-15' };
const start = period(settings, now)!.start;

type Answer = { ok: true; value: unknown } | { ok: false; error: string };

// The back end as the store sees it: each command recorded; `run_backtest`
// answered when the test says, so the run's events come while it runs.
function backEnd(answers: Record<string, Answer> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const waiting = new Map<string, () => void>();
  let finish: (a: Answer) => void = () => {};
  const deps = {
    run: async <T,>(cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      waiting.get(cmd)?.();
      if (cmd === 'run_backtest') return new Promise<Answer>((r) => (finish = r)) as Promise<{ ok: true; value: T }>;
      return (answers[cmd] ?? { ok: true, value: cmd === 'fs_get_absolute_path' ? `/w/${String(args.relativePath)}` : true }) as { ok: true; value: T };
    },
    quote: (symbol: string) => (symbol === 'EURUSD' ? { bid: 1.1, ask: 1.10012, digits: 5 } : { digits: 2 }),
    loaderConfig: (symbol: string, interval: string) => ({ symbol, interval }),
    now: () => now,
  };
  // Resolves once the command was called.
  const asked = (cmd: string) => new Promise<void>((r) => {
    if (calls.some((c) => c.cmd === cmd)) r();
    else waiting.set(cmd, r);
  });
  const events = new Map<string, (p: unknown) => void>();
  const bridge: Backend = {
    invoke: () => Promise.reject(new Error('commands go through run')),
    listen: async (event, callback) => {
      events.set(event, callback);
      return () => {};
    },
  };
  const send = (event: string, p: unknown) => events.get(event)!(p);
  return { deps, calls, asked, finish: (a: Answer) => finish(a), bridge, send, named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

// A batch of frames as the back end sends them, each carrying the account's equity.
const batch = (id: string, frames: [number, number][]) => ({ backtest_id: id, ticks: frames.map(([timestamp, equity]) => ({
  timestamp, price: 1.1, isNewCandle: false, candle: null, openPositions: null, orders: null, history: null, indicatorResults: [],
  strategyResult: null, logs: [], stopSimulation: false,
  account: { balance: equity, equity, marginUsed: 0, marginFree: equity, unrealizedPnl: 0, openPositions: 0 } })) });

async function started(answers?: Record<string, Answer>) {
  const b = backEnd(answers);
  const runs = new BacktestRuns(b.deps);
  const stop = runs.followSpread();
  await runs.listenTo(b.bridge);
  runs.settings.value = settings;
  const done = runs.start();
  await b.asked('run_backtest');
  const id = String((b.named('run_backtest')[0].args.config as Record<string, unknown>).backtest_id);
  return { ...b, runs, done, id, stop };
}

beforeEach(() => void vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => void vi.useRealTimers());

describe('a back-test run', () => {
  it('is started with the settings, the symbol in capitals and its own spread in price units', async () => {
    const { calls, runs, id, finish, done, stop, named } = await started();
    expect(calls.map((c) => c.cmd)).toEqual(['fs_get_absolute_path', 'extract_strategy_metadata', 'fs_get_absolute_path',
      'rust_chart_data_lazy_loader_create', 'run_backtest']);
    expect(named('rust_chart_data_lazy_loader_create')[0].args).toEqual({ instanceId: 'rust_lazy_loader_EURUSD_1m', config: { symbol: 'EURUSD', interval: '1m' } });
    const config = named('run_backtest')[0].args.config as Record<string, unknown>;
    // The spread of the quote, in points at the symbol's five digits, back in price units.
    const points = Math.round((1.10012 - 1.1) * 1e5);
    expect(config).toMatchObject({ symbol: 'EURUSD', backtest_id: id, start_time: start, spread_model: { Fixed: points / 1e5 },
      strategy_request: { tbcPath: '/w/strategies/Cross.tbc' } });
    expect(id).not.toContain('_');
    expect([runs.phase.value, runs.note.value, runs.shown.value.symbol]).toEqual(['loading', 'Loading history', 'EURUSD']);
    finish({ ok: true, value: { trades: [], equityCurve: [] } });
    await done;
    stop();
  });

  it('follows its own events only, acknowledging every batch, and keeps the equity seen with the result\'s', async () => {
    const { runs, id, send, named, finish, done, deps, stop } = await started();
    send('backtest_loading_progress', { backtest_id: 'bt1', progress: 90, message: 'Another run' });
    send('backtest_loading_progress', { backtest_id: id, progress: 40, message: 'Loading EURUSD' });
    expect([runs.loadPct.value, runs.note.value]).toEqual([40, 'Loading EURUSD']);
    send('backtest_initial_data', { backtest_id: id, candles: [], indicators: [] });
    expect([runs.phase.value, runs.note.value]).toEqual(['playing', 'Playing back']);
    // Loading reports after the playback began say nothing more.
    send('backtest_loading_progress', { backtest_id: id, progress: 80, message: 'Late' });
    expect(runs.loadPct.value).toBe(40);

    const batches: [number, number][][] = [[[start + M, 9_900], [start + 2 * M, 10_200]], [[start + 3 * M, 9_690]]];
    send('backtest_simulation_batch', batch(id, batches[0]));
    send('backtest_simulation_batch', batch('bt1', [[start + 9 * M, 1]]));
    send('backtest_simulation_batch', batch(id, batches[1]));
    expect(named('request_more_ticks').map((c) => c.args.id)).toEqual([id, 'bt1', id]);
    expect(runs.reached.value).toBe(start + 3 * M);
    send('backtest_simulation_complete', { backtest_id: id });
    expect(runs.note.value).toBe('Finishing');

    const own: EquityPoint[] = [{ timestamp: start, equity: 10_000, drawdown: 0 }, { timestamp: start + 4 * M, equity: 9_700, drawdown: 3 }];
    finish({ ok: true, value: { totalTrades: 0, trades: [], equityCurve: own } });
    await done;
    // A point for each batch, at its last frame; its drawdown is the fall
    // from the highest equity of the points before it, in percent.
    let peak = 0;
    const seen = batches.map((b) => b[b.length - 1]).map(([timestamp, equity]) => {
      peak = Math.max(peak, equity);
      return { timestamp, equity, drawdown: ((peak - equity) / peak) * 100 };
    });
    expect(runs.result.value!.equityCurve).toEqual([own[0], ...seen, own[1]]);
    expect([runs.phase.value, runs.note.value]).toEqual(['done', '']);

    vi.runAllTimers();
    const saved = named('save_backtest_state').at(-1)!.args.state as Record<string, unknown>;
    expect(saved).toMatchObject({ config: { settings }, active_top_tab: 'backtest', last_updated: deps.now(),
      results_summary: { phase: 'done', symbol: 'EURUSD', minutes: 1, result: { totalTrades: 0 } } });
    stop();
  });

  it('stops where it was cancelled, the result cut there', async () => {
    const { runs, id, send, named, finish, done, stop } = await started();
    send('backtest_simulation_batch', batch(id, [[start + 5 * M, 10_000]]));
    await runs.cancel();
    expect(named('cancel_backtest').map((c) => c.args)).toEqual([{ backtest_id: id }]);
    expect(runs.note.value).toBe('Cancelling');
    const curve = [{ timestamp: start, equity: 10_000, drawdown: 0 }, { timestamp: start + 9 * M, equity: 10_100, drawdown: 0 }];
    finish({ ok: true, value: { cancelled: true, equityCurve: curve } });
    await done;
    expect(runs.phase.value).toBe('cancelled');
    expect(runs.result.value!.equityCurve!.map((p) => p.timestamp)).toEqual([start, start + 5 * M]);
    expect(runs.note.value).toBe(`The back-test was cancelled at ${formatTime(start + 5 * M)}; the results cover the run up to then.`);
    stop();
  });

  it.each([
    ['the run fails', false, 'failed', 'The back-test failed: no history'],
    ['the run fails once cancelled', true, 'cancelled', 'The back-test was cancelled.'],
  ])('says so when %s', async (_, cancel, phase, note) => {
    const { runs, finish, done, stop } = await started();
    if (cancel) await runs.cancel();
    finish({ ok: false, error: 'no history' });
    await done;
    expect([runs.phase.value, runs.note.value, runs.result.value]).toEqual([phase, note, null]);
    stop();
  });

  it.each([
    ['the module is not found', { fs_get_absolute_path: { ok: false, error: 'gone' } }, 'Cannot read strategies/Cross.tbc: gone'],
    ['its parameters cannot be read', { extract_strategy_metadata: { ok: false, error: 'not a module' } }, 'Cannot read strategies/Cross.tbc: not a module'],
    ['the history cannot be loaded', { rust_chart_data_lazy_loader_create: { ok: false, error: 'no provider' } },
      'Cannot load the history of EURUSD: no provider'],
  ] as [string, Record<string, Answer>, string][])('does not start when %s', async (_, answers, note) => {
    const b = backEnd(answers);
    const runs = new BacktestRuns(b.deps);
    const stop = runs.followSpread();
    runs.settings.value = settings;
    await runs.start();
    expect(b.named('run_backtest')).toEqual([]);
    expect([runs.phase.value, runs.note.value]).toEqual(['failed', note]);
    stop();
  });

  it('does not start with settings that have a problem', async () => {
    const b = backEnd();
    const runs = new BacktestRuns(b.deps);
    runs.settings.value = { ...settings, balance: '0' };
    await runs.start();
    expect(b.calls).toEqual([]);
    expect(runs.phase.value).toBe('idle');
  });
});

describe('the back-test form kept', () => {
  it('is read back once with the last results, and a new form starts on the chart\'s symbol', async () => {
    const saved = { config: { settings: { ...settings, symbol: '' } }, results_summary: { result: { totalTrades: 3 }, candles: [],
      phase: 'cancelled', note: 'Stopped early', symbol: 'XAUUSD', minutes: 5 } };
    const b = backEnd({ get_backtest_state: { ok: true, value: saved } });
    const runs = new BacktestRuns(b.deps);
    await runs.restore();
    await runs.restore();
    expect(b.named('get_backtest_state')).toHaveLength(1);
    expect([runs.phase.value, runs.note.value, runs.result.value]).toEqual(['cancelled', 'Stopped early', { totalTrades: 3 }]);
    expect(runs.shown.value).toEqual({ symbol: 'XAUUSD', minutes: 5, start: 0, end: 0 });
    runs.startOn('GBPUSD');
    runs.startOn('USDJPY');
    expect(runs.settings.value.symbol).toBe('GBPUSD');
    // Changes are saved once the typing pauses, the last one kept.
    runs.setField('balance', '500');
    runs.typeSpread('7');
    expect(b.named('save_backtest_state')).toEqual([]);
    vi.runAllTimers();
    const kept = b.named('save_backtest_state').map((c) => (c.args.state as { config: { settings: BtSettings } }).config.settings);
    expect(kept).toEqual([{ ...settings, symbol: 'GBPUSD', balance: '500', spreadPoints: '7', spreadTyped: true }]);
  });

  it("takes the symbol's spread once it has a price, until the trader types one", () => {
    const b = backEnd();
    const runs = new BacktestRuns(b.deps);
    const stop = runs.followSpread();
    runs.settings.value = { ...settings, symbol: 'XAUUSD' };
    expect(runs.ownSpread.value).toEqual({ symbol: 'XAUUSD', points: undefined });
    expect(runs.problems().spreadPoints).toBe('XAUUSD has no price yet: type the spread in points.');
    runs.setField('symbol', 'EURUSD');
    expect(runs.ownSpread.value).toEqual({ symbol: 'EURUSD', points: Math.round((1.10012 - 1.1) * 1e5) });
    expect(runs.problems()).toEqual({});
    stop();
  });
});

describe("the strategy's own parameters", () => {
  const param = (over: Partial<ParameterDefinition>): ParameterDefinition => ({ name: 'lots', param_type: 'Double', default_value: { Double: 0.1 },
    min_value: 0.01, max_value: null, allowed_values: null, label: null, enum_name: null, max_length: null, ...over });
  const params = [param({}), param({ name: 'side', label: 'Side', param_type: 'Enum', default_value: { Double: 3 }, min_value: null })];
  const source = 'enum Side { LongOnly = 1, ShortOnly = 2, Both = 3 }\nparameters {\n  double lots = 0.1;\n  Side side = Both;\n}\n';
  function form(saved?: unknown) {
    const b = backEnd({ extract_strategy_metadata: { ok: true, value: { name: 'Cross', parameters: params } },
      ...(saved ? { get_backtest_state: { ok: true, value: saved } } : {}) });
    const runs = new BacktestRuns({ ...b.deps, source: async (path: string) => (path === 'strategies/Cross.tbc' ? source : '') });
    const stop = runs.followSpread();
    return { ...b, runs, stop };
  }

  it('are offered at their defaults, run as typed, named in the results and kept with the settings', async () => {
    const { runs, named, asked, finish, stop } = form();
    runs.settings.value = settings;
    await runs.loadForm();
    expect(runs.paramTexts()).toEqual({ lots: '0.1', side: '3' });
    // The enumeration's member other than the default, chosen by its number.
    runs.setParam('side', '2');
    const done = runs.start();
    await asked('run_backtest');
    const request = (named('run_backtest')[0].args.config as { strategy_request: unknown }).strategy_request;
    expect(request).toMatchObject({ tbcPath: '/w/strategies/Cross.tbc', parameters: { lots: 0.1, side: 2 } });
    const used = [{ label: 'lots', text: '0.1' }, { label: 'Side', text: 'ShortOnly' }];
    expect(runs.shown.value.parameters).toEqual(used);
    finish({ ok: true, value: { trades: [], equityCurve: [] } });
    await done;
    vi.runAllTimers();
    const state = named('save_backtest_state').pop()!.args.state as { config: { settings: BtSettings }; results_summary: { parameters: unknown } };
    expect([state.config.settings.params, state.results_summary.parameters]).toEqual([{ side: '2' }, used]);
    stop();
  });

  it('hold the run back while one is wrong, saying why', async () => {
    const { runs, named, stop } = form();
    runs.settings.value = settings;
    await runs.loadForm();
    runs.setParam('lots', 'x');
    expect(runs.checkedParams()?.errors).toEqual({ lots: 'lots must be a number' });
    await runs.start();
    expect(named('run_backtest')).toEqual([]);
    stop();
  });

  it('come back as saved, for the parameters the strategy still has; another strategy starts from its defaults', async () => {
    const summary = { result: { totalTrades: 1 }, candles: [], phase: 'done', note: '', symbol: 'EURUSD', minutes: 1,
      parameters: [{ label: 'Side', text: 'ShortOnly' }, { label: 3 }] };
    const { runs, named, stop } = form({ config: { settings: { ...settings, params: { side: '2', gone: '7', bad: 5 } } }, results_summary: summary });
    await runs.restore();
    expect(runs.settings.value.params).toEqual({ side: '2', gone: '7' });
    expect(runs.shown.value.parameters).toEqual([{ label: 'Side', text: 'ShortOnly' }]);
    await runs.loadForm();
    expect(runs.paramTexts()).toEqual({ lots: '0.1', side: '2' });
    vi.runAllTimers();
    runs.setParam('lots', '0.5');
    vi.runAllTimers();
    const saved = named('save_backtest_state').map((c) => (c.args.state as { config: { settings: BtSettings } }).config.settings.params);
    expect(saved[saved.length - 1]).toEqual({ side: '2', gone: '7', lots: '0.5' });
    runs.setField('module', 'strategies/Other.tbc');
    expect(runs.settings.value.params).toEqual({});
    stop();
  });
});

describe("the run's equity", () => {
  it('puts the points of the result and of the playback in time order', () => {
    const p = (timestamp: number) => ({ timestamp, equity: timestamp, drawdown: 0 });
    expect(equityOf([p(1), p(5)], [p(2), p(3), p(6)]).map((q) => q.timestamp)).toEqual([1, 2, 3, 5, 6]);
  });
});
