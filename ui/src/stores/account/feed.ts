// The account's store (balances, the account's figures, its history) and
// the events that feed it.
import { signal } from '@preact/signals';
import { backend, type Backend } from '../../commands';
import { market } from '../market/feed';
import { on } from '../notices/listen';
import { HistoryStore } from './history';

export const history = new HistoryStore();
export const balances = signal<unknown>(null);
export const accountInfo = signal<Record<string, unknown> | null>(null);

export async function wireAccount(b: Backend = backend): Promise<void> {
  await Promise.all([
    // The same payload comes as all three events; the store keeps each record once.
    on(b, 'history_update', (p) => history.apply(p)),
    on(b, 'history_positions_update', (p) => history.apply(p)),
    on(b, 'history_orders_update', (p) => history.apply(p)),
    on(b, 'history_sessions', (p) => history.applySessions(p)),
    on(b, 'history_cleared', () => history.clearDeals()),
    on(b, 'history_orders_cleared', () => history.clearOrders()),
    on(b, 'balances_cleared', () => { accountInfo.value = null; balances.value = null; market.account.value = undefined; }),
    on(b, 'account_update', (p) => (accountInfo.value = (p as Record<string, unknown>) ?? null)),
    on(b, 'balance_update', (p) => (balances.value = p)),
  ]);
}
