import { afterEach, describe, expect, it } from 'vitest';
import type { Backend } from '../../commands';
import { compileProgress, followCompilation } from './compile';

// A back end that hands the page the events a test sends.
function events() {
  const handlers = new Map<string, (p: unknown) => void>();
  const b: Backend = {
    invoke: () => Promise.reject('no commands here'),
    listen: async (event, callback) => {
      handlers.set(event, callback);
      return () => handlers.delete(event);
    },
  };
  return { b, send: (event: string, p: unknown) => handlers.get(event)?.(p) };
}

describe('the compilation progress', () => {
  afterEach(() => (compileProgress.value = null));

  it('follows the reports while a compilation runs and drops those after it ended', async () => {
    const { b, send } = events();
    const stop = await followCompilation(b);
    send('dsl-compilation-progress', { progress: 40, message: 'late' });
    expect(compileProgress.value).toBeNull();
    compileProgress.value = { progress: 0, message: 'Starting' };
    send('dsl-compilation-progress', { progress: 40, message: 'Generating' });
    expect(compileProgress.value).toEqual({ progress: 40, message: 'Generating' });
    send('dsl-compilation-progress', null);
    expect(compileProgress.value).toEqual({ progress: 0, message: '' });
    stop();
    send('dsl-compilation-progress', { progress: 90, message: 'gone' });
    expect(compileProgress.value).toEqual({ progress: 0, message: '' });
  });
});
