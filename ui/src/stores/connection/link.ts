// The connection to the venue as the back end reports it.
import { batch, signal } from '@preact/signals';
import type { LinkState, LinkStatus } from './status';
import { loaderSettings } from '../charts/charts';

export type { LinkStatus };
export interface ReconnectOffer { provider: string; label: string; account: string }
export const link = {
  status: signal<LinkStatus>('disconnected'),
  provider: signal<string>(''),
  error: signal<string>(''),
  account: signal<string>(''),
  ping: signal<number | undefined>(undefined),
  // The step of the connect under way, and a lost link being brought back.
  progress: signal<string>(''),
  lost: signal(false),
  retryAt: signal<number | undefined>(undefined),
  // The last error the venue's session reported while the link stayed up.
  sessionError: signal<string>(''),
  // Set while the trader's own stop runs, so its "disconnected" is no loss.
  stopping: false,
  // The trader's link is meant to be up (connected, not stopped since):
  // kept for the next start, which then offers to connect it again.
  wanted: signal(false),
  offer: signal<ReconnectOffer | null>(null),
  // Where the chart loader fetches candle history for this connection.
  historyUrl: signal<string>(''),
};

export function linkState(): LinkState {
  return { status: link.status.value, progress: link.progress.value, lost: link.lost.value, retryAt: link.retryAt.value };
}

export function setLinkState(s: LinkState): void {
  batch(() => {
    link.status.value = s.status;
    link.progress.value = s.progress;
    link.lost.value = s.lost;
    link.retryAt.value = s.retryAt;
  });
}

// A chart loader's settings for this connection (the back-tester's own loader too).
export function loaderConfig(symbol: string, interval: string): Record<string, unknown> {
  return loaderSettings(symbol, interval, link.provider.value, link.historyUrl.value);
}
