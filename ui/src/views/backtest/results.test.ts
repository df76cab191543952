import { describe, expect, it } from 'vitest';
import { fillPrice, formatStat, parametersText, runCharts, runDigits, statLines, statRows, tradeLine, tradePage, tradesPerPage } from './results';
import { defaultSettings, toConfig, type Trade } from '../../stores/backtests/backtest';
import { formatTime } from '../../format';

const M = 60_000;
const t0 = Date.parse('2026-12-14T10:00:00Z');

describe('the back-test results', () => {
  it('show the statistics the result holds, in the table\'s order', () => {
    expect(statLines({ executionTimeMs: 4200, totalTrades: 1234, totalReturn: 12.345, netProfit: 1234.5, somethingElse: 5 })).toEqual([
      { key: 'netProfit', label: 'Net profit', text: '1,234.50' },
      { key: 'totalReturn', label: 'Total return', text: '12.35 %' },
      { key: 'totalTrades', label: 'Number of trades', text: '1,234' },
      { key: 'executionTimeMs', label: 'Time taken', text: '4.2 s' },
    ]);
  });

  it.each([
    [12.345, 'percent', '12.35 %'], [-3, 'percent', '-3.00 %'], [1.5, 'ratio', '1.50'], [1234, 'count', '1,234'],
    [-1234.5, 'money', '-1,234.50'], [850, 'duration', '850 ms'], [4200, 'duration', '4.2 s'], [125_000, 'duration', '2 min 5 s'],
    [null, 'ratio', '—'], [Number.NaN, 'percent', '—'],
  ] as const)('%s as %s reads %s', (v, f, text) => expect(formatStat(v, f)).toBe(text));

  it('report no cost the run does not charge as paid', () => {
    const config = toConfig({ ...defaultSettings(t0), module: 'a.tbc', symbol: 'EURUSD' }, '/w/a.tbc', 'bt1', 0, 5, t0);
    expect(config.commission_model).toBe('None');
    expect(statRows.map(([k]) => k)).not.toContain('totalCommission');
  });

  const trade = (side: string, exitPrice: number | null, pnl: number): Trade => ({ tradeId: 7, timestamp: t0, symbol: 'EURUSD', side, size: 0.1,
    entryPrice: 1.1, exitPrice, pnl, durationMs: exitPrice === null ? 0 : 90_000, commission: 0 });
  it.each([
    ['a long trade closed with a profit', trade('Long', 1.10234, 23.4),
      { side: 'buy', closed: formatTime(t0 + 90_000), exit: '1.10234', profit: '23.40', won: true }],
    ['a short trade still open at a loss', trade('Short', null, -5),
      { side: 'sell', closed: '—', exit: '—', profit: '-5.00', won: false }],
  ])('list %s', (_, t, fields) => {
    expect(tradeLine(t, 5)).toEqual({ id: 7, opened: formatTime(t0), size: 0.1, entry: '1.10000', ...fields });
  });

  it.each([
    [3, 3, 1.1], [0, 0, 2000],
    // The symbol's digits unknown: enough for the run's prices.
    [undefined, 5, 1.1], [-1, 2, 2000],
  ])('show prices at %s digits as %d digits (a price of %s)', (quoted, digits, sample) => expect(runDigits(quoted, sample)).toBe(digits));

  it.each([
    // count, page asked, page shown, pages, first and past-the-last index, the words
    [0, 0, 0, 1, 0, 0, 'The strategy made no trades in this period.'],
    [1, 0, 0, 1, 0, 1, '1 trade.'],
    [tradesPerPage, 3, 0, 1, 0, tradesPerPage, `${tradesPerPage} trades.`],
    [2704, 0, 0, 28, 0, 100, 'Trades 1–100 of 2,704.'],
    [2704, 27, 27, 28, 2700, 2704, 'Trades 2,701–2,704 of 2,704.'],
    // Past either end: the nearest page (a shorter run after a long one).
    [2704, 99, 27, 28, 2700, 2704, 'Trades 2,701–2,704 of 2,704.'],
    [150, -1, 0, 2, 0, 100, 'Trades 1–100 of 150.'],
  ])('list %d trades asked for page %d on page %d of %d, trades %d to %d: "%s"', (count, asked, page, pages, from, to, text) =>
    expect(tradePage(count, asked)).toEqual({ page, pages, from, to, text }));

  it('reach every trade once, page by page', () => {
    const count = 2704;
    const seen: number[] = [];
    for (let p = 0; p < tradePage(count, 0).pages; p++) {
      const pg = tradePage(count, p);
      for (let i = pg.from; i < pg.to; i++) seen.push(i);
    }
    expect(seen).toEqual([...Array(count).keys()]);
  });

  it.each([
    // On the symbol's price steps: its digits.
    [1.1, 5, '1.10000'], [1.08457, 5, '1.08457'], [2000.5, 2, '2000.50'], [150, 0, '150'],
    // Between them: the digits it has, up to three more.
    [1.084567, 5, '1.084567'], [1.0845673918, 5, '1.08456739'], [2000.125, 2, '2000.125'], [150.25, 0, '150.25'],
    [null, 5, '—'], [Number.NaN, 5, '—'],
  ])('show a fill at %s with %d digits as %s', (v, digits, text) => expect(fillPrice(v, digits)).toBe(text));

  it('list profits that follow from the prices shown beside them', () => {
    // Sub-point fills as the tester makes them; a profit rounded to the cent.
    const cs = 100_000;
    const fills: [number, number, number][] = [[1.0845673918, 1.0846712345, 0.1], [1.0999951, 1.0999049, 0.3], [1.1, 1.1001, 1]];
    for (const [entry, exit, size] of fills) {
      const pnl = (exit - entry) * size * cs;
      const line = tradeLine({ ...trade('Long', exit, pnl), entryPrice: entry, size }, 5);
      const fromShown = (Number(line.exit) - Number(line.entry)) * size * cs;
      // The shown prices are off by half their last digit at most; the profit by half a cent.
      expect(Math.abs(fromShown - Number(line.profit))).toBeLessThanOrEqual(0.005 + size * cs * 1e-8 + 1e-9);
      expect(Math.abs(fromShown - Number(line.profit))).toBeLessThan(0.01);
    }
  });

  it.each([
    [undefined, ''],
    [[], 'The strategy has no parameters.'],
    [[{ label: 'lots', text: '0.1' }, { label: 'Side', text: 'ShortOnly' }], 'Parameters: lots 0.1, Side ShortOnly'],
  ])('name the parameters used %j as "%s"', (used, text) => expect(parametersText(used)).toBe(text));

  it('draw the candles and the equity of the run on the same bar times, the drawdown downwards', () => {
    const candles = [0, 1, 2].map((i) => ({ time: t0 + i * 5 * M, open: 1, high: 2, low: 0.5, close: 1.5, volume: 0 }));
    const curve = [{ timestamp: t0 + 30_000, equity: 100, drawdown: 0 }, { timestamp: t0 + 11 * M, equity: 96, drawdown: 4 }];
    const trades = [{ ...trade('Long', 1.2, 1), timestamp: t0 + 6 * M }];
    const drawn = runCharts(candles, { equityCurve: curve, trades }, 5);
    expect(drawn.candles.map((c) => c.time)).toEqual(candles.map((c) => c.time / 1000));
    expect([drawn.first, drawn.last]).toEqual([t0, t0 + 10 * M]);
    // A point a bar; the bar without one holds the last equity.
    expect(drawn.equity).toEqual([[t0, 100], [t0 + 5 * M, 100], [t0 + 10 * M, 96]].map(([t, value]) => ({ time: t / 1000, value })));
    expect(drawn.drawdown.map((p) => -p.value)).toEqual([0, 0, 4]);
    expect(drawn.marks.map((m) => [m.time, m.text])).toEqual([[(t0 + 5 * M) / 1000, 'Buy'], [(t0 + 5 * M) / 1000, 'Close']]);
    expect(runCharts([], null, 1)).toEqual({ candles: [], marks: [], equity: [], drawdown: [], first: 0, last: 0 });
  });
});
