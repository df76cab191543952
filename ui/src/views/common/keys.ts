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
