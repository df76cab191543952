// The strategy editor: workspace files, tabs with dirty state, the code
// editor with ZUVE highlighting, diagnostics, completion, hover and signature
// help from the language services, and compilation with progress and errors
// linked to their lines.
import { useEffect, useRef } from 'preact/hooks';
import { effect, signal, useSignal } from '@preact/signals';
import { editorFiles } from '../restore';
import { backend } from '../bridge';
import { run } from '../app';
import { flatten, rescan, tree } from '../workspace';
import { addLog, toast } from '../notify';
import { createSourceEditor, dropModel, modelFor, monaco, pathOf, setActiveSourceEditor, showDiagnostics } from '../sourceEditor';
import type { IdeDiagnostic } from '../zuve';

interface OpenFile { path: string; saved: string; text: string }
interface Problem { message: string; severity?: string; line: number; column: number }
export const openFiles = signal<OpenFile[]>([]);
export const activePath = signal<string>('');
const progress = signal<{ progress: number; message: string } | null>(null);

// The open tabs as the interface state keeps them (paths only).
effect(() => {
  const open = openFiles.value.map((f) => f.path);
  const kept = editorFiles.peek();
  if (open.length === kept.open.length && open.every((p, i) => p === kept.open[i]) && kept.active === activePath.value) return;
  editorFiles.value = { open, active: activePath.value };
});

// The files open at the last quit, opened again; one that is gone is left out.
export async function reopenFiles(kept: { open: string[]; active: string }): Promise<void> {
  for (const path of kept.open) {
    if (openFiles.value.some((f) => f.path === path)) continue;
    const r = await run<unknown>('fs_read_file', { relativePath: path }, true);
    if (!r.ok) continue;
    const text = typeof r.value === 'string' ? r.value : String((r.value as { content?: string })?.content ?? '');
    await run('ide_open_file', { relativePath: path }, true);
    openFiles.value = [...openFiles.value, { path, saved: text, text }];
  }
  const active = openFiles.value.some((f) => f.path === kept.active) ? kept.active : openFiles.value[0]?.path ?? '';
  activePath.value = active;
  if (active) void run('ide_set_active_file', { path: active }, true);
}

const template = `// A new strategy
`;

