// Events of the strategies the trader runs: one purged by the engine, and
// what their scripts say.
import { backend, type Backend } from '../../commands';
import { on } from '../notices/listen';
import { logNames } from '../notices/notify';
import { wireScriptOutput } from '../notices/scripts';
import { addStrategyLine, instances, setState } from './strategies';

// The names the Log calls instances by: a running strategy by its own name.
export function strategyNames(): ReadonlyMap<string, string> {
  if (instances.value.length === 0) return logNames;
  return new Map([...logNames, ...instances.value.map((i) => [i.id, i.name] as const)]);
}

export async function wireStrategies(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'strategy_purged', (p) => typeof p === 'string' && (instances.value = setState(instances.value, p, 'stopped'))),
    ...wireScriptOutput(b, 'strategy', strategyNames, addStrategyLine),
  ]);
}
