// The strategy editor's state that the rest of the page reads (open tabs,
// the files reopened at start), apart from the editor's view: the code
// editor's library is loaded only when the editor is first shown.
import { effect } from '@preact/signals';
import { editorFiles } from '../layout/restore';
import { backend } from '../../commands';
import { EditorStore } from './editor';

export const editor = new EditorStore((cmd, args) => backend.invoke(cmd, args));

// The open tabs as the interface state keeps them (paths only).
effect(() => {
  const open = editor.tabs.value.map((t) => t.path);
  const active = editor.active.value;
  const kept = editorFiles.peek();
  if (open.length === kept.open.length && open.every((p, i) => p === kept.open[i]) && kept.active === active) return;
  editorFiles.value = { open, active };
});

// The files open at the last quit, opened again; one that is gone is left out.
export async function reopenFiles(kept: { open: string[]; active: string }): Promise<void> {
  for (const path of kept.open) {
    if (editor.tabs.value.some((t) => t.path === path)) continue;
    try {
      await editor.open(path);
    } catch {
      // Removed since: nothing to reopen.
    }
  }
  if (kept.active && editor.tabs.value.some((t) => t.path === kept.active)) await editor.activate(kept.active).catch(() => {});
}

