// The workspace tree beside the code editor: folders and files, and its
// toolbar's new file and folder, rename, delete to the trash and open in the
// file manager.
import { signal, useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { run } from '../../commands';
import { rescan, tree, type TreeNode } from '../../stores/editor/workspace';
import { toast } from '../../stores/notices/notify';
import { folderOf, joinPath, nameProblem } from '../../stores/editor/editor';

// The item picked in the tree, and the folders shown open.
const selected = signal<{ path: string; folder: boolean } | null>(null);
const expanded = signal<Set<string>>(new Set(['strategies', 'indicators']));

const template = `// A new strategy
Tick() {
}
`;

function TreeItem({ node, depth, open }: { node: TreeNode; depth: number; open: (path: string) => void }) {
  const folder = node.item_type === 'Folder';
  const isOpen = expanded.value.has(node.path);
  const pick = () => {
    selected.value = { path: node.path, folder };
    if (!folder) return open(node.path);
    const next = new Set(expanded.value);
    if (isOpen) next.delete(node.path);
    else next.add(node.path);
    expanded.value = next;
  };
  const chosen = selected.value?.path === node.path;
  return (
    <>
      <div class={`file ${chosen ? 'selected' : ''}`} style={{ paddingLeft: `${8 + depth * 12}px` }}
        data-file={folder ? undefined : node.path} data-folder={folder ? node.path : undefined} onClick={pick} title={node.path}>
        <i class={`codicon codicon-${folder ? (isOpen ? 'folder-opened' : 'folder') : 'file'}`} /> {node.name}
      </div>
      {folder && isOpen && (node.children ?? []).map((c) => <TreeItem key={c.path} node={c} depth={depth + 1} open={open} />)}
    </>
  );
}

// What the tree's toolbar asks before it acts: a name, or a yes to a removal.
type Pending = { kind: 'file' | 'folder' | 'rename'; name: string } | { kind: 'delete' } | null;

export function Workspace({ open, afterRename, afterDelete }: { open: (path: string) => void;
  afterRename: (from: string, to: string) => Promise<void>; afterDelete: (path: string) => Promise<void> }) {
  const pending = useSignal<Pending>(null);
  const problem = useSignal('');
  const sel = selected.value;
  const base = sel ? folderOf(sel.path, sel.folder) : '';
  // Each question takes the focus, its name selected, so what the trader
  // types replaces it (the field is kept from one question to the next, so
  // the browser's own autofocus does not come again).
  const asked = useSignal(0);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.focus();
    el.select();
  }, [asked.value]);
  const ask = (p: Pending) => { pending.value = p; problem.value = ''; asked.value++; };
  const act = async (e?: Event) => {
    e?.preventDefault();
    const p = pending.value;
    if (!p) return;
    if (p.kind === 'delete') {
      if (!sel) return;
      const r = await run('fs_delete_item_to_recycle_bin', { relativePath: sel.path }, true);
      if (!r.ok) { problem.value = `Could not move ${sel.path} to the trash: ${r.error}`; return; }
      toast('ok', `Moved ${sel.path} to the trash`);
      await afterDelete(sel.path);
      selected.value = null;
    } else {
      const bad = nameProblem(p.name, p.kind !== 'rename');
      if (bad) { problem.value = bad; return; }
      if (p.kind === 'rename') {
        if (!sel) return;
        const to = joinPath(folderOf(sel.path, false), p.name);
        const r = await run('fs_rename_item', { relativePath: sel.path, newName: p.name.trim() }, true);
        if (!r.ok) { problem.value = `Could not rename ${sel.path}: ${r.error}`; return; }
        await afterRename(sel.path, to);
        selected.value = { path: to, folder: sel.folder };
      } else {
        const path = joinPath(base, p.name);
        const r = p.kind === 'file'
          ? await run('fs_create_file', { relativePath: path, content: template }, true)
          : await run('fs_create_folder', { relativePath: path }, true);
        if (!r.ok) { problem.value = `Could not create ${path}: ${r.error}`; return; }
        await rescan();
        if (p.kind === 'file') open(path);
        else {
          expanded.value = new Set([...expanded.value, path]);
          selected.value = { path, folder: true };
        }
      }
    }
    pending.value = null;
    await rescan();
  };
  const reveal = async () => {
    const r = await run('fs_open_in_explorer', { relativePath: sel ? folderOf(sel.path, sel.folder) : '' }, true);
    if (!r.ok) toast('error', `Could not open the file manager: ${r.error}`);
  };
  const p = pending.value;
  const where = base ? `in ${base}` : 'in the workspace';
  return (
    <aside class="files" data-view="workspace">
      <div class="row tree-tools">
        <button class="icon" title="New file" name="new-file-button" onClick={() => ask({ kind: 'file', name: 'new_strategy.zv' })}><i class="codicon codicon-new-file" /></button>
        <button class="icon" title="New folder" onClick={() => ask({ kind: 'folder', name: 'new_folder' })}><i class="codicon codicon-new-folder" /></button>
        <button class="icon" title="Rename" disabled={!sel} onClick={() => sel && ask({ kind: 'rename', name: sel.path.split('/').pop()! })}><i class="codicon codicon-edit" /></button>
        <button class="icon" title="Move to the trash" disabled={!sel} onClick={() => ask({ kind: 'delete' })}><i class="codicon codicon-trash" /></button>
        <button class="icon" title="Open in the file manager" onClick={reveal}><i class="codicon codicon-folder-opened" /></button>
        <button class="icon" title="Refresh" onClick={() => void rescan()}><i class="codicon codicon-refresh" /></button>
      </div>
      {p && (
        <form class="pad tree-ask" onSubmit={act}>
          {p.kind === 'delete'
            ? <div>Move {sel?.path} to the trash?</div>
            : <label>{p.kind === 'file' ? `New file ${where}` : p.kind === 'folder' ? `New folder ${where}` : `Rename ${sel?.path}`}
              <input name="item-name" ref={field} value={p.name}
                onInput={(e) => (pending.value = { ...p, name: (e.target as HTMLInputElement).value })} /></label>}
          <div class="row">
            <button name="confirm">{p.kind === 'delete' ? 'Move to trash' : p.kind === 'rename' ? 'Rename' : 'Create'}</button>
            <button type="button" onClick={() => (pending.value = null)}>Cancel</button>
          </div>
          {problem.value && <div class="error" data-field="tree-problem">{problem.value}</div>}
        </form>
      )}
      {tree.value.map((n) => <TreeItem key={n.path} node={n} depth={0} open={open} />)}
      {tree.value.length === 0 && <p class="muted pad">The workspace has no files yet.</p>}
    </aside>
  );
}
