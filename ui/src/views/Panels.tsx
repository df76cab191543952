// Assistant, community and updates. Where the back end of a panel is not
// part of this build, the panel says so instead of offering controls.
import { useEffect } from 'preact/hooks';
import { signal, useSignal } from '@preact/signals';
import { backend, isNotBuilt } from '../bridge';
import { run } from '../app';
import { selectedSymbol, selectedTimeframe } from '../selection';

function Unavailable({ what, why }: { what: string; why: string }) {
  return <div class="unavailable" data-unavailable={what}><strong>{what}</strong>: not available in this build.<div class="muted">{why}</div></div>;
}

// Asks the panel's back end once; the answer decides what the panel shows.
function useProbe(cmd: string, args: Record<string, unknown> = {}) {
  const state = useSignal<{ ready: boolean; error?: string; value?: unknown } | null>(null);
  useEffect(() => {
    void run(cmd, args, true).then((r) => (state.value = r.ok ? { ready: true, value: r.value } : { ready: false, error: r.error }));
  }, []);
  return state;
}

export function Assistant() {
  const probe = useProbe('ai_is_ready', { provider: 'mistral' });
  const messages = useSignal<{ who: 'you' | 'assistant'; text: string }[]>([]);
  const input = useSignal('');
  const busy = useSignal(false);
  useEffect(() => {
    const stops: (() => void)[] = [];
    void backend.listen('ai-token', (t) => {
      const list = [...messages.value];
      const last = list[list.length - 1];
      const text = typeof t === 'string' ? t : String((t as { token?: string })?.token ?? '');
      if (last?.who === 'assistant') list[list.length - 1] = { ...last, text: last.text + text };
      else list.push({ who: 'assistant', text });
      messages.value = list;
    }).then((u) => stops.push(u));
    void backend.listen('ai-stream-finished', () => (busy.value = false)).then((u) => stops.push(u));
    return () => stops.forEach((s) => s());
  }, []);
  if (!probe.value) return <p class="muted pad">Checking the assistant…</p>;
  if (!probe.value.ready && isNotBuilt(probe.value.error ?? '')) return <Unavailable what="Assistant" why={probe.value.error ?? ''} />;
  const send = async (e: Event) => {
    e.preventDefault();
    const message = input.value.trim();
    if (!message) return;
    messages.value = [...messages.value, { who: 'you', text: message }];
    input.value = '';
    busy.value = true;
    const r = await run('ai_chat_stream', { message, context: { symbol: selectedSymbol.value, timeframe: selectedTimeframe.value }, provider: 'mistral', agent: 'trading' });
    if (!r.ok) {
      busy.value = false;
      messages.value = [...messages.value, { who: 'assistant', text: r.error }];
    }
  };
  return (
    <section class="pad assistant" data-view="assistant">
      {probe.value.error && <p class="error">{probe.value.error}</p>}
      {messages.value.map((m) => <p class={m.who === 'you' ? '' : 'muted'}><strong>{m.who}:</strong> {m.text}</p>)}
      <form class="row" onSubmit={send}>
        <input name="ask" value={input.value} onInput={(e) => (input.value = (e.target as HTMLInputElement).value)} placeholder="Ask the assistant" />
        <button disabled={busy.value}>Send</button>
      </form>
    </section>
  );
}

export function Community() {
  const probe = useProbe('community_get_status');
  const id = useSignal('');
  const pw = useSignal('');
  const devices = useSignal<unknown>(null);
  if (!probe.value) return <p class="muted pad">Checking the community service…</p>;
  if (!probe.value.ready && isNotBuilt(probe.value.error ?? '')) return <Unavailable what="Community" why={probe.value.error ?? ''} />;
  const refresh = async () => {
    const s = await run('community_get_status', {});
    if (s.ok) probe.value = { ready: true, value: s.value };
  };
  const login = async (e: Event) => {
    e.preventDefault();
    const r = await run('community_login', { identifier: id.value, password: pw.value });
    pw.value = '';
    if (r.ok) await refresh();
  };
  const logout = async () => { if ((await run('community_logout', {})).ok) await refresh(); };
  const listDevices = async () => {
    const r = await run('community_get_online_devices', {});
    if (r.ok) devices.value = r.value;
  };
  return (
    <section class="pad" data-view="community">
      {probe.value.error && <p class="error">{probe.value.error}</p>}
      <pre class="muted">{JSON.stringify(probe.value.value ?? null, null, 1)}</pre>
      <form class="row" onSubmit={login}>
        <input name="identifier" placeholder="E-mail or user name" value={id.value} onInput={(e) => (id.value = (e.target as HTMLInputElement).value)} />
        <input name="password" type="password" placeholder="Password" value={pw.value} onInput={(e) => (pw.value = (e.target as HTMLInputElement).value)} />
        <button>Sign in</button>
        <button type="button" onClick={logout}>Sign out</button>
        <button type="button" onClick={listDevices}>Devices</button>
      </form>
      {devices.value !== null && <pre>{JSON.stringify(devices.value, null, 1)}</pre>}
    </section>
  );
}

export const update = signal<{ version?: string; progress?: number; ready?: boolean } | null>(null);

export async function wireUpdates(): Promise<void> {
  await backend.listen('update-available', (p) => (update.value = { ...(update.value ?? {}), version: String((p as { version?: string })?.version ?? p ?? '') }));
  await backend.listen('update-download-progress', (p) => (update.value = { ...(update.value ?? {}), progress: Number((p as { progress?: number })?.progress ?? p) }));
  await backend.listen('update-download-complete', () => (update.value = { ...(update.value ?? {}), ready: true }));
}

export function UpdateBanner() {
  const u = update.value;
  if (!u?.version) return null;
  return (
    <div class="banner" data-view="update">
      Version {u.version} is available.
      {u.ready ? <button onClick={() => run('restart_with_update', {})}>Restart to update</button>
        : u.progress !== undefined ? <span> Downloading {Math.round(u.progress)}%</span>
        : <button onClick={() => run('download_update_exe', {})}>Download</button>}
    </div>
  );
}

export function Updates() {
  const state = useSignal('');
  const check = async () => {
    const r = await run<unknown>('check_update_available_custom', {}, true);
    state.value = r.ok ? JSON.stringify(r.value) : r.error;
  };
  return (
    <section class="pad" data-view="updates">
      <button onClick={check}>Check for updates</button>
      {state.value && <p class={isNotBuilt(state.value) ? 'muted' : ''}>{state.value}</p>}
    </section>
  );
}
