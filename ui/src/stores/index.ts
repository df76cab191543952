// The stores fed from the start: each takes its own events from the back
// end. The editor, assistant and community stores start with their panels.
import { backend, type Backend } from '../commands';
import { wireAccount } from './account/feed';
import { wireCharts } from './charts/feed';
import { wireConnection } from './connection/feed';
import { wireMarket } from './market/feed';
import { wirePage } from './notices/page';
import { wireUpdates } from './services/updates';
import { wireStrategies } from './strategies/feed';
import { wireTrading } from './trading/feed';

export const starts: Record<string, (b: Backend) => Promise<unknown>> = {
  market: wireMarket, trading: wireTrading, account: wireAccount, charts: wireCharts,
  connection: wireConnection, strategies: wireStrategies, updates: wireUpdates, page: wirePage,
};

export async function wireStores(b: Backend = backend): Promise<void> {
  await Promise.all(Object.values(starts).map((start) => start(b)));
}