export function Editor() {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const problems = useSignal<Problem[]>([]);
  const newName = useSignal('strategies/new_strategy.zuve');
  const file = openFiles.value.find((f) => f.path === activePath.value);

  useEffect(() => {
    void rescan();
    const stops: (() => void)[] = [];
    void backend.listen('file-system-changed', () => void rescan()).then((u) => stops.push(u));
    void backend.listen('dsl-compilation-progress', (p) => (progress.value = p as { progress: number; message: string })).then((u) => stops.push(u));
    void run('fs_start_watching', {}, true);
    return () => stops.forEach((s) => s());
  }, []);

  // One code editor while the view is shown; each open file keeps its own
  // model (text, undo history) across tab switches.
  useEffect(() => {
    if (!host.current) return;
    const ed = createSourceEditor(host.current);
    view.current = ed;
    setActiveSourceEditor(ed);
    const edits = ed.onDidChangeModelContent(() => {
      const model = ed.getModel();
      if (!model) return;
      const path = pathOf(model);
      const text = model.getValue();
      openFiles.value = openFiles.value.map((f) => (f.path === path ? { ...f, text } : f));
      void run('ide_update_content', { path, content: text }, true);
    });
    ed.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => void saveRef.current());
    return () => {
      edits.dispose();
      setActiveSourceEditor(null);
      ed.dispose();
      view.current = null;
    };
  }, [!!file]);

  useEffect(() => {
    const ed = view.current;
    if (!ed || !file) return;
    const model = modelFor(file.path, file.text);
    if (ed.getModel() !== model) ed.setModel(model);
  }, [file?.path, !!file]);

  // Diagnostics follow the text, a moment after typing stops.
  useEffect(() => {
    if (!file) return;
    const t = setTimeout(async () => {
      const r = await run<IdeDiagnostic[]>('ide_get_diagnostics', { path: file.path, content: file.text }, true);
      if (!r.ok || !Array.isArray(r.value) || !openFiles.value.some((f) => f.path === file.path)) return;
      showDiagnostics(modelFor(file.path, file.text), r.value);
      problems.value = r.value.map((d) => ({ message: String(d.message), severity: String(d.severity ?? ''),
        line: Number(d.start_line_number ?? 1), column: Number(d.start_column ?? 1) }));
    }, 400);
    return () => clearTimeout(t);
  }, [file?.text, file?.path]);

  const open = async (path: string) => {
    if (!openFiles.value.some((f) => f.path === path)) {
      const r = await run<unknown>('fs_read_file', { relativePath: path });
      if (!r.ok) return;
      const text = typeof r.value === 'string' ? r.value : String((r.value as { content?: string })?.content ?? '');
      await run('ide_open_file', { relativePath: path }, true);
      dropModel(path);
      openFiles.value = [...openFiles.value, { path, saved: text, text }];
    }
    activePath.value = path;
    void run('ide_set_active_file', { path }, true);
  };
  const close = (path: string) => {
    openFiles.value = openFiles.value.filter((f) => f.path !== path);
    if (activePath.value === path) activePath.value = openFiles.value[0]?.path ?? '';
    dropModel(path);
    void run('ide_close_file', { path }, true);
  };
  const save = async () => {
    const current = openFiles.value.find((f) => f.path === activePath.value);
    if (!current) return;
    const r = await run('fs_update_file', { relativePath: current.path, content: current.text });
    if (r.ok) openFiles.value = openFiles.value.map((f) => (f.path === current.path ? { ...f, saved: current.text } : f));
  };
  const saveRef = useRef(save);
  saveRef.current = save;
  const create = async () => {
    const path = newName.value.trim();
    if (!path) return;
    const r = await run('fs_create_file', { relativePath: path, content: template });
    if (r.ok) {
      await rescan();
      await open(path);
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
    if (!file) return;
    await save();
    const abs = await run<string>('fs_get_absolute_path', { relativePath: file.path });
    if (!abs.ok) return;
    progress.value = { progress: 0, message: 'Compiling' };
    const r = await run<{ success: boolean; errors?: { message: string; location?: { line: number; column: number } }[]; output_file?: string }>(
      'dsl_compile_and_save_rust_code', { source: file.text, filePath: abs.value });
    progress.value = null;
    if (!r.ok) return;
    if (r.value.success) {
      toast('ok', `Compiled ${file.path}`);
      addLog('compiler', 'info', `Compiled ${file.path} → ${r.value.output_file ?? ''}`);
      problems.value = [];
      void rescan();
    } else {
      problems.value = (r.value.errors ?? []).map((e) => ({ message: e.message, severity: 'Error', line: e.location?.line ?? 1, column: e.location?.column ?? 1 }));
      showDiagnostics(modelFor(file.path, file.text), problems.value.map((p) => ({ message: p.message, severity: 'Error',
        source: 'ZUVE Compiler', start_line_number: p.line, start_column: p.column })));
      toast('error', `Compilation failed: ${problems.value.length} error(s)`);
    }
  };

  const files = flatten(tree.value).filter((f) => !f.path.endsWith('.tbc'));
  return (
    <section class="editor" data-view="editor">
      <aside class="files">
        <div class="row"><input name="new-file" value={newName.value} onInput={(e) => (newName.value = (e.target as HTMLInputElement).value)} />
          <button title="New file" onClick={create}><i class="codicon codicon-new-file" /></button></div>
        {files.map((f) => <div class={`file ${f.path === activePath.value ? 'selected' : ''}`} data-file={f.path} onClick={() => open(f.path)}>{f.path}</div>)}
        {files.length === 0 && <p class="muted pad">The workspace has no files yet.</p>}
      </aside>
      <div class="code">
        <nav class="tabs">
          {openFiles.value.map((f) => (
            <button class={f.path === activePath.value ? 'active' : ''} data-tab-file={f.path} onClick={() => open(f.path)}>
              {f.path.split('/').pop()}{f.text !== f.saved ? ' ●' : ''}
              <i class="codicon codicon-close" title="Close" onClick={(e) => { e.stopPropagation(); close(f.path); }} />
            </button>
          ))}
        </nav>
        {file ? (
          <>
            <div class="row">
              <button name="save" onClick={save} disabled={file.text === file.saved}>Save</button>
              <button name="compile" onClick={compile} disabled={progress.value !== null}>Compile</button>
              <span class="muted">Ctrl+Space completes · Ctrl+S saves</span>
              {progress.value && <span class="muted" data-field="compile-progress">{Math.round(progress.value.progress)}% {progress.value.message}</span>}
            </div>
            <div ref={host} class="source" data-testid="source-editor" />
            <div class="problems" data-view="problems">
              {problems.value.map((p) => (
                <div class={p.severity?.toLowerCase() === 'error' ? 'error' : 'muted'} data-line={p.line} onClick={() => jump(p.line, p.column)}>
                  {p.line}:{p.column} {p.message}
                </div>
              ))}
            </div>
          </>
        ) : <p class="muted pad">Open a file of the workspace or create one.</p>}
      </div>
    </section>
  );
}
