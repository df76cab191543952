import { describe, expect, it } from 'vitest';
import { closeOnEscape, handleKey } from './keys';

const key = (k: string) => {
  const e = { key: k, prevented: false, preventDefault() { this.prevented = true; } };
  handleKey(e);
  return e.prevented;
};

describe('Escape', () => {
  it('closes the newest open menu or dialog first, one a press, and nothing when none is open', () => {
    const closed: string[] = [];
    closeOnEscape(() => closed.push('dialog'));
    const forgetMenu = closeOnEscape(() => closed.push('menu'));
    const stopTooltip = closeOnEscape(() => closed.push('tooltip'));
    stopTooltip();
    expect(key('Enter')).toBe(false);
    expect(key('Escape')).toBe(true);
    expect(closed).toEqual(['menu']);
    forgetMenu();
    expect(key('Escape')).toBe(true);
    expect(closed).toEqual(['menu', 'dialog']);
    // Nothing open: the key goes on to whatever has the focus.
    expect(key('Escape')).toBe(false);
  });
});
