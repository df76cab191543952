// The ZUVE language for the code editor: its highlighting rules and the
// conversion of the language services' answers (ide_* commands) into the
// editor's shapes. Kept free of the editor's runtime so it runs under Node.
import type { editor, languages, IRange } from 'monaco-editor';

export const zuveId = 'zuve';

// The words the strategy lexer reserves, by the role they play.
export const typeWords = ['int', 'double', 'bool', 'string', 'enum', 'color', 'timeframe', 'void', 'auto'];
export const controlWords = [
  'if', 'else', 'for', 'while', 'switch', 'case', 'default', 'break', 'continue', 'return',
  'try', 'catch', 'throw', 'finally', 'function', 'class', 'struct', 'public', 'private',
  'protected', 'virtual', 'override', 'const', 'static', 'inline', 'new',
];
export const domainWords = [
  'strategy', 'indicator', 'system', 'parameters', 'version', 'author', 'description', 'metadata',
  'about', 'link', 'state', 'persistent', 'series', 'initialize', 'process_tick', 'process_bar',
  'shutdown', 'process_timer', 'price', 'volume', 'timestamp', 'datetime', 'Init', 'init', 'Exit',
  'exit', 'signal', 'position', 'order', 'open', 'high', 'low', 'close', 'vol', 'time', 'length',
  'buy', 'sell', 'hold', 'cancel', 'stop_loss', 'take_profit', 'trailing_stop', 'risk_limit',
];
export const timeframeWords = [
  'M1', 'M2', 'M3', 'M4', 'M5', 'M6', 'M8', 'M10', 'M12', 'M15', 'M20', 'M30', 'H1', 'H2', 'H3',
  'H4', 'H6', 'H8', 'H12', 'D1', 'D2', 'D3', 'D4', 'D5', 'W1', 'W2', 'W3', 'MN', 'MO2', 'MO3',
  'MO4', 'MO6',
];
export const operatorWords = ['crosses_above', 'crosses_below', 'is_rising', 'is_falling', 'is_above', 'is_below'];

