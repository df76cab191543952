// The strategy editor: the workspace tree (new file and folder, rename,
// delete to the trash, open in the file manager), tabs and saving through the
// editor back end, the code editor with ZUVE highlighting, findings as the
// trader types, completion, hover and signature help, and compilation with
// progress and findings at their lines.
import { useEffect, useRef } from 'preact/hooks';
import { signal, useSignal } from '@preact/signals';
import { backend, errorText, run } from '../../commands';
import { rescan, tree, type TreeNode } from '../../stores/editor/workspace';
import { addLog, toast } from '../../stores/notices/notify';
import { folderOf, joinPath, nameProblem, renamedPath } from '../../stores/editor/editor';
import { editor } from '../../stores/editor/editorState';
import { createSourceEditor, dropModel, modelFor, monaco, pathOf, pasteInto, setActiveSourceEditor, showDiagnostics } from './sourceEditor';
import { compileFindings, type CompileAnswer, type IdeDiagnostic } from './zuve';

interface Problem { message: string; severity: string; line: number; column: number }
const progress = signal<{ progress: number; message: string } | null>(null);
const problems = signal<Problem[]>([]);
const selected = signal<{ path: string; folder: boolean } | null>(null);
const expanded = signal<Set<string>>(new Set(['strategies', 'indicators']));

const template = `// A new strategy
Tick() {
}
`;

const toProblems = (list: IdeDiagnostic[]): Problem[] => list.map((d) => ({ message: String(d.message), severity: String(d.severity ?? 'Error'),
  line: Number(d.start_line_number ?? 1), column: Number(d.start_column ?? 1) }));

async function checkText(path: string, content: string): Promise<IdeDiagnostic[] | null> {
  const r = await run<IdeDiagnostic[]>('ide_get_diagnostics', { path, content }, true);
  if (!r.ok || !Array.isArray(r.value)) return null;
  return r.value;
}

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

function Workspace({ open, afterRename, afterDelete }: { open: (path: string) => void;
  afterRename: (from: string, to: string) => Promise<void>; afterDelete: (path: string) => Promise<void> }) {
  const pending = useSignal<Pending>(null);
  const problem = useSignal('');
  const sel = selected.value;
  const base = sel ? folderOf(sel.path, sel.folder) : '';
  const ask = (p: Pending) => { pending.value = p; problem.value = ''; };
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
              <input name="item-name" value={p.name} onInput={(e) => (pending.value = { ...p, name: (e.target as HTMLInputElement).value })}
                autoFocus /></label>}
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

