import { describe, expect, it } from 'vitest';
import { clampSizes } from './panels';

describe('panel sizes', () => {
  const current = { left: 330, right: 280, bottom: 220 };
  it.each([
    [[320, 300, 150], { left: 320, right: 300, bottom: 150 }],
    [[200, 300, 150], { left: 300, right: 300, bottom: 150 }],
    [[5000, -1, 1e9], { left: 700, right: 220, bottom: 600 }],
    [null, current],
    [['x', null, NaN], current],
  ])('%j is shown as %j', (raw, sizes) => expect(clampSizes(raw, current)).toEqual(sizes));
});
