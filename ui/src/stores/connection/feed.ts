// The link's events: its state, the venue's start-up steps, failures, the
// account signed in, the ping, and the cTrader sign-in's return.
import { backend, failureText, type Backend } from '../../commands';
import { refreshWatchlist } from '../market/feed';
import { on } from '../notices/listen';
import { addLog, toast } from '../notices/notify';
import { completeSignIn } from './ctraderSignIn';
import { link, linkState, setLinkState } from './link';
import { applyFailure, applyProgressText, applyStatusText, ctraderErrorText } from './status';

export async function wireConnection(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'global_connection_status', (p) => setStatus(String(p))),
    on(b, 'connection_error', (p) => {
      const raw = typeof p === 'string' ? p : JSON.stringify(p);
      console.warn(`connection: ${raw}`);
      link.error.value = failureText(raw, 'connect_provider');
      setLinkState(applyFailure(linkState()));
      toast('error', link.error.value);
    }),
    // The cTrader session's own errors; the link itself may stay up.
    on(b, 'ctrader_error', (p) => {
      const text = ctraderErrorText(p);
      link.sessionError.value = text;
      addLog('connection', 'error', text);
      toast('error', text);
    }),
    // The venue's start-up steps ("Fetching symbol configuration...").
    on(b, 'connection_status', (p) => {
      if (typeof p === 'string') setLinkState(applyProgressText(linkState(), p));
    }),
    on(b, 'account_auth_success', (p) => (link.account.value = String(p))),
    on(b, 'ctrader_deep_link', (p) => void completeSignIn(p, b)),
    on(b, 'ping_update', (p) => typeof p === 'number' && (link.ping.value = p)),
  ]);
}

function setStatus(s: string): void {
  const next = applyStatusText(linkState(), s, Date.now(), link.stopping);
  if (next.status === 'connected') {
    if (link.status.value !== 'connected') link.sessionError.value = '';
    link.error.value = '';
    void refreshWatchlist();
  }
  setLinkState(next);
}
