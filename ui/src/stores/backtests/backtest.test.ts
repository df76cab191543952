import { describe, expect, it } from 'vitest';
import {
  bySecond, defaultSettings, followSpread, overallProgress, period, quoteSpreadPoints, restoreSettings, runSpreadPoints,
  settingsProblems, perBar, thin, timeframeMinutes, toConfig, tradeMarks, type Trade,
} from './backtest';
import { readProgress } from './backtestFrames';

const now = Date.parse('2026-12-16T09:30:00Z');
const base = { ...defaultSettings(now), module: 'strategies/a.tbc', symbol: 'EURUSD' };
const eurusd = { symbol: 'EURUSD', points: 12 };

describe('back-test settings', () => {
  it('covers whole days, the last one up to now', () => {
    expect(period({ ...base, from: '2026-12-01', to: '2026-12-07' }, now)).toEqual({ start: Date.parse('2026-12-01T00:00:00Z'), end: Date.parse('2026-12-08T00:00:00Z') });
    expect(period({ ...base, from: '2026-12-15', to: '2026-12-16' }, now)!.end).toBe(now);
  });

  it.each([
    [{}, {}],
    [{ module: '' }, { module: 'Choose a compiled strategy.' }],
    [{ symbol: ' ' }, { symbol: 'Choose a symbol.' }],
    [{ from: '2026-12-09', to: '2026-12-08' }, { to: 'The last day comes before the first.' }],
    [{ from: '2026-12-17', to: '2026-12-18' }, { from: 'The first day is in the future.' }],
    [{ from: 'last week' }, { from: 'Enter the first day as a date.' }],
    [{ balance: '0' }, { balance: 'The balance must be a positive number.' }],
    [{ balance: 'ten' }, { balance: 'The balance must be a positive number.' }],
    [{ leverage: '0.5' }, { leverage: 'The leverage must be 1 or more.' }],
    [{ spreadPoints: '-1', spreadTyped: true }, { spreadPoints: 'The spread must be 0 or more points.' }],
    [{ spreadPoints: '', spreadTyped: true }, { spreadPoints: 'The spread must be 0 or more points.' }],
    [{ spreadPoints: '0', spreadTyped: true }, {}],
    // Another symbol than the one whose spread is held, with no price yet.
    [{ symbol: 'XAUUSD' }, { spreadPoints: 'XAUUSD has no price yet: type the spread in points.' }],
    [{ symbol: 'XAUUSD', spreadPoints: '30', spreadTyped: true }, {}],
  ])('%j is refused with %j', (change, problems) => expect(settingsProblems({ ...base, ...change } as typeof base, now, eurusd)).toEqual(problems));

  it('offers the symbol\'s spread in points, taken once a symbol, until the trader types one', () => {
    expect(quoteSpreadPoints({ bid: 1.08412, ask: 1.08424, digits: 5 })).toBe(12);
    expect(quoteSpreadPoints({ bid: 2650.1, ask: 2650.45, digits: 2 })).toBe(35);
    expect(quoteSpreadPoints({ digits: 5 })).toBeUndefined();
    // The symbols a trader types on the way, and ticks whose spread moves.
    let held = followSpread(undefined, 'EUR', undefined);
    held = followSpread(held, 'EURUSD', undefined);
    expect(runSpreadPoints(base, held)).toBe('');
    held = followSpread(held, 'EURUSD', 12);
    held = followSpread(held, 'EURUSD', 19);
    expect(runSpreadPoints(base, held)).toBe('12');
    held = followSpread(held, 'XAUUSD', 35);
    expect(runSpreadPoints({ ...base, symbol: 'xauusd' }, held)).toBe('35');
    // What was held for another symbol is never given to this one.
    expect(runSpreadPoints(base, held)).toBe('');
    expect(runSpreadPoints({ ...base, spreadPoints: '4', spreadTyped: true }, held)).toBe('4');
  });

  it('makes the configuration record with the spread in price units and no cost model it does not apply', () => {
    const s = { ...base, symbol: 'eurusd ', timeframe: '5m', from: '2026-12-01', to: '2026-12-01', balance: '5000', leverage: '30' };
    const c = toConfig(s, 'C:/a.tbc', 'bt1', 12, 5, now);
    expect(c).toMatchObject({ symbol: 'EURUSD', timeframe: '5m', start_time: Date.parse('2026-12-01T00:00:00Z'), end_time: Date.parse('2026-12-02T00:00:00Z'),
      commission_model: 'None', slippage_model: 'None', initial_balance: 5000, leverage: 30, backtest_id: 'bt1', indicators: [],
      strategy_request: { tbcPath: 'C:/a.tbc', instanceId: 'chart_tester_0__bt1', parameters: {} } });
    expect((c.spread_model as { Fixed: number }).Fixed).toBeCloseTo(0.00012, 12);
    expect((toConfig(s, 'x', 'b', 35, 2, now).spread_model as { Fixed: number }).Fixed).toBeCloseTo(0.35, 12);
    expect((toConfig(s, 'x', 'b', 0, 5, now).spread_model as { Fixed: number }).Fixed).toBe(0);
  });

  it('reads back saved settings, dropping what it does not know', () => {
    const s = restoreSettings({ symbol: 'XAUUSD', commission: 'FixedPerTrade', balance: 7, extra: 'x' }, now);
    expect(s.symbol).toBe('XAUUSD');
    expect(s.balance).toBe('10000');
    expect('extra' in s).toBe(false);
    expect('commission' in s).toBe(false);
    expect(restoreSettings(null, now)).toEqual(defaultSettings(now));
    // A spread kept from before, in price units, is not read as points.
    expect(restoreSettings({ spread: '0.0002' }, now).spreadTyped).toBe(false);
    expect(restoreSettings({ spreadPoints: '9', spreadTyped: false }, now).spreadPoints).toBe('');
    expect(restoreSettings({ spreadPoints: '9', spreadTyped: true }, now)).toMatchObject({ spreadPoints: '9', spreadTyped: true });
  });
});

