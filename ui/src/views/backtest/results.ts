// The back-test's results as the trader reads them: the statistics in words,
// the rows of the trade list, and what the run's two charts draw.
import { formatMoney, formatPrice, formatTime, guessDigits } from '../../format';
import { bySecond, perBar, thin, tradeMarks, type EquityPoint, type Result, type Trade, type TradeMark } from '../../stores/backtests/backtest';
import type { Candle } from '../../stores/charts/chart';

export type StatFormat = 'percent' | 'ratio' | 'count' | 'money' | 'duration';
export const statRows: [string, string, StatFormat][] = [
  ['netProfit', 'Net profit', 'money'],
  ['totalReturn', 'Total return', 'percent'],
  ['maxDrawdown', 'Maximum drawdown', 'percent'],
  ['sharpeRatio', 'Sharpe ratio', 'ratio'],
  ['profitFactor', 'Profit factor', 'ratio'],
  ['winRate', 'Win rate', 'percent'],
  ['totalTrades', 'Number of trades', 'count'],
  ['winningTrades', 'Winning trades', 'count'],
  ['losingTrades', 'Losing trades', 'count'],
  ['largestWin', 'Largest win', 'money'],
  ['largestLoss', 'Largest loss', 'money'],
  ['candlesProcessed', 'One-minute candles replayed', 'count'],
  ['executionTimeMs', 'Time taken', 'duration'],
];

export function formatStat(v: unknown, f: StatFormat): string {
  const n = typeof v === 'number' ? v : Number(v);
  if (v === null || v === undefined || !Number.isFinite(n)) return '—';
  switch (f) {
    case 'percent': return `${n.toFixed(2)} %`;
    case 'ratio': return n.toFixed(2);
    case 'count': return Math.round(n).toLocaleString('en-US');
    case 'money': return n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
    case 'duration': return n < 1000 ? `${Math.round(n)} ms` : n < 60_000 ? `${(n / 1000).toFixed(1)} s` : `${Math.floor(n / 60_000)} min ${Math.round((n % 60_000) / 1000)} s`;
  }
}

// The statistics the result holds, in the table's order.
export function statLines(res: Result): { key: string; label: string; text: string }[] {
  return statRows.filter(([k]) => res[k] !== undefined).map(([key, label, f]) => ({ key, label, text: formatStat(res[key], f) }));
}

// Prices of the run at the symbol's digits, guessed from a price while the symbol has none.
export function runDigits(quoted: number | undefined, sample: number): number {
  return typeof quoted === 'number' && quoted >= 0 ? quoted : guessDigits(sample);
}

// A fill price at the symbol's digits, or with as many more (up to three) as
// it has: the tester fills between the symbol's price steps, and a profit
// follows from the prices it is shown beside only when they are not rounded.
export const fillDigits = 3;
export function fillPrice(value: number | null | undefined, digits: number): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return '—';
  const d = Math.max(0, Math.min(10, Math.trunc(digits)));
  const text = formatPrice(value, d + fillDigits);
  const point = text.indexOf('.');
  let end = text.length;
  while (end > point + d + 1 && text[end - 1] === '0') end--;
  return text.slice(0, d === 0 && end === point + 1 ? point : end);
}

// One row of the trade list.
export interface TradeLine {
  id: number; opened: string; closed: string; side: 'buy' | 'sell'; size: number; entry: string; exit: string; profit: string; won: boolean;
}
export function tradeLine(t: Trade, digits: number): TradeLine {
  const closed = t.exitPrice !== null && t.exitPrice !== undefined;
  return {
    id: t.tradeId, opened: formatTime(t.timestamp), closed: closed ? formatTime(t.timestamp + (t.durationMs || 0)) : '—',
    side: t.side === 'Short' ? 'sell' : 'buy', size: t.size, entry: fillPrice(t.entryPrice, digits),
    exit: fillPrice(t.exitPrice, digits), profit: formatMoney(t.pnl), won: t.pnl >= 0,
  };
}

// The trade list a page at a time: the page asked for kept within the
// list, the trades it holds (`from` inclusive, `to` exclusive) and what it
// says of them.
export const tradesPerPage = 100;
export interface TradePage { page: number; pages: number; from: number; to: number; text: string }
export function tradePage(count: number, asked: number, per = tradesPerPage): TradePage {
  const pages = Math.max(1, Math.ceil(count / per));
  const page = Math.min(pages - 1, Math.max(0, Math.trunc(asked) || 0));
  const from = page * per;
  const to = Math.min(count, from + per);
  const text = count === 0 ? 'The strategy made no trades in this period.'
    : pages === 1 ? `${count.toLocaleString('en-US')} ${count === 1 ? 'trade' : 'trades'}.`
      : `Trades ${(from + 1).toLocaleString('en-US')}–${to.toLocaleString('en-US')} of ${count.toLocaleString('en-US')}.`;
  return { page, pages, from, to, text };
}

// The parameters the run was given, as one line.
export function parametersText(used: { label: string; text: string }[] | undefined): string {
  if (!used) return '';
  return used.length ? `Parameters: ${used.map((u) => `${u.label} ${u.text}`).join(', ')}` : 'The strategy has no parameters.';
}

// What the run's charts draw: its candles (times in seconds) with the
// trades marked on their bars, and the equity and drawdown one point a bar,
// the drawdown downwards.
export interface RunCharts {
  candles: { time: number; open: number; high: number; low: number; close: number }[];
  marks: TradeMark[];
  equity: { time: number; value: number }[];
  drawdown: { time: number; value: number }[];
  // The first and last candle's times (ms), 0 without candles.
  first: number;
  last: number;
}
export function runCharts(candles: Candle[], res: Result | null, minutes: number): RunCharts {
  const first = candles[0]?.time ?? 0;
  const last = candles[candles.length - 1]?.time ?? 0;
  const points = thin(perBar(res?.equityCurve ?? [], minutes), 3000, (p: EquityPoint) => p.equity);
  return {
    candles: candles.map((c) => ({ time: c.time / 1000, open: c.open, high: c.high, low: c.low, close: c.close })),
    marks: tradeMarks(res?.trades ?? [], minutes, first, last),
    equity: bySecond(points.map((p) => ({ time: Math.floor(p.timestamp / 1000), value: p.equity }))),
    drawdown: bySecond(points.map((p) => ({ time: Math.floor(p.timestamp / 1000), value: -Math.abs(p.drawdown) }))),
    first,
    last,
  };
}
