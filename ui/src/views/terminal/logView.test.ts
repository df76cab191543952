import { describe, expect, it } from 'vitest';
import { around, keptScroll, logRowHeight, logSlice } from './logView';

describe('logSlice', () => {
  const view = 200;
  const inView = Math.ceil(view / logRowHeight);
  it.each([
    // lines, scrolled (px or the end) -> the rows written
    [1000, 'end' as const],
    [1000, 0],
    [1000, 500 * logRowHeight],
    [1000, 999 * logRowHeight],
    [5, 'end' as const],
    [0, 'end' as const],
  ])('%d lines scrolled to %s: the rows in view and those around, the rest as room', (count, top) => {
    const s = logSlice(count, top, view);
    const topPx = top === 'end' ? Math.max(0, count * logRowHeight - view) : top;
    const firstInView = Math.floor(topPx / logRowHeight);
    const first = Math.max(0, Math.min(count, firstInView - around));
    const last = Math.min(count, Math.ceil((topPx + view) / logRowHeight) + around);
    expect(s).toEqual({ first, last: Math.max(first, last), above: first * logRowHeight, below: (count - Math.max(first, last)) * logRowHeight });
    // The room and the rows add up to the whole list's height.
    expect(s.above + (s.last - s.first) * logRowHeight + s.below).toBe(count * logRowHeight);
  });

  it('reaches every kept line, the oldest included, as the view is scrolled from the top to the end', () => {
    const count = 1000;
    const seen = new Set<number>();
    for (let top = 0; top <= count * logRowHeight - view; top += inView * logRowHeight) {
      const { first, last } = logSlice(count, top, view);
      // What is in view is written.
      const firstInView = Math.floor(top / logRowHeight);
      expect(first).toBeLessThanOrEqual(firstInView);
      expect(last).toBeGreaterThanOrEqual(Math.min(count, firstInView + inView));
      for (let i = first; i < last; i++) seen.add(i);
    }
    const { first, last } = logSlice(count, 'end', view);
    for (let i = first; i < last; i++) seen.add(i);
    expect(seen.size).toBe(count);
  });
});

describe('keptScroll', () => {
  const lines = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => ({ n: from + i }));
  it.each([
    // kept before, kept after (line numbers), top line before, px into it
    ['lines added at the end', [0, 500], [0, 520], 200, 5],
    ['the oldest dropped as new ones come', [0, 1000], [30, 1030], 200, 7],
    ['many dropped at once', [0, 1000], [400, 1400], 450, 0],
  ])('%s: the same line stays at the top of the view', (_what, [a, b], [c, d], topLine, into) => {
    const before = lines(a, b);
    // The same line objects where both hold them.
    const after = lines(c, d).map((l) => before[l.n - a] ?? l);
    const top = (topLine - a) * logRowHeight + into;
    expect(keptScroll(before, after, top)).toBe((topLine - c) * logRowHeight + into);
  });

  it('goes to the oldest kept line once the line read is dropped, and stays with no change', () => {
    const before = lines(0, 1000);
    const after = [...before.slice(300), ...lines(1000, 1300)];
    expect(keptScroll(before, after, 100 * logRowHeight)).toBe(0);
    expect(keptScroll(before, before, 123)).toBe(123);
  });
});