describe('the run as drawn', () => {
  it.each([['1m', 1], ['5m', 5], ['1h', 60], ['4h', 240], ['1d', 1440], ['M5', 1]])('timeframe %s is %d minutes', (tf, m) => expect(timeframeMinutes(tf)).toBe(m));

  it('thins a long curve keeping its first, last, lowest and highest points', () => {
    const pts = Array.from({ length: 10_000 }, (_, i) => ({ timestamp: i, v: i === 4321 ? -50 : i === 777 ? 99 : Math.sin(i) }));
    const out = thin(pts, 500, (p) => p.v);
    expect(out.length).toBeLessThanOrEqual(502);
    expect(out[0]).toBe(pts[0]);
    expect(out[out.length - 1]).toBe(pts[pts.length - 1]);
    expect(out).toContain(pts[4321]);
    expect(out).toContain(pts[777]);
    expect(out.every((p, i) => i === 0 || p.timestamp > out[i - 1].timestamp)).toBe(true);
  });

  it('draws the equity one point a bar, at the bar\'s time, with its last equity and deepest drawdown', () => {
    const M = 60_000;
    const pt = (t: number, equity: number, drawdown: number) => ({ timestamp: t, equity, drawdown });
    // A bar without a point (10:00 here) holds the last known one.
    expect(perBar([pt(1000, 100, 0), pt(3 * M + 7, 98, -2), pt(4 * M, 99, -1), pt(5 * M + 1, 101, 0), pt(16 * M, 97, -3.5)], 5)).toEqual([
      pt(0, 99, -2), pt(5 * M, 101, 0), pt(10 * M, 101, 0), pt(15 * M, 97, -3.5),
    ]);
    expect(perBar([], 5)).toEqual([]);
    // Ten years of minutes: drawn from the points themselves.
    expect(perBar([pt(0, 1, 0), pt(10 * 365 * 1440 * M, 2, 0)], 1)).toEqual([pt(0, 1, 0), pt(10 * 365 * 1440 * M, 2, 0)]);
  });

  it('marks every trade of the period on its bars, several on one bar counted', () => {
    const M = 60_000;
    const trade = (at: number, side: string, ms: number | null): Trade => ({ tradeId: at, timestamp: at, symbol: 'EURUSD', side, size: 0.1,
      entryPrice: 1, exitPrice: ms === null ? null : 1.1, pnl: 0, durationMs: ms ?? 0, commission: 0 });
    const trades = [
      trade(0, 'Long', 4000), trade(10_000, 'Long', 4000), trade(20_000, 'Short', 2 * M),
      trade(6 * M, 'Long', null), trade(40 * M, 'Long', M), // the last opens past the chart's last bar
    ];
    expect(tradeMarks(trades, 5, 0, 30 * M).map((m) => [m.time, m.text, m.position])).toEqual([
      [0, '2 Buy', 'belowBar'], [0, 'Sell', 'aboveBar'], [0, '2 Close', 'aboveBar'], [0, 'Close', 'belowBar'],
      [300, 'Buy', 'belowBar'],
    ]);
    // More marks than fit with their words: shapes alone, on the same bars.
    const many = tradeMarks(trades, 5, 0, 30 * M, 4);
    expect(many.map((m) => [m.time, m.shape, m.text])).toEqual([[0, 'arrowUp', ''], [0, 'arrowDown', ''], [0, 'circle', ''], [0, 'circle', ''], [300, 'arrowUp', '']]);
  });

  it('keeps one point a second, the latest value', () => {
    expect(bySecond([{ time: 1, value: 1 }, { time: 1, value: 2 }, { time: 2, value: 3 }])).toEqual([{ time: 1, value: 2 }, { time: 2, value: 3 }]);
  });

  it.each([
    ['loading', 50, undefined, 10],
    ['loading', 100, undefined, 20],
    ['playing', 100, undefined, 20],
    ['playing', 100, 50, 60],
    ['playing', 100, 200, 100],
  ] as const)('%s at %d%% having reached %s is %d%%', (phase, loading, reached, pct) => expect(overallProgress(phase, loading, reached, 0, 100)).toBe(pct));
});

describe('the stream reader', () => {
  it('clamps the loading progress', () => {
    expect(readProgress({ backtest_id: 'a', progress: 140, message: 'm' })).toEqual({ id: 'a', progress: 100, message: 'm' });
    expect(readProgress({ progress: 'x' }).progress).toBe(0);
  });
});
