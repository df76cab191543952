// The community account: signed in or not, the trader's devices online, the sync.
import { signal } from '@preact/signals';
import { backend, run, type Backend } from '../../commands';
import type { CommunityState } from '../../generated/records';
import { communityLine, deviceRows, type Device } from './services';

export const community = signal<{ state: CommunityState | null; problem: string } | null>(null);
export const devices = signal<Device[] | null>(null);
export const syncLine = signal('');
let communityWired = false;

export async function refreshCommunity(): Promise<void> {
  const s = await run<CommunityState>('community_get_status', {}, true);
  community.value = s.ok ? { state: s.value, problem: '' } : { state: null, problem: s.error };
  if (s.ok && s.value.is_logged_in) {
    const d = await run<unknown>('community_get_online_devices', {}, true);
    devices.value = d.ok ? deviceRows(d.value) : null;
    if (!d.ok) community.value = { state: s.value, problem: `The device list could not be read: ${d.error}` };
  } else devices.value = null;
}

export async function wireCommunity(b: Backend = backend): Promise<void> {
  if (communityWired) return;
  communityWired = true;
  await b.listen('community-status-updated', () => void refreshCommunity());
  await b.listen('community-sync-status', (p) => (syncLine.value = communityLine(p)));
  // The stored session, checked once with the service.
  await run('community_init', {}, true);
}
