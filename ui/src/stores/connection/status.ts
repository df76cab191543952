// The link's state as the back end's status texts tell it, and how the
// status bar says it: the steps of a connect, a lost link trying again
// (with the time to its next attempt when the back end gives one), a
// failure that stands.
export type LinkStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface LinkState {
  status: LinkStatus;
  // The step the connect is at ("Authenticating"), while it is not up.
  progress: string;
  // The link was up and is being brought back by the back end.
  lost: boolean;
  // When the back end makes its next attempt (ms), when it said.
  retryAt?: number;
}

const retrying = /^retrying in (\d+(?:\.\d+)?)\s*s\b/i;

// A step of the connect in the trader's words: "Fetching Symbol Configs..." → "fetching symbol configs".
function step(text: string): string {
  return text.trim().replace(/[.…]+$/, '').trim().toLowerCase();
}

// One `global_connection_status` text. `stopping`: the trader asked for the
// link to end, so its "disconnected" is no loss.
export function applyStatusText(s: LinkState, text: string, now: number, stopping = false): LinkState {
  const l = text.trim().toLowerCase();
  if (l === 'connected' || l === 'true') return { status: 'connected', progress: '', lost: false };
  if (l === 'disconnected' || l === 'false') {
    if (stopping) return { status: 'disconnected', progress: '', lost: false };
    // A connect begins with the link's own clean-up: still connecting.
    if (s.status === 'connecting') return s;
    if (s.status === 'connected') return { status: 'connecting', progress: '', lost: true };
    // The clean-up that starts the next attempt: the wait is over.
    return { ...s, progress: '', retryAt: undefined };
  }
  const r = retrying.exec(text.trim());
  if (r) return { ...s, status: s.status === 'error' ? 'error' : 'connecting', progress: '', retryAt: now + Number(r[1]) * 1000 };
  if (!l) return s;
  // "connecting", "reconnecting", "Authenticating...", "Fetching Symbol Configs...": a step of an attempt.
  const next = l === 'connecting' || l === 'reconnecting' ? '' : step(text);
  return { ...s, status: s.status === 'connected' ? 'connected' : 'connecting', progress: next, retryAt: undefined };
}

// A step a venue's start-up reports beside the link's own status; shown
// while the link is not up (once up, nothing would say the step ended).
export function applyProgressText(s: LinkState, text: string): LinkState {
  const l = text.trim().toLowerCase();
  if (s.status === 'connected' || !l || ['connected', 'disconnected', 'true', 'false'].includes(l)) return s;
  return { ...s, status: 'connecting', progress: step(text) };
}

// A failure the back end reports: it stands until the link is up or stopped;
// a link that tries again says so with its next `Retrying in` text.
export function applyFailure(s: LinkState): LinkState {
  return { ...s, status: 'error', progress: '' };
}

const seconds = (ms: number) => Math.max(0, Math.ceil(ms / 1000));

// The status bar's words.
export function statusWords(s: LinkState, now: number): string {
  const again = s.retryAt === undefined ? '' : s.retryAt > now ? ` · retrying in ${seconds(s.retryAt - now)} s` : ' · retrying now';
  switch (s.status) {
    case 'connected': return 'Connected';
    case 'disconnected': return 'Not connected';
    case 'error': return `Not connected: the connection failed${again}`;
    case 'connecting':
      if (s.lost) return `Connection lost, reconnecting${s.progress ? `: ${s.progress}…` : '…'}${again}`;
      return `Connecting${s.progress ? `: ${s.progress}…` : '…'}${again}`;
  }
}

// A cTrader session error ("CODE: description") in words.
export function ctraderErrorText(raw: unknown): string {
  const text = typeof raw === 'string' ? raw.trim() : raw === null || raw === undefined ? '' : JSON.stringify(raw);
  const at = text.indexOf(':');
  const code = at >= 0 ? text.slice(0, at).trim() : '';
  const said = at >= 0 ? text.slice(at + 1).trim() : text;
  if (!said && !code) return 'cTrader reported an error without saying what it was.';
  if (!said) return `cTrader reported the error ${code}.`;
  return `cTrader: ${said.replace(/\.?$/, '.')}${code && /^[A-Z0-9_]+$/.test(code) ? ` (${code})` : ''}`;
}
