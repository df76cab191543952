// The community account: sign-in, the devices online and the workspace sync.
import { useEffect } from 'preact/hooks';
import { useSignal } from '@preact/signals';
import { isNotBuilt, run } from '../../commands';
import { formatTime } from '../../format';
import { community, devices, refreshCommunity, syncLine, wireCommunity } from '../../stores/services/community';
import { Unavailable } from '../common/Unavailable';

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
