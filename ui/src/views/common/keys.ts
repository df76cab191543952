// Escape closes the newest open menu or dialog, wherever the focus is.
const closers: (() => void)[] = [];

// Registers what Escape closes; the returned function unregisters it.
export function closeOnEscape(close: () => void): () => void {
  closers.push(close);
  return () => {
    const i = closers.lastIndexOf(close);
    if (i >= 0) closers.splice(i, 1);
  };
}

export function handleKey(e: Pick<KeyboardEvent, 'key' | 'preventDefault'>): void {
  if (e.key !== 'Escape' || !closers.length) return;
  e.preventDefault();
  closers.pop()!();
}

export function wireKeys(target: Pick<Window, 'addEventListener'> = window): void {
  target.addEventListener('keydown', (e) => handleKey(e as KeyboardEvent));
}

// The item a menu's Up, Down, Home or End moves to from item `at` of
// `count` (Up from the first goes to the last, Down from the last to the
// first); none for another key.
export function menuStep(key: string, at: number, count: number): number | undefined {
  if (count <= 0) return undefined;
  if (key === 'ArrowDown') return at < 0 ? 0 : (at + 1) % count;
  if (key === 'ArrowUp') return at < 0 ? count - 1 : (at - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return undefined;
}

type Key = Pick<KeyboardEvent, 'key' | 'preventDefault'>;

// Up, Down, Home and End in an open menu: the focus goes to the next item
// that can be chosen (a disabled one is passed over).
export function moveInMenu(e: Key, menu: Pick<HTMLElement, 'querySelectorAll' | 'ownerDocument'> | null): void {
  if (!menu) return;
  const items = [...menu.querySelectorAll<HTMLButtonElement>('button[role="menuitem"]:not(:disabled)')];
  const next = menuStep(e.key, items.indexOf(menu.ownerDocument.activeElement as HTMLButtonElement), items.length);
  if (next === undefined) return;
  e.preventDefault();
  items[next].focus();
}

// A field's Enter does what its form's button does.
export function onEnter(act: () => unknown): (e: Key) => void {
  return (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    void act();
  };
}
