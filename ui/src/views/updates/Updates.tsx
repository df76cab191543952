// The assistant, the community account and the updates. Each panel says in
// words where it stands: no key, signed out, no update feed.
import { useEffect } from 'preact/hooks';
import { signal, useSignal } from '@preact/signals';
import { backend, isNotBuilt } from '../../commands';
import { run } from '../../stores/events';
import { selectedSymbol, selectedTimeframe } from '../../stores/layout/selection';
import { formatTime } from '../../format';
import { editor } from '../../stores/editor/editorState';
import {
  applyFinished, applyToken, chatMessages, communityLine, deviceRows, startAnswer, updateLine, type CheckStatus, type Device,
} from '../../stores/services/services';
import type { CommunityState } from '../../generated/records';

function Unavailable({ what, why }: { what: string; why: string }) {
  return <div class="unavailable" data-unavailable={what}><strong>{what}</strong>: not available in this build.<div class="muted">{why}</div></div>;
}

// ---------------------------------------------------------------- assistant

const assistant = signal<{ ready: boolean; problem: string; models: string[] } | null>(null);
const model = signal('');
const sending = signal(false);
let assistantWired = false;

async function wireAssistant(): Promise<void> {
  if (assistantWired) return;
  assistantWired = true;
  await backend.listen('ai-token', (p) => applyToken(p));
  await backend.listen('ai-stream-finished', (p) => {
    if (applyFinished(p)) sending.value = false;
  });
}

async function probeAssistant(): Promise<void> {
  const ready = await run<boolean>('ai_is_ready', { provider: 'mistral' }, true);
  if (!ready.ok) {
    assistant.value = { ready: false, problem: ready.error, models: [] };
    return;
  }
  const models = await run<string[]>('ai_list_models', { provider: 'mistral' }, true);
  const list = models.ok && Array.isArray(models.value) ? models.value : [];
  if (!model.value) model.value = list[0] ?? '';
  assistant.value = { ready: true, problem: '', models: list };
  if (chatMessages.value.length === 0) {
    // The conversation of this run of the program, kept by the back end.
    const h = await run<{ id: string; role: string; content: string }[]>('ai_get_history', {}, true);
    if (h.ok && Array.isArray(h.value) && chatMessages.value.length === 0)
      chatMessages.value = h.value.map((m) => ({ id: m.id, who: m.role === 'user' ? 'you' : 'assistant', text: m.content, actions: [], done: true }));
  }
}

export function Assistant() {
  const input = useSignal('');
  useEffect(() => {
    void wireAssistant();
    void probeAssistant();
  }, []);
  const a = assistant.value;
  if (!a) return <p class="muted pad">Checking the assistant…</p>;
  if (!a.ready && isNotBuilt(a.problem)) return <Unavailable what="Assistant" why={a.problem} />;
  if (!a.ready)
    return (
      <section class="pad assistant" data-view="assistant">
        <p data-field="assistant-no-key">{/no key/i.test(a.problem) ? a.problem : `The assistant cannot start: ${a.problem}`}</p>
        <button onClick={() => void probeAssistant()}>Check again</button>
      </section>
    );
  const send = async (e: Event) => {
    e.preventDefault();
    const message = input.value.trim();
    if (!message || sending.value) return;
    input.value = '';
    sending.value = true;
    chatMessages.value = [...chatMessages.value, { id: `you-${Date.now()}`, who: 'you', text: message, actions: [], done: true }];
    const context = { current_symbol: selectedSymbol.value || null, chart_timeframe: selectedTimeframe.value || null,
      open_files: editor.tabs.value.map((t) => t.path), trading_mode: null, chart_data: null, market_data: null, portfolio: null };
    // The screen the trader is on, for the assistant's tools.
    void run('ai_update_context', { context }, true);
    const r = await run<string>('ai_chat_stream', { message, context, provider: 'mistral' }, true);
    if (!r.ok) {
      sending.value = false;
      chatMessages.value = [...chatMessages.value, { id: `failed-${Date.now()}`, who: 'assistant', text: `The message was not sent: ${r.error}`, actions: [], done: true }];
      return;
    }
    startAnswer(r.value);
  };
  return (
    <section class="pad assistant" data-view="assistant">
      <div class="row">
        <label>Model <select name="model" value={model.value} onChange={(e) => (model.value = (e.target as HTMLSelectElement).value)}>
          {a.models.map((m) => <option value={m}>{m}</option>)}</select></label>
      </div>
      <div class="chat" data-view="chat">
        {chatMessages.value.map((m) => (
          <div class={`chat-message ${m.who}`} data-message={m.id} data-done={m.done ? 'true' : 'false'}>
            <strong>{m.who === 'you' ? 'You' : 'Assistant'}</strong>
            <div class="chat-text">{m.text || (m.done ? '' : '…')}</div>
            {m.actions.length > 0 && <ul class="chat-actions" data-field="actions">{m.actions.map((x) => <li>{x}</li>)}</ul>}
            {m.usage && <div class="muted" data-field="usage">Tokens: {m.usage.prompt_tokens} asked, {m.usage.completion_tokens} answered, {m.usage.total_tokens} in all</div>}
          </div>
        ))}
        {chatMessages.value.length === 0 && <p class="muted">Ask about the market, your positions, or have the assistant place an order.</p>}
      </div>
      <form class="row" onSubmit={send}>
        <input name="ask" value={input.value} onInput={(e) => (input.value = (e.target as HTMLInputElement).value)} placeholder="Ask the assistant" />
        <button name="send" disabled={sending.value}>{sending.value ? 'Answering…' : 'Send'}</button>
      </form>
    </section>
  );
}

