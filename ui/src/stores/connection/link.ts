// The connection to the venue as the back end reports it.
import { signal } from '@preact/signals';
import { loaderSettings } from '../charts/charts';

export type LinkStatus = 'disconnected' | 'connecting' | 'connected' | 'error';
export const link = {
  status: signal<LinkStatus>('disconnected'),
  provider: signal<string>(''),
  error: signal<string>(''),
  account: signal<string>(''),
  ping: signal<number | undefined>(undefined),
  // Where the chart loader fetches candle history for this connection.
  historyUrl: signal<string>(''),
};

// A chart loader's settings for this connection (the back-tester's own loader too).
export function loaderConfig(symbol: string, interval: string): Record<string, unknown> {
  return loaderSettings(symbol, interval, link.provider.value, link.historyUrl.value);
}
