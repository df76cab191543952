// The workspace tree and the files open in the editor.
import { signal } from '@preact/signals';
import { backend, run, type Backend, type Unlisten } from '../../commands';
import type { FileTreeNode } from '../../generated/records';

// A node of the workspace tree as `fs_scan_workspace` writes it.
export type TreeNode = FileTreeNode;
export const tree = signal<TreeNode[]>([]);

export function flatten(nodes: TreeNode[], out: TreeNode[] = []): TreeNode[] {
  for (const n of nodes) {
    if (n.children) flatten(n.children, out);
    else out.push(n);
  }
  return out;
}

export async function rescan(): Promise<void> {
  const r = await run<TreeNode | TreeNode[]>('fs_scan_workspace', {}, true);
  if (!r.ok) return;
  const v = r.value;
  tree.value = Array.isArray(v) ? v : (v?.children ?? []);
}

// The tree scanned again whenever the back end sees the workspace's files change.
export function followWorkspace(b: Backend = backend): Promise<Unlisten> {
  return b.listen('file-system-changed', () => void rescan());
}

// A 1-based line and column of a text offset, as the language services count.
export function lineColumn(text: string, offset: number): { line: number; column: number } {
  let line = 1;
  let start = 0;
  for (let i = 0; i < offset && i < text.length; i++) if (text[i] === '\n') { line++; start = i + 1; }
  return { line, column: offset - start + 1 };
}

export function offsetOf(text: string, line: number, column = 1): number {
  let at = 0;
  for (let l = 1; l < line; l++) {
    const nl = text.indexOf('\n', at);
    if (nl < 0) return text.length;
    at = nl + 1;
  }
  return Math.min(text.length, at + Math.max(0, column - 1));
}

// A parameter's default as the module's metadata gives it: a plain value or
// one wrapped in its type's name ({"Int": 14}).
export function plainValue(v: unknown): unknown {
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const entries = Object.entries(v as Record<string, unknown>);
    if (entries.length === 1) return plainValue(entries[0][1]);
  }
  return v;
}