// ---------------------------------------------------------------- community

const community = signal<{ state: CommunityState | null; problem: string } | null>(null);
const devices = signal<Device[] | null>(null);
const syncLine = signal('');
let communityWired = false;

async function refreshCommunity(): Promise<void> {
  const s = await run<CommunityState>('community_get_status', {}, true);
  community.value = s.ok ? { state: s.value, problem: '' } : { state: null, problem: s.error };
  if (s.ok && s.value.is_logged_in) {
    const d = await run<unknown>('community_get_online_devices', {}, true);
    devices.value = d.ok ? deviceRows(d.value) : null;
    if (!d.ok) community.value = { state: s.value, problem: `The device list could not be read: ${d.error}` };
  } else devices.value = null;
}

async function wireCommunity(): Promise<void> {
  if (communityWired) return;
  communityWired = true;
  await backend.listen('community-status-updated', () => void refreshCommunity());
  await backend.listen('community-sync-status', (p) => (syncLine.value = communityLine(p)));
  // The stored session, checked once with the service.
  await run('community_init', {}, true);
}

export function Community() {
  const id = useSignal('');
  const pw = useSignal('');
  const problem = useSignal('');
  useEffect(() => {
    void wireCommunity().then(() => refreshCommunity());
  }, []);
  const c = community.value;
  if (!c) return <p class="muted pad">Checking the community account…</p>;
  if (!c.state && isNotBuilt(c.problem)) return <Unavailable what="Community" why={c.problem} />;
  const s = c.state;
  const login = async (e: Event) => {
    e.preventDefault();
    problem.value = '';
    const r = await run('community_login', { identifier: id.value.trim(), password: pw.value }, true);
    pw.value = '';
    if (!r.ok) problem.value = r.error;
    await refreshCommunity();
  };
  const logout = async () => {
    await run('community_logout', {}, true);
    syncLine.value = '';
    await refreshCommunity();
  };
  const sync = async (active: boolean) => {
    const r = await run('community_set_sync_active', { active }, true);
    if (!r.ok) problem.value = `Sync could not be switched ${active ? 'on' : 'off'}: ${r.error}`;
    await refreshCommunity();
  };
  const user = s?.user;
  return (
    <section class="pad community" data-view="community">
      {s?.is_logged_in ? (
        <>
          <div class="row" data-field="community-user">Signed in as <strong>{user?.username || user?.fname || user?.email || 'you'}</strong>
            {user?.email && user.email !== user.username && <span class="muted">{user.email}</span>}
            {user?.plan && <span class="chip">{user.plan}</span>}
            <button name="sign-out" onClick={logout}>Sign out</button></div>
          <label class="row"><input type="checkbox" name="sync" checked={s.is_sync_active} onChange={(e) => void sync((e.target as HTMLInputElement).checked)} />
            Sync the workspace with my other device</label>
          {syncLine.value && <p class="muted" data-field="sync-status">{syncLine.value}</p>}
          <h4>Devices online</h4>
          <div class="row"><button name="refresh-devices" onClick={() => void refreshCommunity()}>Refresh</button></div>
          <table class="grid" data-view="devices">
            <thead><tr><th>Device</th><th>Kind</th><th>Last seen</th></tr></thead>
            <tbody>{(devices.value ?? []).map((d) => (
              <tr data-device={d.id}><td>{d.name}{d.self ? ' (this device)' : ''}</td><td>{d.mobile ? 'phone or tablet' : 'computer'}</td>
                <td>{d.lastSeen ? formatTime(d.lastSeen) : '—'}</td></tr>
            ))}</tbody>
            {devices.value?.length === 0 && <caption class="muted">No device of yours is online.</caption>}
          </table>
        </>
      ) : (
        <form class="form community-login" onSubmit={login}>
          <p class="muted" data-field="community-user">Not signed in. Sign in to see your devices and sync your workspace.</p>
          <input name="identifier" placeholder="E-mail or user name" value={id.value} onInput={(e) => (id.value = (e.target as HTMLInputElement).value)} />
          <input name="password" type="password" placeholder="Password" value={pw.value} onInput={(e) => (pw.value = (e.target as HTMLInputElement).value)} />
          <button name="sign-in" disabled={!id.value.trim() || !pw.value}>Sign in</button>
        </form>
      )}
      {(problem.value || c.problem) && <p class="error" data-field="community-problem">{problem.value || c.problem}</p>}
    </section>
  );
}

