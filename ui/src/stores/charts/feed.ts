// Events of every chart at once: the back end's chart caches cleared, and
// what the indicators' scripts say.
import { signal } from '@preact/signals';
import { backend, type Backend } from '../../commands';
import { on } from '../notices/listen';
import { logNames } from '../notices/notify';
import { wireScriptOutput } from '../notices/scripts';

// Clearings of every chart loader in the back end (another provider was
// connected). Counted from the page's start, so a chart opened later is
// not told of a clearing that came before it.
export const chartsCleared = signal(0);

export async function wireCharts(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'chart_caches_cleared', () => chartsCleared.value++),
    ...wireScriptOutput(b, 'indicator', () => logNames),
  ]);
}
