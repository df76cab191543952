// The editor's findings as the trader reads them: the language service's
// diagnostics as lines under the code, each at its place, and what a
// compilation or a save says.
import { compileFindings, type CompileAnswer, type IdeDiagnostic } from './zuve';

export interface Problem { message: string; severity: string; line: number; column: number }

// The answer of ide_get_diagnostics; anything but a list is no answer.
export const diagnosticsOf = (answer: unknown): IdeDiagnostic[] | null => (Array.isArray(answer) ? answer : null);

export const toProblems = (list: IdeDiagnostic[]): Problem[] => list.map((d) => ({ message: String(d.message),
  severity: String(d.severity ?? 'Error'), line: Number(d.start_line_number ?? 1), column: Number(d.start_column ?? 1) }));

export const problemText = (q: Problem): string => `Line ${q.line}, column ${q.column}: ${q.message}`;
export const isError = (q: Problem): boolean => q.severity.toLowerCase() === 'error';

const findings = (n: number) => `${n} finding${n === 1 ? '' : 's'}`;

// A failed compilation's findings: the checker words those it can see best;
// the compile's own are shown where the checker has none.
export function failedCompile(answer: CompileAnswer, checked: IdeDiagnostic[]): { list: IdeDiagnostic[]; text: string } {
  const list = checked.length ? checked : compileFindings(answer);
  return { list, text: `Compilation failed: ${findings(list.length)}` };
}

export const savedText = (paths: string[]): string => `Saved ${paths.length} file${paths.length === 1 ? '' : 's'}`;
