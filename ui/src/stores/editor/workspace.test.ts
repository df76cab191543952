import { describe, expect, it } from 'vitest';
import { flatten, lineColumn, offsetOf } from './workspace';
import type { FileTreeNode } from '../../generated/records';

// Nodes as the back end writes them: files carry no children (null), folders an array.
const file = (path: string): FileTreeNode =>
  ({ name: path.split('/').pop()!, path, item_type: 'TradingDSL', size: 10, modified: 0, children: null });
const folder = (path: string, children: FileTreeNode[]): FileTreeNode =>
  ({ name: path.split('/').pop()!, path, item_type: 'Folder', size: null, modified: null, children });

describe('editor positions', () => {
  it.each([[0, 1, 1], [3, 1, 4], [4, 2, 1], [6, 2, 3], [7, 3, 1]])('offset %d is line %d column %d', (offset, line, column) => {
    const text = 'abc\nde\nf';
    expect(lineColumn(text, offset)).toEqual({ line, column });
    expect(offsetOf(text, line, column)).toBe(offset);
  });

  it('clamps a line past the end and lists the files of a tree', () => {
    expect(offsetOf('ab', 9)).toBe(2);
    const files = flatten([folder('s', [file('s/a.zuve'), folder('s/e', [])])]);
    expect(files.map((f) => f.path)).toEqual(['s/a.zuve']);
  });
});

describe('parameter defaults', () => {
  it.each([[{ Int: 14 }, 14], [{ Double: 0.1 }, 0.1], [7, 7], ['x', 'x'], [{ a: 1, b: 2 }, { a: 1, b: 2 }], [null, null]])(
    '%j reads as %j', async (v, plain) => {
      const { plainValue } = await import('./workspace');
      expect(plainValue(v)).toEqual(plain);
    });
});