export function Editor() {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const closing = useSignal('');
  const tabs = editor.tabs.value;
  const active = editor.active.value;
  const hasFile = tabs.some((t) => t.path === active);

  useEffect(() => {
    // The workspace's standard folders are there for the trader to use.
    void run('fs_initialize_workspace', {}, true).then(() => rescan());
    // The back end keeps the open files while the view is away.
    void editor.refresh().then((files) => files.forEach((f) => modelFor(f.path, f.content)))
      .catch((e) => addLog('editor', 'error', errorText(e)));
    const stops: (() => void)[] = [];
    void backend.listen('file-system-changed', () => void rescan()).then((u) => stops.push(u));
    void backend.listen('dsl-compilation-progress', (p) => {
      const v = p as { progress?: number; message?: string };
      if (progress.value) progress.value = { progress: Number(v?.progress ?? 0), message: String(v?.message ?? '') };
    }).then((u) => stops.push(u));
    void run('fs_start_watching', {}, true);
    return () => stops.forEach((s) => s());
  }, []);

  // One code editor while a file is shown; each open file keeps its own
  // model (text, undo history) across tab switches.
  useEffect(() => {
    if (!host.current) return;
    const ed = createSourceEditor(host.current);
    view.current = ed;
    setActiveSourceEditor(ed);
    let timer: ReturnType<typeof setTimeout> | undefined;
    const edits = ed.onDidChangeModelContent(() => {
      const model = ed.getModel();
      if (!model) return;
      const path = pathOf(model);
      void editor.edit(path, model.getValue()).catch((e) => toast('error', `The change to ${path} did not reach the editor: ${errorText(e)}`));
      // Findings follow the text, a moment after typing stops.
      clearTimeout(timer);
      timer = setTimeout(() => void diagnose(path), 300);
    });
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => void saveRef.current());
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyMod.Shift | monaco.KeyCode.KeyS, () => void saveAllRef.current());
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.PageDown, () => void switchRef.current(true));
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.PageUp, () => void switchRef.current(false));
    // The window's clipboard: the editor's own paste path finds it empty in
    // this web view and would replace the selection with nothing.
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyV, () => void pasteInto(ed));
    ed.addCommand(monaco.KeyMod.Shift | monaco.KeyCode.Insert, () => void pasteInto(ed));
    return () => {
      clearTimeout(timer);
      edits.dispose();
      setActiveSourceEditor(null);
      ed.dispose();
      view.current = null;
    };
  }, [hasFile]);

  useEffect(() => {
    const ed = view.current;
    if (!ed || !hasFile) return;
    void (async () => {
      const model = monaco.editor.getModel(monaco.Uri.from({ scheme: 'workspace', path: `/${active}` }))
        ?? modelFor(active, await editor.content(active));
      if (ed.getModel() !== model) ed.setModel(model);
      void diagnose(active);
    })().catch((e) => toast('error', errorText(e)));
  }, [active, hasFile]);

  const diagnose = async (path: string) => {
    const model = monaco.editor.getModel(monaco.Uri.from({ scheme: 'workspace', path: `/${path}` }));
    if (!model) return;
    const list = await checkText(path, model.getValue());
    if (!list || model.isDisposed()) return;
    showDiagnostics(model, list);
    if (path === editor.active.value) problems.value = toProblems(list);
  };

  const open = async (path: string) => {
    try {
      const f = await editor.open(path);
      modelFor(path, f.content);
    } catch (e) {
      toast('error', `Could not open ${path}: ${errorText(e)}`);
    }
  };
  const close = async (path: string, discard = false) => {
    if (editor.isDirty(path) && !discard) {
      closing.value = path;
      return;
    }
    closing.value = '';
    await editor.close(path);
    dropModel(path);
  };
  const save = async (path = editor.active.value) => {
    if (!path) return false;
    try {
      await editor.save(path);
      return true;
    } catch (e) {
      toast('error', `Could not save ${path}: ${errorText(e)}`);
      return false;
    }
  };
  const saveAll = async () => {
    try {
      const saved = await editor.saveAll();
      if (saved.length) toast('ok', `Saved ${saved.length} file${saved.length === 1 ? '' : 's'}`);
    } catch (e) {
      toast('error', `Could not save every file: ${errorText(e)}`);
    }
  };
  const switchTab = (forward: boolean) => editor.switchTab(forward).catch((e) => toast('error', errorText(e)));
  const saveRef = useRef(save);
  saveRef.current = save;
  const saveAllRef = useRef(saveAll);
  saveAllRef.current = saveAll;
  const switchRef = useRef(switchTab);
  switchRef.current = switchTab;

  const afterRename = async (from: string, to: string) => {
    for (const t of editor.tabs.value) {
      const now = renamedPath(t.path, from, to);
      if (now === t.path) continue;
      const wasActive = editor.active.value === t.path;
      const text = await editor.content(t.path);
      await editor.close(t.path);
      dropModel(t.path);
      const f = await editor.open(now);
      modelFor(now, f.content);
      // Unsaved text moves with the file.
      if (text !== f.content) await editor.edit(now, text).then(() => monaco.editor.getModel(monaco.Uri.from({ scheme: 'workspace', path: `/${now}` }))?.setValue(text));
      if (wasActive) await editor.activate(now);
    }
  };
  const afterDelete = async (path: string) => {
    for (const t of editor.tabs.value)
      if (t.path === path || t.path.startsWith(`${path}/`)) {
        await editor.close(t.path);
        dropModel(t.path);
      }
  };

  const jump = (line: number, column: number) => {
    const ed = view.current;
    if (!ed) return;
    ed.setPosition({ lineNumber: line, column });
    ed.revealLineInCenterIfOutsideViewport(line);
    ed.focus();
  };
  const compile = async () => {
    const path = editor.active.value;
    const model = view.current?.getModel();
    if (!path || !model) return;
    if (!(await save(path))) return;
    const abs = await run<string>('fs_get_absolute_path', { relativePath: path }, true);
    if (!abs.ok) return toast('error', `Could not find ${path} in the workspace: ${abs.error}`);
    const source = model.getValue();
    progress.value = { progress: 0, message: 'Starting' };
    const r = await run<CompileAnswer>('dsl_compile_and_save_rust_code', { source, filePath: abs.value }, true);
    progress.value = null;
    if (!r.ok) return toast('error', `Compilation could not start: ${r.error}`);
    if (r.value.success) {
      toast('ok', `Compiled ${path}`);
      addLog('compiler', 'info', `Compiled ${path}`);
      problems.value = [];
      showDiagnostics(model, []);
      void rescan();
      return;
    }
    // The checker words the findings it can see best; the compile's own
    // are shown where the checker has none.
    const checked = (await checkText(path, source)) ?? [];
    const list = checked.length ? checked : compileFindings(r.value);
    showDiagnostics(model, list);
    problems.value = toProblems(list);
    toast('error', `Compilation failed: ${list.length} finding${list.length === 1 ? '' : 's'}`);
  };

  const p = progress.value;
  return (
    <section class="editor" data-view="editor">
      <Workspace open={(path) => void open(path)} afterRename={afterRename} afterDelete={afterDelete} />
      <div class="code">
        <nav class="tabs" data-view="editor-tabs">
          {tabs.map((t) => (
            <button class={t.path === active ? 'active' : ''} data-tab-file={t.path} data-dirty={t.dirty ? 'true' : 'false'} title={t.path}
              onClick={() => void editor.activate(t.path)}>
              {t.name}{t.dirty ? <span class="dirty" title="Unsaved changes"> ●</span> : ''}
              <i class="codicon codicon-close" title="Close" onClick={(e) => { e.stopPropagation(); void close(t.path); }} />
            </button>
          ))}
        </nav>
        {closing.value && (
          <div class="row banner-inline" data-field="close-unsaved">
            {closing.value} has unsaved changes.
            <button onClick={async () => { if (await save(closing.value)) await close(closing.value); }}>Save and close</button>
            <button onClick={() => void close(closing.value, true)}>Close without saving</button>
            <button onClick={() => (closing.value = '')}>Cancel</button>
          </div>
        )}
        {hasFile ? (
          <>
            <div class="row">
              <button name="save" onClick={() => void save()} disabled={!editor.isDirty(active)}>Save</button>
              <button name="save-all" onClick={saveAll} disabled={!tabs.some((t) => t.dirty)}>Save all</button>
              <button name="compile" onClick={compile} disabled={p !== null}>Compile</button>
              {p ? (
                <span class="progress" data-field="compile-progress">
                  <progress max={100} value={p.progress} /> {Math.round(p.progress)}% {p.message}
                </span>
              ) : <span class="muted">Ctrl+Space completes · Ctrl+S saves · Ctrl+Shift+S saves all</span>}
            </div>
            <div ref={host} class="source" data-testid="source-editor" />
            <div class="problems" data-view="problems">
              {problems.value.map((q) => (
                <div class={q.severity.toLowerCase() === 'error' ? 'error' : 'muted'} data-line={q.line} onClick={() => jump(q.line, q.column)}>
                  Line {q.line}, column {q.column}: {q.message}
                </div>
              ))}
            </div>
          </>
        ) : <p class="muted pad">Open a file of the workspace or create one with the new-file button.</p>}
      </div>
    </section>
  );
}
