import { describe, expect, it } from 'vitest';
import { clampSizes, dragSizes, fitSizes, narrowest, topBar, workLeast } from './panels';

describe('panel sizes', () => {
  const current = { left: 330, right: 280, bottom: 220 };
  it.each([
    [[320, 300, 250], { left: 320, right: 300, bottom: 250 }],
    [[200, 300, 150], { left: narrowest.left, right: 300, bottom: narrowest.bottom }],
    [[5000, -1, 1e9], { left: 700, right: narrowest.right, bottom: 600 }],
    [null, current],
    [['x', null, NaN], current],
  ])('%j is shown as %j', (raw, sizes) => expect(clampSizes(raw, current)).toEqual(sizes));
});

describe('panel sizes in a small window', () => {
  it.each([
    [{ left: 330, right: 280, bottom: 220 }, 1600, 1000],
    [{ left: 300, right: 220, bottom: 200 }, 1240, 800],
  ])('%j are kept in a %d × %d window that has room', (s, w, h) => expect(fitSizes(s, w, h)).toEqual(s));

  it.each([
    [{ left: 330, right: 280, bottom: 220 }, 1280],
    [{ left: 300, right: 300, bottom: 200 }, 1280],
    [{ left: 600, right: 250, bottom: 200 }, 1400],
    [{ left: 330, right: 280, bottom: 220 }, 1200],
  ])('%j in a window %d wide: the work area keeps its least, each side gives way by its spare', (s, w) => {
    const f = fitSizes(s, w, 1000);
    expect(w - f.left - f.right).toBeGreaterThanOrEqual(workLeast.width);
    expect(w - f.left - f.right).toBeLessThanOrEqual(workLeast.width + 2);
    const over = s.left + s.right + workLeast.width - w;
    const spare = { left: s.left - narrowest.left, right: s.right - narrowest.right };
    expect(Math.abs(f.left - (s.left - (over * spare.left) / (spare.left + spare.right)))).toBeLessThan(1);
    expect(Math.abs(f.right - (s.right - (over * spare.right) / (spare.left + spare.right)))).toBeLessThan(1);
    expect(f.bottom).toBe(s.bottom);
  });

  it('sides no narrower than their narrowest in a window too small for the work area', () => {
    expect(fitSizes({ left: 330, right: 280, bottom: 220 }, 800, 1000)).toMatchObject({ left: narrowest.left, right: narrowest.right });
    // A side already narrower has nothing to give.
    expect(fitSizes({ left: 285, right: 280, bottom: 220 }, 800, 1000)).toMatchObject({ left: 285, right: narrowest.right });
  });

  it.each([
    [{ left: 330, right: 280, bottom: 400 }, 800, 400],
    [{ left: 330, right: 280, bottom: 400 }, 600, 600 - topBar - workLeast.height],
    [{ left: 330, right: 280, bottom: 400 }, 500, narrowest.bottom],
    [{ left: 330, right: 280, bottom: 150 }, 400, 150],
    [{ left: 330, right: 280, bottom: 220 }, 640, 220],
  ])('%j in a window %d high: the terminal is %d high', (s, h, bottom) =>
    expect(fitSizes(s, 1600, h).bottom).toBe(bottom));
});

describe('a panel\'s edge dragged', () => {
  const shown = { left: 330, right: 280, bottom: 220 };
  it.each<[string, 'left' | 'right' | 'bottom', number, number, number, Partial<typeof shown>]>([
    ['wider in a roomy window', 'left', 400, 1600, 1000, { left: 400, right: 280, bottom: 220 }],
    ['the ticket wider in a roomy window', 'right', 350, 1600, 1000, { left: 330, right: 350 }],
    ['the terminal higher', 'bottom', 300, 1600, 1000, { bottom: 300 }],
    ['narrower than usable', 'left', 100, 1600, 1000, { left: narrowest.left, right: 280 }],
    ['the terminal higher than the work area allows', 'bottom', 600, 1600, 800, { bottom: 800 - topBar - workLeast.height }],
    // The work area at its least: the ticket gives way, then the edge stops.
    ['wider where the work area has no room to give', 'left', 360, 1280, 800, { left: 360, right: 1280 - workLeast.width - 360 }],
    ['wider than the ticket can give', 'left', 500, 1280, 800, { left: 1280 - workLeast.width - narrowest.right, right: narrowest.right }],
  ])('%s', (_name, edge, size, w, h, want) => {
    const from = fitSizes(shown, w, h);
    const kept = dragSizes(from, edge, size, w, h);
    expect(kept).toMatchObject(want);
    // What was dragged is what the window shows, now and at the next start.
    expect(fitSizes(clampSizes([kept.left, kept.right, kept.bottom]), w, h)).toEqual(kept);
  });
});