export const zuveTokens: languages.IMonarchLanguage & Record<string, unknown> = {
  defaultToken: '',
  tokenPostfix: '.zuve',
  typeWords,
  controlWords,
  domainWords,
  timeframeWords,
  operatorWords,
  constants: ['true', 'false'],
  brackets: [
    { open: '{', close: '}', token: 'delimiter.curly' },
    { open: '[', close: ']', token: 'delimiter.square' },
    { open: '(', close: ')', token: 'delimiter.parenthesis' },
  ],
  symbols: /[=><!~?:&|+\-*/^%#]+/,
  escapes: /\\[nrt0\\"'\n]/,
  tokenizer: {
    root: [
      [/[A-Za-z_]\w*/, {
        cases: {
          '@typeWords': 'type',
          '@controlWords': 'keyword',
          '@domainWords': 'keyword.domain',
          '@timeframeWords': 'constant.timeframe',
          '@operatorWords': 'keyword.operator',
          '@constants': 'constant',
          '@default': 'identifier',
        },
      }],
      { include: '@whitespace' },
      [/[{}()[\]]/, '@brackets'],
      [/\d+(\.\d+)?([eE][+-]?\d+)?[fFlL]?/, 'number'],
      [/[;,.]/, 'delimiter'],
      [/@symbols/, 'operator'],
      [/"/, 'string', '@string'],
    ],
    whitespace: [
      [/[ \t\r\n]+/, ''],
      [/\/\*/, 'comment', '@comment'],
      [/\/\/.*$/, 'comment'],
    ],
    comment: [
      [/[^*]+/, 'comment'],
      [/\*\//, 'comment', '@pop'],
      [/\*/, 'comment'],
    ],
    string: [
      [/[^\\"]+/, 'string'],
      [/@escapes/, 'string.escape'],
      // A backslash at the end of a line continues the literal.
      [/\\$/, 'string.escape'],
      [/\\./, 'string.escape.invalid'],
      [/"/, 'string', '@pop'],
    ],
  },
};

export const zuveConfiguration: languages.LanguageConfiguration = {
  comments: { lineComment: '//', blockComment: ['/*', '*/'] },
  brackets: [['{', '}'], ['[', ']'], ['(', ')']],
  autoClosingPairs: [
    { open: '{', close: '}' },
    { open: '[', close: ']' },
    { open: '(', close: ')' },
    { open: '"', close: '"', notIn: ['string', 'comment'] },
  ],
  surroundingPairs: [
    { open: '{', close: '}' },
    { open: '[', close: ']' },
    { open: '(', close: ')' },
    { open: '"', close: '"' },
  ],
};

// A finding of ide_get_diagnostics.
export interface IdeDiagnostic {
  message: string;
  severity?: string;
  source?: string;
  start_line_number?: number;
  start_column?: number;
  end_line_number?: number;
  end_column?: number;
}

// The editor's marker severities (Hint 1, Info 2, Warning 4, Error 8).
const severities: Record<string, number> = { hint: 1, info: 2, information: 2, warning: 4, error: 8 };

export function toMarkers(list: IdeDiagnostic[]): editor.IMarkerData[] {
  return list.map((d) => {
    const startLineNumber = Math.max(1, Number(d.start_line_number ?? 1));
    const startColumn = Math.max(1, Number(d.start_column ?? 1));
    let endLineNumber = Math.max(startLineNumber, Number(d.end_line_number ?? startLineNumber));
    let endColumn = Number(d.end_column ?? startColumn + 1);
    // An empty or reversed span would not be drawn: mark one character.
    if (endLineNumber === startLineNumber && endColumn <= startColumn) endColumn = startColumn + 1;
    if (!Number.isFinite(endLineNumber)) endLineNumber = startLineNumber;
    return {
      message: String(d.message ?? ''),
      severity: severities[String(d.severity ?? 'error').toLowerCase()] ?? 8,
      source: d.source || undefined,
      startLineNumber, startColumn, endLineNumber, endColumn,
    };
  });
}

// A completion of ide_get_completions.
export interface IdeCompletion { label: string; kind?: string; detail?: string; documentation?: string }

// The editor's completion kinds by the names the language services use.
const completionKinds: Record<string, number> = {
  Method: 0, Function: 1, Constructor: 2, Field: 3, Variable: 4, Class: 5, Struct: 6, Interface: 7,
  Module: 8, Property: 9, Event: 10, Operator: 11, Unit: 12, Value: 13, Constant: 14, Enum: 15,
  EnumMember: 16, Keyword: 17, Text: 18, Color: 19, File: 20, Reference: 21, Folder: 23,
  TypeParameter: 24, Snippet: 27,
};

export function toCompletions(list: IdeCompletion[], range: IRange): languages.CompletionItem[] {
  const seen = new Set<string>();
  const out: languages.CompletionItem[] = [];
  for (const c of list) {
    if (!c || typeof c.label !== 'string' || !c.label || seen.has(c.label)) continue;
    seen.add(c.label);
    out.push({
      label: c.label,
      kind: completionKinds[c.kind ?? ''] ?? completionKinds.Text,
      detail: c.detail || undefined,
      documentation: c.documentation ? { value: c.documentation } : undefined,
      insertText: c.label,
      range,
    });
  }
  return out;
}

// The answer of ide_get_signature_help.
export interface IdeSignatureHelp {
  signatures?: { label: string; documentation?: string; parameters?: { label: string; documentation?: string }[] }[];
  activeSignature?: number;
  activeParameter?: number;
}

export function toSignatureHelp(help: IdeSignatureHelp | null | undefined): languages.SignatureHelp | null {
  const signatures = (help?.signatures ?? []).map((s) => ({
    label: String(s.label ?? ''),
    documentation: s.documentation ? { value: s.documentation } : undefined,
    parameters: (s.parameters ?? []).map((p) => ({ label: String(p.label ?? ''), documentation: p.documentation || undefined })),
  }));
  if (signatures.length === 0) return null;
  const clamp = (v: number | undefined, n: number) => Math.min(Math.max(0, Number(v ?? 0) | 0), Math.max(0, n - 1));
  const activeSignature = clamp(help?.activeSignature, signatures.length);
  // A negative parameter index means the cursor is at none of them.
  const activeParameter = Number(help?.activeParameter ?? 0) < 0 ? -1
    : clamp(help?.activeParameter, signatures[activeSignature].parameters.length);
  return { signatures, activeSignature, activeParameter };
}

// ide_get_hover answers markdown text, or null where there is nothing to say.
export function toHover(answer: unknown): languages.Hover | null {
  const text = typeof answer === 'string' ? answer : answer == null ? '' : JSON.stringify(answer);
  return text.trim() ? { contents: [{ value: text }] } : null;
}

// The answer of dsl_compile_and_save_rust_code.
export interface CompileAnswer {
  success: boolean;
  errors?: { message: string; severity?: string; location?: { line: number; column: number }; error_code?: string }[];
  output_file?: string | null;
}

// A compile finding as the trader reads it: the stage's code, the stage's
// name and the position (shown beside it) taken off the front.
export function findingText(message: string): string {
  let m = String(message ?? '').trim();
  for (;;) {
    const next = m.replace(/^E\d{4}\s+/, '')
      .replace(/^Line \d+:\d+:\s*/, '')
      .replace(/^(Rust code generation failed|Module Detection Error|ZUVE Module Error|Metadata extraction failed):\s*/, '');
    if (next === m) return m;
    m = next;
  }
}

export function compileFindings(answer: CompileAnswer): IdeDiagnostic[] {
  return (answer.errors ?? []).map((e) => {
    const line = Math.max(1, Number(e.location?.line ?? 1) || 1);
    const column = Math.max(1, Number(e.location?.column ?? 1) || 1);
    return { message: findingText(e.message), severity: e.severity ?? 'Error', source: 'ZUVE Compiler',
      start_line_number: line, start_column: column, end_line_number: line, end_column: column + 1 };
  });
}
