// Connecting and disconnecting with what the connection form holds; the
// form's Connect and the status bar's Reconnect both come here.
import { signal } from '@preact/signals';
import { run } from '../../commands';
import { market, refreshWatchlist } from '../market/feed';
import { chosenProvider, connectionForm, credentialsOf, historyOf } from './connectionForm';
import { link } from './link';

export const connecting = signal(false);

export async function connectLink(): Promise<boolean> {
  const p = chosenProvider();
  const { url, historyUrl, values } = connectionForm;
  connecting.value = true;
  link.offer.value = null;
  link.status.value = 'connecting';
  link.progress.value = '';
  link.lost.value = false;
  link.retryAt.value = undefined;
  link.error.value = '';
  link.sessionError.value = '';
  // Another venue offers other symbols.
  market.catalogue.value = new Set();
  try {
    // The venues' start-up (account, catalogue, prices) reads over the web-request service.
    if (p.venue) await run('initialize_rust_webrequest', {}, true);
    const r = await run('connect_provider', { providerId: p.id, url: p.venue ? '' : url.value, protocol: p.protocol ?? 'websocket',
      credentials: credentialsOf(p, values.value) });
    if (!r.ok) {
      link.status.value = 'error';
      link.progress.value = '';
      link.error.value = r.error;
      return false;
    }
    link.provider.value = p.id;
    link.historyUrl.value = historyOf(p, values.value, historyUrl.value);
    link.wanted.value = true;
    const s = await run<boolean>('get_global_connection_status', {}, true);
    if (s.ok && s.value) {
      link.status.value = 'connected';
      link.progress.value = '';
    }
    void refreshWatchlist();
    return true;
  } finally {
    connecting.value = false;
  }
}

// A page started while the back end's link is already up (the page's
// process ended and a new one took its place): the link is the one the
// restored form describes, connected, and nothing is offered to reconnect.
export async function adoptRunningLink(): Promise<void> {
  const s = await run<boolean>('get_global_connection_status', {}, true);
  if (!s.ok || !s.value) return;
  const p = chosenProvider();
  link.provider.value = p.id;
  link.historyUrl.value = historyOf(p, connectionForm.values.value, connectionForm.historyUrl.value);
  link.wanted.value = true;
  link.offer.value = null;
  link.status.value = 'connected';
  link.progress.value = '';
  void refreshWatchlist();
}

export async function disconnectLink(): Promise<void> {
  link.stopping = true;
  link.wanted.value = false;
  try {
    await run('stop_provider', {});
  } finally {
    link.stopping = false;
  }
  link.status.value = 'disconnected';
  link.progress.value = '';
  link.lost.value = false;
  link.retryAt.value = undefined;
  link.account.value = '';
}
