// The window's own notices: a page started again after its process ended.
import type { Backend } from '../../commands';
import { on } from './listen';
import { addLog, toast } from './notify';

export function pageRestartedText(p: unknown): string {
  const reason = typeof p === 'object' && p !== null && typeof (p as { reason?: unknown }).reason === 'string'
    ? (p as { reason: string }).reason : 'its process ended';
  return `The window's page was started again: ${reason}. The connection, positions, orders and running strategies are as the program holds them.`;
}

export async function wirePage(b: Backend): Promise<void> {
  await on(b, 'page_restarted', (p) => {
    const text = pageRestartedText(p);
    addLog('interface', 'error', text);
    toast('error', text);
  });
}
