// The code editor (Monaco) set up for ZUVE: its language, a dark theme that
// matches the page, and the language services of the back end as providers.
// Every provider asks the back end asynchronously; nothing waits on the page.
import * as monaco from 'monaco-editor';
import { run } from '../../commands';
import {
  zuveConfiguration, zuveId, zuveTokens, toCompletions, toHover, toMarkers, toSignatureHelp,
  type IdeCompletion, type IdeDiagnostic, type IdeSignatureHelp,
} from './zuve';

export { monaco };

// The editor's helper code runs on the page's thread: the page's scheme and
// policy give it no worker, and ZUVE files are small. Saying so up front
// spares the editor a failing worker start.
(globalThis as { MonacoEnvironment?: unknown }).MonacoEnvironment = {
  getWorker: () => {
    throw new Error('The editor runs its helpers on the page');
  },
};

const modelPaths = new Map<string, string>();
let registered = false;

// The workspace path a model edits.
export function pathOf(model: monaco.editor.ITextModel): string {
  return modelPaths.get(model.uri.toString()) ?? model.uri.path.replace(/^\//, '');
}

export function modelFor(path: string, text: string): monaco.editor.ITextModel {
  const uri = monaco.Uri.from({ scheme: 'workspace', path: `/${path}` });
  let model = monaco.editor.getModel(uri);
  if (!model) {
    model = monaco.editor.createModel(text, zuveId, uri);
    modelPaths.set(uri.toString(), path);
  }
  return model;
}

export function dropModel(path: string): void {
  const uri = monaco.Uri.from({ scheme: 'workspace', path: `/${path}` });
  monaco.editor.getModel(uri)?.dispose();
  modelPaths.delete(uri.toString());
}

export function showDiagnostics(model: monaco.editor.ITextModel, list: IdeDiagnostic[]): void {
  if (!model.isDisposed()) monaco.editor.setModelMarkers(model, zuveId, toMarkers(list));
}

const at = (model: monaco.editor.ITextModel, p: monaco.Position) =>
  ({ path: pathOf(model), content: model.getValue(), line: p.lineNumber, column: p.column });

export function registerZuve(): void {
  if (registered) return;
  registered = true;
  monaco.languages.register({ id: zuveId, extensions: ['.zuve', '.zv'], aliases: ['ZUVE'] });
  monaco.languages.setMonarchTokensProvider(zuveId, zuveTokens);
  monaco.languages.setLanguageConfiguration(zuveId, zuveConfiguration);
  monaco.editor.defineTheme('zuzorir-dark', {
    base: 'vs-dark',
    inherit: true,
    rules: [
      { token: 'keyword.domain', foreground: 'c586c0' },
      { token: 'keyword.operator', foreground: 'dcdcaa' },
      { token: 'constant.timeframe', foreground: '4fc1ff' },
      { token: 'constant', foreground: '569cd6' },
      { token: 'type', foreground: '4ec9b0' },
    ],
    colors: {
      'editor.background': '#1e1e1e',
      'editorGutter.background': '#1e1e1e',
      'editorWidget.background': '#252526',
      'editorWidget.border': '#333333',
    },
  });
  monaco.languages.registerCompletionItemProvider(zuveId, {
    triggerCharacters: ['.'],
    provideCompletionItems: async (model, position) => {
      const r = await run<IdeCompletion[]>('ide_get_completions', at(model, position), true);
      if (!r.ok || !Array.isArray(r.value) || model.isDisposed()) return { suggestions: [] };
      const word = model.getWordUntilPosition(position);
      const range = { startLineNumber: position.lineNumber, endLineNumber: position.lineNumber,
        startColumn: word.startColumn, endColumn: word.endColumn };
      return { suggestions: toCompletions(r.value, range) };
    },
  });
  monaco.languages.registerHoverProvider(zuveId, {
    provideHover: async (model, position) => {
      const r = await run<unknown>('ide_get_hover', at(model, position), true);
      if (!r.ok || model.isDisposed()) return null;
      const hover = toHover(r.value);
      const word = model.getWordAtPosition(position);
      if (hover && word) hover.range = new monaco.Range(position.lineNumber, word.startColumn, position.lineNumber, word.endColumn);
      return hover;
    },
  });
  monaco.languages.registerSignatureHelpProvider(zuveId, {
    signatureHelpTriggerCharacters: ['(', ','],
    signatureHelpRetriggerCharacters: [')'],
    provideSignatureHelp: async (model, position) => {
      const r = await run<IdeSignatureHelp | null>('ide_get_signature_help', at(model, position), true);
      const value = r.ok && !model.isDisposed() ? toSignatureHelp(r.value) : null;
      return value ? { value, dispose: () => {} } : null;
    },
  });
}

export function createSourceEditor(host: HTMLElement): monaco.editor.IStandaloneCodeEditor {
  registerZuve();
  return monaco.editor.create(host, {
    model: null,
    theme: 'zuzorir-dark',
    automaticLayout: true,
    fontSize: 13,
    tabSize: 4,
    insertSpaces: true,
    minimap: { enabled: false },
    // Nothing is marked in the glyph margin, and the line numbers take the
    // digits they need: the width goes to the code.
    glyphMargin: false,
    lineNumbersMinChars: 3,
    scrollBeyondLastLine: false,
    fixedOverflowWidgets: true,
    // Words of the text itself would crowd the language services' answers.
    wordBasedSuggestions: 'off',
    // The page's own links stay in the page.
    links: false,
  });
}

// Paste from the window's clipboard. The web view hands the page the text of
// a paste only through the paste event the browser fires itself; where it
// fires none, the clipboard is read. Nothing on the clipboard leaves the
// selection as it was.
export async function pasteInto(ed: monaco.editor.IStandaloneCodeEditor, read: () => Promise<string> = readClipboard): Promise<void> {
  // The web view pastes what another program put on the clipboard into a
  // plain field of its own, not into the editor's input: it is taken there.
  const outside = pasteIntoField();
  if (outside) {
    ed.focus();
    ed.trigger('keyboard', 'paste', { text: outside });
    return;
  }
  ed.focus();
  let fired = false;
  const seen = () => (fired = true);
  const area = ed.getDomNode()?.querySelector('textarea');
  area?.addEventListener('paste', seen, { once: true, capture: true });
  let done = false;
  try {
    done = document.execCommand('paste');
  } catch {
    done = false;
  }
  area?.removeEventListener('paste', seen, { capture: true });
  if (done && fired) return;
  const text = await read().catch(() => '');
  if (text) ed.trigger('keyboard', 'paste', { text });
}

// The clipboard's text through a field out of sight, or '' where the web
// view pastes nothing there.
function pasteIntoField(): string {
  if (typeof document === 'undefined') return '';
  const field = document.createElement('textarea');
  field.setAttribute('aria-hidden', 'true');
  field.style.position = 'fixed';
  field.style.left = '-10000px';
  field.style.top = '0';
  document.body.appendChild(field);
  try {
    field.focus();
    return document.execCommand('paste') ? field.value : '';
  } catch {
    return '';
  } finally {
    field.remove();
  }
}

async function readClipboard(): Promise<string> {
  return typeof navigator !== 'undefined' && navigator.clipboard ? navigator.clipboard.readText() : '';
}

let current: monaco.editor.IStandaloneCodeEditor | null = null;
// The editor on screen, for the page's own end-to-end driver.
export const activeSourceEditor = () => current;
export function setActiveSourceEditor(e: monaco.editor.IStandaloneCodeEditor | null): void {
  current = e;
}
