import { describe, expect, it } from 'vitest';
import type { Backend } from '../commands';
import { starts, wireStores } from './index';
import { followCompilation } from './editor/compile';
import { followWorkspace } from './editor/workspace';
import { wireAssistant } from './services/assistant';
import { wireCommunity } from './services/community';
import { market } from './market/feed';
import { orders } from './trading/feed';
import { accountInfo } from './account/feed';
import { link } from './connection/link';
import { instances } from './strategies/strategies';
import { logLines } from './notices/notify';
import { followChart } from './charts/feed';
import { followBacktests } from './backtests/run';

// A bridge that records who listens to what and can deliver an event.
function recordingBridge() {
  const heard = new Map<string, ((p: unknown) => void)[]>();
  const b: Backend = {
    invoke: () => Promise.reject(new Error('no back end in this test')),
    listen: async (event, callback) => {
      heard.set(event, [...(heard.get(event) ?? []), callback]);
      return () => {};
    },
  };
  const send = (event: string, payload: unknown) => {
    const handlers = heard.get(event);
    if (!handlers) throw new Error(`nothing listens to ${event}`);
    for (const h of handlers) h(payload);
  };
  return { b, heard, send };
}

// Every event the page took before each store read its own.
const handled = [
  'market_data_binary_batch', 'chart_caches_cleared', 'market_data_batch', 'market_time_update', 'watchlist_updated',
  'symbol_config_snapshot', 'subscription_status', 'positions_binary_batch', 'positions_cleared', 'positions_vanished',
  'orders_vanished', 'orders_cleared', 'orders_delta_batch', 'history_update', 'history_positions_update', 'history_orders_update',
  'history_sessions', 'history_cleared', 'history_orders_cleared', 'balances_cleared', 'account_update', 'balance_update',
  'global_connection_status', 'connection_error', 'ctrader_error', 'connection_status', 'account_auth_success',
  'ctrader_deep_link', 'ping_update', 'strategy_purged', 'tcp_order_response',
  'strategy-log', 'strategy-alert', 'strategy-notify', 'strategy-sound',
  'indicator-log', 'indicator-alert', 'indicator-notify', 'indicator-sound',
  'update-available', 'update-download-progress', 'update-download-complete',
  'chart_data_updated', 'chart_history_start', 'indicator-batch', 'strategy_update', 'page_restarted',
];
// The events of the stores that start with their panels.
const withPanels = [
  'dsl-compilation-progress', 'file-system-changed', 'ai-token', 'ai-stream-finished', 'community-status-updated',
  'community-sync-status', 'backtest_loading_progress', 'backtest_initial_data', 'backtest_simulation_batch',
  'backtest_simulation_complete',
];

describe('the stores and their events', () => {
  it('has each event read by one store only, and every event the page handled still read', async () => {
    const all: Record<string, (b: Backend) => Promise<unknown>> = {
      ...starts, compile: followCompilation, workspace: followWorkspace, assistant: wireAssistant, community: wireCommunity,
      backtests: followBacktests,
    };
    const readers = new Map<string, string[]>();
    for (const [store, start] of Object.entries(all)) {
      const { b, heard } = recordingBridge();
      await start(b).catch(() => undefined); // a start's own first command fails here; its listening is what counts
      for (const [event, handlers] of heard) {
        expect(handlers.length, `${store} listens to ${event} ${handlers.length} times`).toBe(1);
        readers.set(event, [...(readers.get(event) ?? []), store]);
      }
    }
    const shared = [...readers].filter(([, stores]) => stores.length > 1).map(([event, stores]) => `${event}: ${stores.join(', ')}`);
    expect(shared, 'events read by more than one store').toEqual([]);
    expect([...handled, ...withPanels].filter((e) => !readers.has(e)), 'events no store reads any more').toEqual([]);
  });

  it('starts them all from one call, each event reaching its store', async () => {
    const { b, heard, send } = recordingBridge();
    await wireStores(b);
    expect(handled.filter((e) => !heard.has(e)), 'events the start leaves unread').toEqual([]);
    send('watchlist_updated', ['EURUSD', 'XAUUSD']);
    expect(market.watchlist.value).toEqual(['EURUSD', 'XAUUSD']);
    send('orders_delta_batch', { updates: [{ order_id: 7, symbol: 'EURUSD' }] });
    expect([...orders.value.keys()]).toEqual(['7']);
    send('account_update', { balance: 1000 });
    expect(accountInfo.value).toEqual({ balance: 1000 });
    send('ping_update', 42);
    expect(link.ping.value).toBe(42);
    instances.value = [{ id: 'chart_1__Cross_1', name: 'Cross', path: 'Cross.tbc', tbcPath: '/w/Cross.tbc', symbol: 'EURUSD',
      timeframe: '1m', parameters: {}, state: 'running', startedAt: 0 }];
    send('strategy_purged', 'chart_1__Cross_1');
    expect(instances.value[0].state).toBe('stopped');
    send('strategy-log', { msg: 'crossed up', lvl: 'info', instance_id: 'chart_1__Cross_1' });
    expect(logLines.value.at(-1)).toMatchObject({ source: 'strategy', text: 'Cross: crossed up' });
    // A page started again says why, in the log and in a toast.
    send('page_restarted', { reason: "the page's process crashed" });
    expect(logLines.value.at(-1)?.text).toMatch(/^The window's page was started again: the page's process crashed\. /);
    // A malformed payload is said in the log and stops no other handler.
    send('tcp_order_response', null);
    expect(logLines.value.at(-1)?.text).toMatch(/could not be read/);
    // A chart's events reach the charts open.
    const taken: [string, unknown][] = [];
    const stop = followChart({ loader: { onData: (p) => taken.push(['candles', p]), onHistoryStart: (p) => taken.push(['start', p]) },
      indicators: { onBatch: (p) => taken.push(['indicators', p]) }, strategyPlots: { onUpdate: (p) => taken.push(['strategy', p]) } });
    send('chart_data_updated', { symbol: 'EURUSD' });
    send('chart_history_start', { symbol: 'EURUSD', timestamp: 1 });
    send('indicator-batch', { symbol: 'EURUSD', indicators: [] });
    send('strategy_update', { instanceId: 's1' });
    stop();
    send('chart_data_updated', { symbol: 'GBPUSD' });
    expect(taken).toEqual([['candles', { symbol: 'EURUSD' }], ['start', { symbol: 'EURUSD', timestamp: 1 }],
      ['indicators', { symbol: 'EURUSD', indicators: [] }], ['strategy', { instanceId: 's1' }]]);
    instances.value = [];
  });
});
