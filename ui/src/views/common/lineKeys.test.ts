import { describe, expect, it } from 'vitest';
import { lineKey } from './lineKeys';

describe('lineKey', () => {
  it('keeps a line\'s key as the window over the lines moves on, and gives every line its own', () => {
    const all = Array.from({ length: 8 }, (_, i) => ({ text: `line ${i}` }));
    const before = all.slice(0, 5).map(lineKey);
    const after = all.slice(1, 6).map(lineKey);
    // The four lines in both windows keep their keys; the new one has a key no other line has.
    expect(after.slice(0, 4)).toEqual(before.slice(1));
    expect(new Set([...before, ...after]).size).toBe(6);
    // Lines with the same text are still different lines.
    const same = [{ text: 'x' }, { text: 'x' }];
    expect(lineKey(same[0])).not.toBe(lineKey(same[1]));
  });
});
