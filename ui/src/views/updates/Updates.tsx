// The updates: the banner when a version is offered, and the panel that
// checks for one, downloads and installs it.
import { useEffect } from 'preact/hooks';
import { useSignal } from '@preact/signals';
import { run } from '../../commands';
import { updateLine, type CheckStatus } from '../../stores/services/services';
import { check, download, install, installed, restart, update } from '../../stores/services/updates';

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