// ---------------------------------------------------------------- updates

export const update = signal<{ version?: string; progress?: number; ready?: boolean } | null>(null);
const check = signal<{ line: string; status: string; kind: 'info' | 'error' | 'muted' } | null>(null);
const installed = signal('');

export async function wireUpdates(): Promise<void> {
  await backend.listen('update-available', (p) => (update.value = { ...(update.value ?? {}), version: String((p as { version?: string })?.version ?? '') }));
  await backend.listen('update-download-progress', (p) => {
    const n = Number((p as { progress?: number })?.progress ?? p);
    update.value = { ...(update.value ?? {}), progress: Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0 };
  });
  await backend.listen('update-download-complete', () => (update.value = { ...(update.value ?? {}), ready: true }));
}

async function download(): Promise<void> {
  update.value = { ...(update.value ?? {}), progress: 0 };
  const r = await run<string>('download_update_exe', {}, true);
  if (!r.ok) {
    update.value = { ...(update.value ?? {}), progress: undefined };
    check.value = { line: `The download failed: ${r.error}`, status: 'error', kind: 'error' };
    return;
  }
  update.value = { ...(update.value ?? {}), progress: 100, ready: true };
  if (update.value.version) check.value = updateLine({ status: { status: 'downloaded', version: update.value.version, details: '' } });
}

async function install(): Promise<void> {
  const r = await run<string>('apply_pending_update', {}, true);
  installed.value = r.ok ? String(r.value) : '';
  // The offer's line no longer holds once the new version is in place.
  if (r.ok && update.value?.version) check.value = updateLine({ status: { status: 'pending-restart', version: update.value.version, details: '' } });
  if (!r.ok) check.value = { line: `The update could not be installed: ${r.error}`, status: 'error', kind: 'error' };
}

async function restart(): Promise<void> {
  const r = await run('restart_with_update', {}, true);
  if (!r.ok) check.value = { line: `The program could not restart into the update: ${r.error}`, status: 'error', kind: 'error' };
}

export function UpdateBanner() {
  const u = update.value;
  if (!u?.version) return null;
  return (
    <div class="banner" data-view="update">
      Version {u.version} is available.
      {u.ready ? <button onClick={restart}>Restart to update</button>
        : u.progress !== undefined ? <span> Downloading {Math.round(u.progress)}%</span>
        : <button onClick={download}>Download</button>}
    </div>
  );
}

export function Updates() {
  const checking = useSignal(false);
  useEffect(() => {
    // A download from an earlier run that waits for its installation.
    void run<boolean>('check_pending_update', {}, true).then(async (p) => {
      if (!p.ok || !p.value) return;
      const v = await run<string>('get_pending_update_version', {}, true);
      if (v.ok) update.value = { ...(update.value ?? {}), version: v.value, ready: true };
    });
  }, []);
  const ask = async () => {
    checking.value = true;
    const r = await run<CheckStatus>('check_update_available_custom', {}, true);
    checking.value = false;
    check.value = updateLine(r.ok ? { status: r.value } : { error: r.error });
    if (r.ok && (r.value.status === 'available' || r.value.status === 'downloaded' || r.value.status === 'pending-restart'))
      update.value = { ...(update.value ?? {}), version: r.value.version, ready: r.value.status !== 'available' ? true : update.value?.ready };
  };
  const u = update.value;
  const c = check.value;
  return (
    <section class="pad updates" data-view="updates">
      <div class="row"><button name="check-updates" disabled={checking.value} onClick={ask}>{checking.value ? 'Checking…' : 'Check for updates'}</button></div>
      {c && <p class={c.kind === 'error' ? 'error' : c.kind === 'muted' ? 'muted' : ''} data-field="update-status" data-status={c.status}>{c.line}</p>}
      {u?.version && (
        <div class="form" data-field="update-offer">
          <strong>Version {u.version}</strong>
          {u.progress !== undefined && !u.ready && (
            <div class="row" data-field="update-progress"><progress max={100} value={u.progress} /> {Math.round(u.progress)}%</div>
          )}
          <div class="row">
            {!u.ready && <button name="download-update" disabled={u.progress !== undefined} onClick={download}>Download</button>}
            {u.ready && !installed.value && <button name="install-update" onClick={install}>Install</button>}
            {u.ready && <button name="restart-update" onClick={restart}>Restart into the new version</button>}
          </div>
          {installed.value && <p data-field="update-installed">{installed.value}</p>}
        </div>
      )}
    </section>
  );
}
