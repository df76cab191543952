// The program's updates: the offer, its download and installation.
import { signal } from '@preact/signals';
import { backend, run, type Backend } from '../../commands';
import { updateLine } from './services';

export const update = signal<{ version?: string; progress?: number; ready?: boolean } | null>(null);
export const check = signal<{ line: string; status: string; kind: 'info' | 'error' | 'muted' } | null>(null);
export const installed = signal('');

export async function wireUpdates(b: Backend = backend): Promise<void> {
  await b.listen('update-available', (p) => (update.value = { ...(update.value ?? {}), version: String((p as { version?: string })?.version ?? '') }));
  await b.listen('update-download-progress', (p) => {
    const n = Number((p as { progress?: number })?.progress ?? p);
    update.value = { ...(update.value ?? {}), progress: Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0 };
  });
  await b.listen('update-download-complete', () => (update.value = { ...(update.value ?? {}), ready: true }));
}

export async function download(): Promise<void> {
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

export async function install(): Promise<void> {
  const r = await run<string>('apply_pending_update', {}, true);
  installed.value = r.ok ? String(r.value) : '';
  // The offer's line no longer holds once the new version is in place.
  if (r.ok && update.value?.version) check.value = updateLine({ status: { status: 'pending-restart', version: update.value.version, details: '' } });
  if (!r.ok) check.value = { line: `The update could not be installed: ${r.error}`, status: 'error', kind: 'error' };
}

export async function restart(): Promise<void> {
  const r = await run('restart_with_update', {}, true);
  if (!r.ok) check.value = { line: `The program could not restart into the update: ${r.error}`, status: 'error', kind: 'error' };
}
