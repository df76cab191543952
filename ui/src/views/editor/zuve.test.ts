import { describe, expect, it } from 'vitest';
// The editor's own highlighting engine, without its DOM parts.
import { compile } from 'monaco-editor/esm/vs/editor/standalone/common/monarch/monarchCompile.js';
import { MonarchTokenizer } from 'monaco-editor/esm/vs/editor/standalone/common/monarch/monarchLexer.js';
import { toCompletions, toHover, toMarkers, toSignatureHelp, zuveId, zuveTokens } from './zuve';

// Each line of a program as [text, token type] pairs, state carried across lines.
function tokenize(program: string): [string, string][][] {
  const config = { getValue: () => 20000, onDidChangeConfiguration: () => ({ dispose() {} }) };
  const tokenizer = new MonarchTokenizer({}, {}, zuveId, compile(zuveId, zuveTokens), config);
  let state = tokenizer.getInitialState();
  const out: [string, string][][] = [];
  for (const line of program.split('\n')) {
    const r = tokenizer.tokenize(line, true, state);
    state = r.endState;
    out.push(r.tokens.map((t, i) =>
      [line.slice(t.offset, r.tokens[i + 1]?.offset ?? line.length), t.type.replace(/\.zuve$/, '')]));
  }
  tokenizer.dispose();
  return out;
}

describe('ZUVE highlighting', () => {
  it('tells keywords, types, timeframes, literals and comments apart across lines', () => {
    const lines = tokenize([
      'parameters { int period = 14; timeframe tf = H1; }',
      '/* spans',
      'lines */ if (close crosses_above 1.5e3) buy; // done',
      'string s = "a \\"q\\" b"; bool b = true;',
    ].join('\n'));
    const kinds = (i: number) => lines[i].filter(([, t]) => t !== '').map(([text, t]) => `${text.trim()}:${t}`);
    expect(kinds(0)).toEqual(['parameters:keyword.domain', '{:delimiter.curly', 'int:type', 'period:identifier',
      '=:operator', '14:number', ';:delimiter', 'timeframe:type', 'tf:identifier', '=:operator',
      'H1:constant.timeframe', ';:delimiter', '}:delimiter.curly']);
    expect(kinds(1)).toEqual(['/* spans:comment']);
    expect(kinds(2)).toEqual(['lines */:comment', 'if:keyword', '(:delimiter.parenthesis',
      'close:keyword.domain', 'crosses_above:keyword.operator', '1.5e3:number', '):delimiter.parenthesis',
      'buy:keyword.domain', ';:delimiter', '// done:comment']);
    expect(kinds(3)).toEqual(['string:type', 's:identifier', '=:operator', '"a:string',
      '\\":string.escape', 'q:string', '\\":string.escape', 'b":string', ';:delimiter',
      'bool:type', 'b:identifier', '=:operator', 'true:constant', ';:delimiter']);
  });
});

describe('language service answers in the editor', () => {
  it('turns diagnostics into markers with their severity and a visible span', () => {
    const markers = toMarkers([
      { message: 'Expected ";"', severity: 'Error', source: 'ZUVE Parser', start_line_number: 3, start_column: 5, end_line_number: 3, end_column: 6 },
      { message: 'unused', severity: 'Warning', start_line_number: 2, start_column: 7, end_line_number: 2, end_column: 7 },
      { message: 'note', severity: 'Hint', start_line_number: 0, start_column: 0 },
      { message: 'odd', severity: 'Mystery', start_line_number: 4, start_column: 2, end_line_number: 5, end_column: 1 },
    ]);
    expect(markers).toEqual([
      { message: 'Expected ";"', severity: 8, source: 'ZUVE Parser', startLineNumber: 3, startColumn: 5, endLineNumber: 3, endColumn: 6 },
      { message: 'unused', severity: 4, source: undefined, startLineNumber: 2, startColumn: 7, endLineNumber: 2, endColumn: 8 },
      { message: 'note', severity: 1, source: undefined, startLineNumber: 1, startColumn: 1, endLineNumber: 1, endColumn: 2 },
      { message: 'odd', severity: 8, source: undefined, startLineNumber: 4, startColumn: 2, endLineNumber: 5, endColumn: 1 },
    ]);
  });

  it('maps completions by kind name, replacing the word at the cursor, once per label', () => {
    const range = { startLineNumber: 2, endLineNumber: 2, startColumn: 3, endColumn: 6 };
    const items = toCompletions([
      { label: 'EMA', kind: 'Function', detail: 'EMA(period)', documentation: 'Exponential average' },
      { label: 'period', kind: 'Variable', detail: '', documentation: '' },
      { label: 'Snip', kind: 'Snippet' },
      { label: 'EMA', kind: 'Keyword' },
      { label: 'x', kind: 'NoSuchKind' },
      { label: '' },
    ], range);
    expect(items.map((i) => [i.label, i.kind, i.detail, i.documentation])).toEqual([
      ['EMA', 1, 'EMA(period)', { value: 'Exponential average' }],
      ['period', 4, undefined, undefined],
      ['Snip', 27, undefined, undefined],
      ['x', 18, undefined, undefined],
    ]);
    expect(items.every((i) => i.range === range && i.insertText === i.label)).toBe(true);
  });

  it('keeps signature help indexes inside what it lists, and hover text as markdown', () => {
    const help = toSignatureHelp({
      signatures: [{ label: 'EMA(int period)', documentation: 'avg', parameters: [{ label: 'int period', documentation: 'bars' }] }],
      activeSignature: 3, activeParameter: 2,
    });
    expect(help).toEqual({
      signatures: [{ label: 'EMA(int period)', documentation: { value: 'avg' }, parameters: [{ label: 'int period', documentation: 'bars' }] }],
      activeSignature: 0, activeParameter: 0,
    });
    expect(toSignatureHelp({ signatures: [{ label: 'Positions()', parameters: [] }], activeParameter: -1 })?.activeParameter).toBe(-1);
    expect(toSignatureHelp(null)).toBeNull();
    expect(toSignatureHelp({ signatures: [] })).toBeNull();
    expect(toHover('**period**: int')).toEqual({ contents: [{ value: '**period**: int' }] });
    expect(toHover(null)).toBeNull();
    expect(toHover('  ')).toBeNull();
  });
});

describe('compile findings', () => {
  it.each([
    ["Rust code generation failed: Line 2:5: 'Buyy' is not a member of namespace 'Trade'", "'Buyy' is not a member of namespace 'Trade'"],
    ['E0308 Line 2:5: Undefined symbol "y"', 'Undefined symbol "y"'],
    ['E0308 Line 1:1: Module Detection Error: ZUVE Module Error: No entry point found.', 'No entry point found.'],
    ['plain words', 'plain words'],
  ])('%s reads %s', async (raw, text) => {
    const { findingText } = await import('./zuve');
    expect(findingText(raw)).toBe(text);
  });

  it('places each finding at its line, the first line where the compile could not place it', async () => {
    const { compileFindings } = await import('./zuve');
    expect(compileFindings({ success: false, errors: [{ message: 'E0002 Line 3:7: x', location: { line: 3, column: 7 } }, { message: 'y', location: { line: 0, column: 0 } }] }))
      .toEqual([
        { message: 'x', severity: 'Error', source: 'ZUVE Compiler', start_line_number: 3, start_column: 7, end_line_number: 3, end_column: 8 },
        { message: 'y', severity: 'Error', source: 'ZUVE Compiler', start_line_number: 1, start_column: 1, end_line_number: 1, end_column: 2 },
      ]);
  });
});
