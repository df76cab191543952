// The strategy editor: the workspace tree (new file and folder, rename,
// delete to the trash, open in the file manager), tabs and saving through the
// editor back end, the code editor with ZUVE highlighting, findings as the
// trader types, completion, hover and signature help, and compilation with
// progress and findings at their lines.
import { useEffect, useRef } from 'preact/hooks';
import { signal, useSignal } from '@preact/signals';
import { errorText, run } from '../../commands';
import { followWorkspace, rescan } from '../../stores/editor/workspace';
import { compileProgress, followCompilation } from '../../stores/editor/compile';
import { addLog, toast } from '../../stores/notices/notify';
import { renamedPath } from '../../stores/editor/editor';
import { editor } from '../../stores/editor/editorState';
import { createSourceEditor, dropModel, modelFor, monaco, pathOf, pasteInto, setActiveSourceEditor, showDiagnostics } from './sourceEditor';
import type { CompileAnswer, IdeDiagnostic } from './zuve';
import { diagnosticsOf, failedCompile, isError, problemText, savedText, toProblems, type Problem } from './problems';
import { Workspace } from './WorkspaceTree';

const problems = signal<Problem[]>([]);

async function checkText(path: string, content: string): Promise<IdeDiagnostic[] | null> {
  const r = await run<unknown>('ide_get_diagnostics', { path, content }, true);
  return r.ok ? diagnosticsOf(r.value) : null;
}

// The workspace list narrows so that the code keeps about 60 columns (the
// editor's grid); narrower than this it folds away behind a button.
const foldFilesBelow = 710;

export function Editor() {
  const host = useRef<HTMLDivElement>(null);
  const section = useRef<HTMLElement>(null);
  const narrow = useSignal(false);
  const filesShown = useSignal(false);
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
    void followWorkspace().then((u) => stops.push(u));
    void followCompilation().then((u) => stops.push(u));
    void run('fs_start_watching', {}, true);
    return () => stops.forEach((s) => s());
  }, []);

  useEffect(() => {
    const el = section.current;
    if (!el) return;
    const seen = new ResizeObserver(() => {
      // A hidden tab measures nothing: it keeps the fold it had.
      if (el.clientWidth > 0) narrow.value = el.clientWidth < foldFilesBelow;
    });
    seen.observe(el);
    return () => seen.disconnect();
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
      if (saved.length) toast('ok', savedText(saved));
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
    compileProgress.value = { progress: 0, message: 'Starting' };
    const r = await run<CompileAnswer>('dsl_compile_and_save_rust_code', { source, filePath: abs.value }, true);
    compileProgress.value = null;
    if (!r.ok) return toast('error', `Compilation could not start: ${r.error}`);
    if (r.value.success) {
      toast('ok', `Compiled ${path}`);
      addLog('compiler', 'info', `Compiled ${path}`);
      problems.value = [];
      showDiagnostics(model, []);
      void rescan();
      return;
    }
    const failed = failedCompile(r.value, (await checkText(path, source)) ?? []);
    showDiagnostics(model, failed.list);
    problems.value = toProblems(failed.list);
    toast('error', failed.text);
  };

  const p = compileProgress.value;
  return (
    <section ref={section} class={`editor${narrow.value ? ' narrow' : ''}${narrow.value && filesShown.value ? ' files-shown' : ''}`} data-view="editor">
      <Workspace open={(path) => { filesShown.value = false; void open(path); }} afterRename={afterRename} afterDelete={afterDelete} />
      <div class="code">
        <nav class="tabs" data-view="editor-tabs">
          {narrow.value && (
            <button class={`files-toggle${filesShown.value ? ' active' : ''}`} name="files" title={filesShown.value ? 'Hide the workspace files' : 'Show the workspace files'}
              onClick={() => (filesShown.value = !filesShown.value)}><i class="codicon codicon-files" /> Files</button>
          )}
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
                <div class={isError(q) ? 'error' : 'muted'} data-line={q.line} onClick={() => jump(q.line, q.column)}>
                  {problemText(q)}
                </div>
              ))}
            </div>
          </>
        ) : <p class="muted pad">Open a file of the workspace or create one with the new-file button.</p>}
      </div>
    </section>
  );
}
