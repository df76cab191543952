// A compilation's progress as the back end reports it while it runs.
import { signal } from '@preact/signals';
import { backend, type Backend, type Unlisten } from '../../commands';

export interface CompileProgress { progress: number; message: string }

// Set while a compilation runs; null otherwise.
export const compileProgress = signal<CompileProgress | null>(null);

// Reports of a compilation that is no longer running are dropped.
export function followCompilation(b: Backend = backend): Promise<Unlisten> {
  return b.listen('dsl-compilation-progress', (p) => {
    const v = p as { progress?: number; message?: string } | null;
    if (compileProgress.value) compileProgress.value = { progress: Number(v?.progress ?? 0), message: String(v?.message ?? '') };
  });
}
