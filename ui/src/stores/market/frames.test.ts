import { describe, expect, it } from 'vitest';
import { FrameBatcher, visibleRows } from './frames';

describe('FrameBatcher', () => {
  it('applies everything pushed before a frame once, in order, and schedules again after', () => {
    const frames: (() => void)[] = [];
    const applied: number[][] = [];
    const b = new FrameBatcher<number>((items) => applied.push(items), (run) => frames.push(run));
    b.push(1);
    b.push(2);
    b.push(3);
    expect(frames).toHaveLength(1);
    expect(applied).toEqual([]);
    frames.shift()!();
    expect(applied).toEqual([[1, 2, 3]]);
    b.push(4);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(applied).toEqual([[1, 2, 3], [4]]);
  });
});

describe('visibleRows', () => {
  it.each([
    // scrollTop, view height, rows, row height, overscan -> first, last
    [0, 100, 1000, 20, 2, 0, 7],
    [2000, 100, 1000, 20, 2, 98, 107],
    [19990, 100, 1000, 20, 2, 997, 1000],
    [0, 100, 3, 20, 8, 0, 3],
    [0, 100, 0, 20, 8, 0, 0],
    [-50, 100, 1000, 20, 0, 0, 5],
  ])('scrolled %d in %d px over %d rows of %d px (overscan %d) shows %d..%d', (top, h, n, rh, o, first, last) =>
    expect(visibleRows(top, h, n, rh, o)).toEqual({ first, last }));
});
