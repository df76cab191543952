// The assistant's streamed answers, the community's devices and sync state,
// and the updater's answers, as the panels show them.
import { signal } from '@preact/signals';

export interface Usage { prompt_tokens: number; completion_tokens: number; total_tokens: number }
export interface ChatMessage { id: string; who: 'you' | 'assistant'; text: string; actions: string[]; usage?: Usage; done: boolean }

export const chatMessages = signal<ChatMessage[]>([]);
// Pieces of an answer that came before the command answered with its id.
const early = new Map<string, { text: string; finished?: { actions: string[]; usage?: Usage } }>();

function update(id: string, change: (m: ChatMessage) => ChatMessage): boolean {
  let hit = false;
  chatMessages.value = chatMessages.value.map((m) => {
    if (m.id !== id || m.who !== 'assistant') return m;
    hit = true;
    return change(m);
  });
  return hit;
}

// The command answered: the answer's place in the chat, with what arrived before.
export function startAnswer(id: string): void {
  const got = early.get(id);
  early.delete(id);
  chatMessages.value = [...chatMessages.value, { id, who: 'assistant', text: got?.text ?? '', actions: got?.finished?.actions ?? [],
    usage: got?.finished?.usage, done: !!got?.finished }];
}

export function applyToken(p: unknown): void {
  const o = (p ?? {}) as { message_id?: unknown; token?: unknown };
  const id = String(o.message_id ?? '');
  const token = typeof p === 'string' ? p : String(o.token ?? '');
  if (!id) return;
  if (!update(id, (m) => ({ ...m, text: m.text + token }))) {
    const e = early.get(id) ?? { text: '' };
    e.text += token;
    early.set(id, e);
  }
}

function usageOf(u: unknown): Usage | undefined {
  const o = u as Partial<Usage> | null;
  if (!o || typeof o !== 'object') return undefined;
  return { prompt_tokens: Number(o.prompt_tokens ?? 0), completion_tokens: Number(o.completion_tokens ?? 0), total_tokens: Number(o.total_tokens ?? 0) };
}

// An action the assistant ran, as the chat lists it: the back end's status
// mark in words (a failed one is not shown as done); a note the assistant
// shows is its words alone.
export function actionLine(raw: string): string {
  const text = String(raw).trim();
  if (text.startsWith('💬')) return text.slice('💬'.length).trim();
  const failed = /^(?:❌|⚠️?|⛔|🚫)/u.test(text);
  const rest = text.replace(/^[^\p{L}\p{N}]+/u, '').trim();
  return `${failed ? 'Not done' : 'Done'}: ${rest || 'the action gave no answer'}`;
}

// The answer is complete; true when it is one the chat waits for.
export function applyFinished(p: unknown): boolean {
  const o = (p ?? {}) as { message_id?: unknown; actions_executed?: unknown; usage?: unknown };
  const id = String(o.message_id ?? '');
  const actions = Array.isArray(o.actions_executed) ? o.actions_executed.map((a) => actionLine(String(a))) : [];
  const usage = usageOf(o.usage);
  if (update(id, (m) => ({ ...m, actions, usage, done: true }))) return true;
  const e = early.get(id) ?? { text: '' };
  e.finished = { actions, usage };
  early.set(id, e);
  return true;
}

export interface Device { id: string; name: string; mobile: boolean; lastSeen?: number; self: boolean }

// The device list as the community service answers it.
export function deviceRows(answer: unknown, ownId = ''): Device[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as { devices?: unknown })?.devices) ? (answer as { devices: unknown[] }).devices : [];
  return list.map((d, i) => {
    const o = (d ?? {}) as Record<string, unknown>;
    const id = String(o.device_id ?? o.id ?? i);
    const seen = o.last_pulse ?? o.last_seen;
    const t = typeof seen === 'number' ? (seen < 1e12 ? seen * 1000 : seen) : typeof seen === 'string' ? Date.parse(seen) : NaN;
    return { id, name: String(o.device_name ?? o.name ?? id), mobile: o.is_mobile === true, lastSeen: Number.isFinite(t) ? t : undefined, self: !!ownId && id === ownId };
  });
}

// A status event of the device-sync link in words.
export function communityLine(p: unknown): string {
  const o = (p ?? {}) as { status?: unknown; paired?: unknown; other_device?: unknown; error?: unknown; manual?: unknown; message?: unknown };
  switch (o.status) {
    case 'connected':
      return o.paired ? `Syncing with ${String(o.other_device ?? 'your other device')}.` : 'Sync is on; waiting for your other device.';
    case 'generating': return 'Preparing the list of files to sync…';
    case 'disconnected':
      return o.manual ? 'Sync is off.' : o.message ? `Sync stopped: ${String(o.message)}.` : 'Sync stopped: the link was lost. Switch it on to try again.';
    case 'error': return `Sync could not connect: ${String(o.error ?? 'unknown reason')}.`;
    default: return '';
  }
}

export interface CheckStatus { status: string; version: string; details: string }

// The answer of an update check as one line; no feed is a state, not a failure.
export function updateLine(r: { status: CheckStatus } | { error: string }): { line: string; status: string; kind: 'info' | 'error' | 'muted' } {
  if ('error' in r) {
    if (/no update feed is configured/i.test(r.error))
      return { line: 'No update feed is configured: set ZZ_UPDATE_FEED_URL and ZZ_UPDATE_PUBLIC_KEY to check for updates.', status: 'no-feed', kind: 'muted' };
    return { line: `The update check failed: ${r.error.replace(/^Update check failed:\s*/, '')}`, status: 'error', kind: 'error' };
  }
  const s = r.status;
  const lines: Record<string, string> = {
    'up-to-date': `Zuzorir is up to date (version ${s.version}).`,
    available: `Version ${s.version} is available.`,
    downloaded: `Version ${s.version} is downloaded and ready to install.`,
    'pending-restart': `Version ${s.version} is installed; restart to use it.`,
    downloading: `Version ${s.version} is being downloaded.`,
  };
  return { line: lines[s.status] ?? s.details ?? s.status, status: s.status, kind: 'info' };
}
