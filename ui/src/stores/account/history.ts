// The account's history: closed positions and completed orders from the
// history events, kept once each, filtered by period and symbol, with totals.
import { signal } from '@preact/signals';
import type { ClosedPosition, CompletedOrder } from '../../generated/records';

export type Period = 'today' | 'week' | 'month' | 'all';

export interface HistoryTotals { deals: number; volume: number; profit: number }

function asList<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export class HistoryStore {
  readonly deals = signal<ClosedPosition[]>([]);
  readonly orders = signal<CompletedOrder[]>([]);
  // By account: when each broker session after the first began (ms, oldest
  // first), as `history_sessions` tells it. A restarted broker starts afresh:
  // its ids are given out again and its deals are no continuation of the
  // ones before.
  readonly sessions = signal<Record<string, number[]>>({});

  applySessions(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    if (typeof p.account_number !== 'number' || !Array.isArray(p.starts)) return;
    const starts = p.starts.filter((t): t is number => typeof t === 'number').sort((a, b) => a - b);
    this.sessions.value = { ...this.sessions.value, [String(p.account_number)]: starts };
  }

  // A `history_update` payload. A first load (should_clear) replaces what the
  // account had; later updates add what is new.
  apply(payload: unknown): void {
    const p = (payload ?? {}) as Record<string, unknown>;
    const deals = asList<ClosedPosition>(p.closed_positions);
    const orders = asList<CompletedOrder>(p.completed_orders);
    const account = typeof p.account_number === 'number' ? p.account_number : undefined;
    // Keyed by id and time: a restarted broker may give an id out again.
    const keep = <T extends { account_number: number }>(list: T[]) =>
      p.should_clear === true ? list.filter((r) => account !== undefined && r.account_number !== account) : list;
    this.deals.value = merge(keep(this.deals.value), deals, (d) => `${d.account_number}/${d.deal_id}/${d.position_id}/${d.closed_at}`,
      (d) => d.closed_at);
    this.orders.value = merge(keep(this.orders.value), orders, (o) => `${o.account_number}/${o.order_id}/${o.created_at}`, (o) => o.completed_at);
  }

  clearDeals(): void {
    this.deals.value = [];
  }

  clearOrders(): void {
    this.orders.value = [];
  }
}

function merge<T>(held: T[], incoming: T[], key: (r: T) => string, time: (r: T) => number): T[] {
  if (incoming.length === 0) return held;
  const byKey = new Map(held.map((r) => [key(r), r]));
  for (const r of incoming) byKey.set(key(r), r);
  return [...byKey.values()].sort((a, b) => time(b) - time(a));
}

// The first moment of the period in local time; 0 for all.
export function periodStart(period: Period, now: number = Date.now()): number {
  if (period === 'all') return 0;
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  if (period === 'week') d.setDate(d.getDate() - 6);
  if (period === 'month') d.setDate(d.getDate() - 29);
  return d.getTime();
}

export function filterHistory<T extends { symbol: string }>(rows: T[], time: (r: T) => number, period: Period,
  symbol: string, now: number = Date.now()): T[] {
  const from = periodStart(period, now);
  return rows.filter((r) => time(r) >= from && (!symbol || r.symbol === symbol));
}

// Which session a time falls in: 0 the first, `starts.length` the latest.
export function sessionIndex(starts: number[], time: number): number {
  let i = 0;
  while (i < starts.length && time >= starts[i]) i++;
  return i;
}

// The rows of one broker session of their account, counted back from its
// latest (0); 'all' keeps every row. Accounts of one session keep theirs.
export function inSession<T extends { account_number: number }>(rows: T[], time: (r: T) => number,
  sessions: Record<string, number[]>, back: number | 'all'): T[] {
  if (back === 'all') return rows;
  return rows.filter((r) => {
    const starts = sessions[String(r.account_number)] ?? [];
    return starts.length === 0 || sessionIndex(starts, time(r)) === starts.length - back;
  });
}

// The time a completed order belongs to its session by: when it was placed.
export const placedAt = (o: CompletedOrder) => o.created_at || o.completed_at;

export function totals(deals: ClosedPosition[]): HistoryTotals {
  let volume = 0;
  let profit = 0;
  for (const d of deals) {
    volume += d.volume;
    profit += d.realized_pnl;
  }
  return { deals: deals.length, volume: Number(volume.toFixed(8)), profit };
}

// Why a position closed, in the trader's words; '' where the venue gave no
// reason of its own.
export function closeReasonText(reason: string): string {
  const k = reason.replace(/[\s_-]/g, '').toLowerCase();
  return ({ manual: 'Manual', client: 'Manual', stoploss: 'Stop loss', sl: 'Stop loss', takeprofit: 'Take profit',
    tp: 'Take profit', stopout: 'Stop-out', strategy: 'Strategy', expert: 'Strategy', closed: '' } as Record<string, string>)[k]
    ?? reason;
}

// The price a completed order filled at; none for one that never filled
// (its own price is the one it asked for, not a deal).
export function fillPrice(o: CompletedOrder): number | undefined {
  return o.filled_volume > 0 && o.average_fill_price > 0 ? o.average_fill_price : undefined;
}

// "Canceled" and the other states as a trader reads them.
export function orderStatusText(status: string): string {
  return ({ Canceled: 'Cancelled', Cancelled: 'Cancelled', PartiallyFilled: 'Partly filled' } as Record<string, string>)[status] ?? status;
}
