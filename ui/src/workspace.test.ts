import { describe, expect, it } from 'vitest';
import { flatten, lineColumn, offsetOf } from './workspace';

describe('editor positions', () => {
  it.each([[0, 1, 1], [3, 1, 4], [4, 2, 1], [6, 2, 3], [7, 3, 1]])('offset %d is line %d column %d', (offset, line, column) => {
    const text = 'abc\nde\nf';
    expect(lineColumn(text, offset)).toEqual({ line, column });
    expect(offsetOf(text, line, column)).toBe(offset);
  });

  it('clamps a line past the end and lists the files of a tree', () => {
    expect(offsetOf('ab', 9)).toBe(2);
    const files = flatten([{ name: 's', path: 's', children: [{ name: 'a.zuve', path: 's/a.zuve' }, { name: 'e', path: 's/e', children: [] }] }]);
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
