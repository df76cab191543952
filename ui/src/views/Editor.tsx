// The strategy editor: workspace files, tabs with dirty state, diagnostics,
// completion, hover and signature help from the language services, and
// compilation with progress and errors linked to their lines.
import { useEffect, useRef } from 'preact/hooks';
import { signal, useSignal } from '@preact/signals';
import { backend } from '../bridge';
import { run } from '../app';
import { flatten, lineColumn, offsetOf, rescan, tree } from '../workspace';
import { addLog, toast } from '../notify';

interface OpenFile { path: string; saved: string; text: string }
interface Problem { message: string; severity?: string; line: number; column: number }
export const openFiles = signal<OpenFile[]>([]);
export const activePath = signal<string>('');
const progress = signal<{ progress: number; message: string } | null>(null);

const template = `// A new strategy
`;

export function Editor() {
  const area = useRef<HTMLTextAreaElement>(null);
  const problems = useSignal<Problem[]>([]);
  const info = useSignal('');
  const completions = useSignal<{ label: string; detail?: string }[]>([]);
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

  // Diagnostics follow the text, a moment after typing stops.
  useEffect(() => {
    if (!file) return;
    const t = setTimeout(async () => {
      const r = await run<Record<string, unknown>[]>('ide_get_diagnostics', { path: file.path, content: file.text }, true);
      if (r.ok && Array.isArray(r.value))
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
      openFiles.value = [...openFiles.value, { path, saved: text, text }];
    }
    activePath.value = path;
    void run('ide_set_active_file', { path }, true);
  };
  const close = (path: string) => {
    openFiles.value = openFiles.value.filter((f) => f.path !== path);
    if (activePath.value === path) activePath.value = openFiles.value[0]?.path ?? '';
    void run('ide_close_file', { path }, true);
  };
  const edit = (text: string) => {
    openFiles.value = openFiles.value.map((f) => (f.path === activePath.value ? { ...f, text } : f));
    void run('ide_update_content', { path: activePath.value, content: text }, true);
  };
  const save = async () => {
    if (!file) return;
    const r = await run('fs_update_file', { relativePath: file.path, content: file.text });
    if (r.ok) openFiles.value = openFiles.value.map((f) => (f.path === file.path ? { ...f, saved: f.text } : f));
  };
  const create = async () => {
    const path = newName.value.trim();
    if (!path) return;
    const r = await run('fs_create_file', { relativePath: path, content: template });
    if (r.ok) {
      await rescan();
      await open(path);
    }
  };
  const cursor = () => {
    const el = area.current;
    return el && file ? lineColumn(file.text, el.selectionStart) : { line: 1, column: 1 };
  };
  const jump = (line: number, column: number) => {
    const el = area.current;
    if (!el || !file) return;
    const at = offsetOf(file.text, line, column);
    el.focus();
    el.setSelectionRange(at, at);
  };
  const describe = async () => {
    if (!file) return;
    const { line, column } = cursor();
    const args = { path: file.path, content: file.text, line, column };
    const [hover, sig] = await Promise.all([run<unknown>('ide_get_hover', args, true), run<unknown>('ide_get_signature_help', args, true)]);
    const text = (v: unknown) => (v == null ? '' : typeof v === 'string' ? v : JSON.stringify(v));
    info.value = [hover.ok ? text(hover.value) : '', sig.ok ? text(sig.value) : ''].filter(Boolean).join(' · ');
  };
  const complete = async () => {
    if (!file) return;
    const { line, column } = cursor();
    const r = await run<{ label: string; detail?: string }[]>('ide_get_completions', { path: file.path, content: file.text, line, column }, true);
    completions.value = r.ok && Array.isArray(r.value) ? r.value.slice(0, 50) : [];
  };
  const insert = (label: string) => {
    const el = area.current;
    if (!el || !file) return;
    // The completion replaces the word before the cursor.
    const end = el.selectionStart;
    let start = end;
    while (start > 0 && /[\w.]/.test(file.text[start - 1])) start--;
    edit(file.text.slice(0, start) + label + file.text.slice(end));
    completions.value = [];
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
            <button class={f.path === activePath.value ? 'active' : ''} onClick={() => (activePath.value = f.path)}>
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
              <button onClick={complete} title="Completions (Ctrl+Space)">Complete</button>
              <button onClick={describe} title="Hover and signature help at the cursor">Describe</button>
              {progress.value && <span class="muted" data-field="compile-progress">{Math.round(progress.value.progress)}% {progress.value.message}</span>}
            </div>
            <textarea ref={area} name="source" class="source" spellcheck={false} value={file.text}
              onInput={(e) => edit((e.target as HTMLTextAreaElement).value)}
              onKeyDown={(e) => {
                if (e.ctrlKey && e.key === ' ') { e.preventDefault(); void complete(); }
                if (e.ctrlKey && e.key === 's') { e.preventDefault(); void save(); }
              }} />
            {completions.value.length > 0 && (
              <div class="completions">{completions.value.map((c) => <div onClick={() => insert(c.label)}>{c.label} <span class="muted">{c.detail}</span></div>)}</div>
            )}
            {info.value && <div class="muted pad">{info.value}</div>}
            <div class="problems" data-view="problems">
              {problems.value.map((p) => (
                <div class={p.severity?.toLowerCase() === 'error' ? 'error' : 'muted'} onClick={() => jump(p.line, p.column)}>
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
