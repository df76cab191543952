// The menu a positions or orders row opens on a right-click: what that row's
// own buttons do, one click away. Up and Down move between its items, Enter
// chooses the one in focus, Escape closes it.
import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { createPortal } from 'preact/compat';
import { closeOnEscape, moveInMenu } from '../common/keys';

export interface MenuItem { name: string; label: string; icon: string; act: () => unknown }

export const rowMenu = signal<{ view: string; title: string; x: number; y: number; items: MenuItem[] } | null>(null);

// `view` names the menu (and the table that shows it).
export function openRowMenu(e: MouseEvent, view: string, title: string, items: MenuItem[]): void {
  e.preventDefault();
  e.stopPropagation();
  rowMenu.value = { view, title, x: e.clientX, y: e.clientY, items };
}

export function RowMenu({ view }: { view: string }) {
  const m = rowMenu.value?.view === view ? rowMenu.value : null;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!m) return undefined;
    box.current?.querySelector('button')?.focus();
    const away = (e: Event) => { if (!box.current?.contains(e.target as Node)) rowMenu.value = null; };
    window.addEventListener('pointerdown', away, true);
    const unescape = closeOnEscape(() => (rowMenu.value = null));
    return () => { window.removeEventListener('pointerdown', away, true); unescape(); };
  }, [m]);
  if (!m) return null;
  const left = Math.max(0, Math.min(m.x, window.innerWidth - 200));
  const top = Math.max(0, Math.min(m.y, window.innerHeight - 30 - 28 * m.items.length));
  // In the page's body: the terminal keeps its layout to itself, so a window-placed menu lives outside it.
  return createPortal(
    <div class="menu" role="menu" data-view={view} ref={box} style={{ left: `${left}px`, top: `${top}px` }}
      onKeyDown={(e) => moveInMenu(e, box.current)}>
      <div class="menu-title">{m.title}</div>
      {m.items.map((i) => (
        <button role="menuitem" name={i.name} onClick={() => { rowMenu.value = null; void i.act(); }}>
          <i class={`codicon codicon-${i.icon}`} /> {i.label}
        </button>
      ))}
    </div>,
    document.body,
  );
}
