import { describe, expect, it } from 'vitest';
import { closeReasonText, fillPrice, filterHistory, HistoryStore, inSession, orderStatusText, periodStart, placedAt, sessionIndex, totals } from './history';
import type { ClosedPosition, CompletedOrder } from '../../generated/records';

const deal = (id: number, closed: number, pnl: number, symbol = 'EURUSD', account = 5001): ClosedPosition => ({
  position_id: id, deal_id: id + 500000, account_number: account, symbol, side: 'Long', volume: 0.05, entry_price: 1.1,
  exit_price: 1.101, realized_pnl: pnl, commission: 0, swap: 0, stop_loss: null, take_profit: null, opened_at: closed - 60_000,
  closed_at: closed, close_reason: 'Manual', comment: '' });

const order = (id: number, completed: number): CompletedOrder => ({
  order_id: id, account_number: 5001, symbol: 'EURUSD', order_type: 'Limit', side: 'Long', volume: 1, price: 1.2,
  stop_loss: null, take_profit: null, status: 'Canceled', filled_volume: 0, average_fill_price: 0, commission: 0, swap: 0,
  created_at: completed - 1000, completed_at: completed, comment: '' });

describe('HistoryStore', () => {
  it('keeps each deal once across the three events, newest first, and a first load replaces the account', () => {
    const h = new HistoryStore();
    const update = { account_number: 5001, closed_positions: [deal(1, 1000, 5)], completed_orders: [order(9, 1500)], should_clear: false };
    h.apply(update);
    h.apply(update);
    h.apply({ ...update, closed_positions: [deal(2, 2000, -3)], completed_orders: [] });
    expect(h.deals.value.map((d) => d.position_id)).toEqual([2, 1]);
    expect(h.orders.value.map((o) => o.order_id)).toEqual([9]);
    h.apply({ account_number: 5001, closed_positions: [deal(3, 3000, 1)], completed_orders: [], should_clear: true });
    expect(h.deals.value.map((d) => d.position_id)).toEqual([3]);
    expect(h.orders.value).toEqual([]);
    h.apply(null);
    expect(h.deals.value).toHaveLength(1);
  });

  it('filters by period in local days and by symbol, with totals of what is shown', () => {
    const now = new Date(2026, 11, 16, 10, 0, 0).getTime();
    const rows = [deal(1, now - 3_600_000, 10), deal(2, now - 3 * 86_400_000, -4, 'GBPUSD'), deal(3, now - 40 * 86_400_000, 1)];
    const at = (r: ClosedPosition) => r.closed_at;
    expect(periodStart('today', now)).toBe(new Date(2026, 11, 16).getTime());
    expect(filterHistory(rows, at, 'today', '', now).map((r) => r.position_id)).toEqual([1]);
    expect(filterHistory(rows, at, 'week', '', now).map((r) => r.position_id)).toEqual([1, 2]);
    expect(filterHistory(rows, at, 'all', 'EURUSD', now).map((r) => r.position_id)).toEqual([1, 3]);
    expect(totals(filterHistory(rows, at, 'month', '', now))).toEqual({ deals: 2, volume: 0.1, profit: 6 });
  });

  it('keeps a restarted broker\'s records beside older ones with the same ids', () => {
    const h = new HistoryStore();
    const before = { account_number: 5001, closed_positions: [deal(1, 1000, 5)], completed_orders: [order(9, 1500)], should_clear: false };
    h.apply(before);
    // The broker started again and gave the same ids to a later deal and order.
    h.apply({ ...before, closed_positions: [deal(1, 90_000, -2)], completed_orders: [order(9, 95_000)] });
    h.apply(before);
    expect(h.deals.value.map((d) => [d.deal_id, d.closed_at, d.realized_pnl])).toEqual([[500001, 90_000, -2], [500001, 1000, 5]]);
    expect(h.orders.value.map((o) => [o.order_id, o.created_at])).toEqual([[9, 94_000], [9, 500]]);
  });
});

describe('broker sessions', () => {
  it('keeps a restarted broker\'s rows apart from the session before, each with its own totals', () => {
    const h = new HistoryStore();
    // Two deals and an order before the restart at 50_000, the same ids again after it; another account's deal.
    h.apply({ account_number: 5001, closed_positions: [deal(1, 1000, 5), deal(2, 2000, 7), deal(1, 90_000, -2), deal(7, 3000, 4, 'EURUSD', 6001)],
      completed_orders: [order(9, 1500), order(9, 95_000)], should_clear: false });
    h.applySessions({ account_number: 5001, starts: [50_000] });
    h.applySessions({ account_number: 'x', starts: [1] });
    h.applySessions(null);
    expect(h.sessions.value).toEqual({ 5001: [50_000] });
    const deals = h.deals.value, at = (r: ClosedPosition) => r.closed_at;
    const pnl = (rows: ClosedPosition[]) => rows.map((r) => [r.account_number, r.closed_at]);
    // The latest session, then the one before; the other account's single session stays in both.
    expect(pnl(inSession(deals, at, h.sessions.value, 0))).toEqual([[5001, 90_000], [6001, 3000]]);
    expect(pnl(inSession(deals, at, h.sessions.value, 1))).toEqual([[6001, 3000], [5001, 2000], [5001, 1000]]);
    expect(inSession(deals, at, h.sessions.value, 'all')).toHaveLength(4);
    const mine = deals.filter((d) => d.account_number === 5001);
    expect(totals(inSession(mine, at, h.sessions.value, 0))).toEqual({ deals: 1, volume: 0.05, profit: -2 });
    expect(totals(inSession(mine, at, h.sessions.value, 1))).toEqual({ deals: 2, volume: 0.1, profit: 5 + 7 });
    // An order belongs to the session it was placed in.
    expect(inSession(h.orders.value, placedAt, h.sessions.value, 0).map((o) => o.created_at)).toEqual([94_000]);
    expect(inSession(h.orders.value, placedAt, h.sessions.value, 1).map((o) => o.created_at)).toEqual([500]);
  });

  it.each([[[], 5, 0], [[100], 99, 0], [[100], 100, 1], [[100, 200], 150, 1], [[100, 200], 250, 2]])(
    'starts %j: time %j is in session %j', (starts, time, index) => expect(sessionIndex(starts, time)).toBe(index));
});

describe('what History shows of a record', () => {
  it.each([
    ['StopLoss', 'Stop loss'], ['TakeProfit', 'Take profit'], ['StopOut', 'Stop-out'], ['Strategy', 'Strategy'],
    ['Manual', 'Manual'], ['stop_loss', 'Stop loss'], ['Closed', ''], ['Liquidation', 'Liquidation'],
  ])('close reason %j reads %j', (reason, text) => expect(closeReasonText(reason)).toBe(text));

  it('a filled pending order is listed at its fill, one that never filled at no fill', () => {
    const filled = { ...order(1, 1000), status: 'Filled', price: 1.2, filled_volume: 1, average_fill_price: 1.19987 };
    expect(fillPrice(filled)).toBe(1.19987);
    expect(fillPrice(order(2, 1000))).toBeUndefined();
    expect([orderStatusText('Canceled'), orderStatusText('Expired'), orderStatusText('Filled')]).toEqual(['Cancelled', 'Expired', 'Filled']);
  });
});
