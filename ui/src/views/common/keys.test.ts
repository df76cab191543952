import { describe, expect, it } from 'vitest';
import { closeOnEscape, handleKey, menuStep, moveInMenu, onEnter } from './keys';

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

describe('the keys of a menu of three items', () => {
  it.each([
    ['ArrowDown', 0, 1], ['ArrowDown', 2, 0], ['ArrowDown', -1, 0],
    ['ArrowUp', 1, 0], ['ArrowUp', 0, 2], ['ArrowUp', -1, 2],
    ['Home', 2, 0], ['End', 0, 2],
    ['Enter', 1, undefined], ['a', 1, undefined],
  ] as [string, number, number | undefined][])('%s from item %i goes to %s', (k, at, to) => expect(menuStep(k, at, 3)).toBe(to));

  it('moves nowhere in an empty menu', () => expect(menuStep('ArrowDown', -1, 0)).toBeUndefined());
});

describe('keys in an open menu and in a field', () => {
  // A menu whose items can be chosen (the selector passes over disabled
  // ones), the focus on `at`.
  const menu = (names: string[], at: number) => {
    const doc = { activeElement: null as unknown };
    const items = names.map((name) => ({ name, focus() { doc.activeElement = this; } }));
    doc.activeElement = items[at] ?? null;
    const box = { ownerDocument: doc, querySelectorAll: (sel: string) => (sel.includes(':not(:disabled)') ? items : []) };
    return { doc, box: box as unknown as HTMLElement };
  };
  const press = (k: string) => ({ key: k, prevented: false, preventDefault() { this.prevented = true; } });

  it('moves the focus to the next item and keeps the key from scrolling the page', () => {
    const m = menu(['chart', 'trade', 'remove'], 2);
    const down = press('ArrowDown');
    moveInMenu(down, m.box);
    expect((m.doc.activeElement as { name: string }).name).toBe('chart');
    expect(down.prevented).toBe(true);
    const letter = press('x');
    moveInMenu(letter, m.box);
    expect((m.doc.activeElement as { name: string }).name).toBe('chart');
    expect(letter.prevented).toBe(false);
    moveInMenu(press('ArrowUp'), null);
  });

  it('applies on Enter only', () => {
    let applied = 0;
    const handler = onEnter(() => ++applied);
    const other = press('a');
    handler(other);
    expect([applied, other.prevented]).toEqual([0, false]);
    const enter = press('Enter');
    handler(enter);
    expect([applied, enter.prevented]).toEqual([1, true]);
  });
});
