// Hints the page draws itself, for elements marked with data-tip. The
// window's own tooltips keep the text of the element last hovered and may
// show it later wherever the pointer rests, over a dialog opened meanwhile;
// these sit under dialogs and menus and go away on any press.
import { signal } from '@preact/signals';
import { createPortal } from 'preact/compat';

const shown = signal<{ text: string; x: number; y: number } | null>(null);
let pending: ReturnType<typeof setTimeout> | undefined;
let over: Element | null = null;
// As long as the pointer must rest before a hint shows.
const restMs = 600;

export function hideTip(): void {
  clearTimeout(pending);
  pending = undefined;
  over = null;
  shown.value = null;
}

function onOver(e: MouseEvent): void {
  const el = (e.target as Element | null)?.closest?.('[data-tip]') ?? null;
  if (el === over) return;
  hideTip();
  const text = el?.getAttribute('data-tip');
  if (!el || !text) return;
  over = el;
  pending = setTimeout(() => {
    if (!el.isConnected) return;
    const r = el.getBoundingClientRect();
    // Below the element, kept inside the window.
    shown.value = { text, x: Math.max(4, Math.min(r.left, window.innerWidth - 320)), y: Math.min(r.bottom + 4, window.innerHeight - 28) };
  }, restMs);
}

// Spread on the element whose descendants carry data-tip.
export const tipEvents = {
  onMouseOver: onOver, onMouseLeave: hideTip, onMouseDown: hideTip, onContextMenu: hideTip, onKeyDown: hideTip, onWheel: hideTip,
};

export function Tip() {
  const t = shown.value;
  if (!t) return null;
  // Placed in the window, so in the page's body, outside the panels that keep their layout to themselves.
  return createPortal(<div class="tip" role="tooltip" style={{ left: `${t.x}px`, top: `${t.y}px` }}>{t.text}</div>, document.body);
}
