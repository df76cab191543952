import { describe, expect, it } from 'vitest';
import { diagnosticsOf, failedCompile, isError, problemText, savedText, toProblems } from './problems';

describe("the editor's findings", () => {
  it('are read from a list of diagnostics only', () => {
    const list = [{ message: 'x' }];
    expect(diagnosticsOf(list)).toBe(list);
    for (const answer of [null, undefined, 'no file', { message: 'x' }]) expect(diagnosticsOf(answer)).toBeNull();
  });

  it('are lines at their place, an error told from the rest, the first line where none is given', () => {
    const problems = toProblems([
      { message: "Unknown name 'fast'", severity: 'Error', start_line_number: 12, start_column: 5 },
      { message: 'Unused variable', severity: 'warning', start_line_number: 3, start_column: 1 },
      { message: 'Missing version' },
    ]);
    expect(problems.map((q) => [problemText(q), isError(q)])).toEqual([
      ["Line 12, column 5: Unknown name 'fast'", true],
      ['Line 3, column 1: Unused variable', false],
      ['Line 1, column 1: Missing version', true],
    ]);
  });

  const answer = { success: false, errors: [{ message: 'E0002 Line 3:7: expected ;', location: { line: 3, column: 7 } }] };
  it.each([
    ['the checker has findings', [{ message: 'a', start_line_number: 2 }, { message: 'b', start_line_number: 4 }], ['a', 'b'], '2 findings'],
    ['the checker sees none', [], ['expected ;'], '1 finding'],
  ])('of a failed compile, when %s, are its own or the compile\'s', (_, checked, messages, count) => {
    const r = failedCompile(answer, checked);
    expect(r.list.map((d) => d.message)).toEqual(messages);
    expect(r.text).toBe(`Compilation failed: ${count}`);
  });

  it.each([[['a.zv'], 'Saved 1 file'], [['a.zv', 'b.zv'], 'Saved 2 files']])('after saving %j: "%s"', (paths, text) => {
    expect(savedText(paths)).toBe(text);
  });
});
