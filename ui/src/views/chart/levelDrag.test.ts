import { describe, expect, it } from 'vitest';
import { nearestLevel } from './levelDrag';

describe('dragging a line of a level', () => {
  const levels = [{ price: 1.1, kind: 'sl' }, { price: 1.2, kind: 'tp' }, { price: 9, kind: 'off' }];
  // 1 pixel per 0.001 from 1.0 at y = 200, upwards; 9 is off the scale.
  const toY = (p: number) => (p > 2 ? null : 200 - (p - 1) * 1000);
  it.each([
    [100, 'sl'], [95, 'sl'], [105, 'sl'], [0, 'tp'], [4, 'tp'],
  ])('a press at y %d takes the %s line', (y, kind) => expect(nearestLevel(y, levels, toY)?.kind).toBe(kind));
  it.each([107, 50, 300])('a press at y %d takes none', (y) => expect(nearestLevel(y, levels, toY)).toBeUndefined());
});
