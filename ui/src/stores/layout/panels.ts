// Panel sizes of the layout: the back end keeps them for the session.
import { signal } from '@preact/signals';

export interface PanelSizes { left: number; right: number; bottom: number }
export const panelSizes = signal<PanelSizes>({ left: 330, right: 280, bottom: 220 });

// The narrowest each panel is usable at (the market watch and the ticket
// show all their columns and buttons, the terminal a few rows of History
// below its filters) and the widest it is given.
const limits = { left: [290, 700], right: [185, 600], bottom: [200, 600] } as const;

// Sizes from `get_panel_sizes` ([left, right, bottom]) kept within what the layout can show.
export function clampSizes(raw: unknown, current: PanelSizes = panelSizes.value): PanelSizes {
  const a = Array.isArray(raw) ? raw : [];
  const pick = (i: number, k: keyof PanelSizes) => {
    const v = typeof a[i] === 'number' && Number.isFinite(a[i]) ? (a[i] as number) : current[k];
    return Math.round(Math.min(limits[k][1], Math.max(limits[k][0], v)));
  };
  return { left: pick(0, 'left'), right: pick(1, 'right'), bottom: pick(2, 'bottom') };
}

// What the work area keeps at least in a small window (the editor's code
// about 60 columns wide beside a narrowed file list, a chart of a few hundred
// pixels), the height of the top bar, and how far each panel gives way for
// it.
export const workLeast = { width: 720, height: 280 };
export const topBar = 34;
export const narrowest = { left: limits.left[0], right: limits.right[0], bottom: limits.bottom[0] } as const;

// The sizes shown in a window of `width` × `height`: the trader's own where
// they fit; where not, the side panels give up width (each in proportion to
// what it has above its narrowest) and the terminal height, so that the work
// area keeps what it needs. The trader's sizes are kept for a larger window.
export function fitSizes(s: PanelSizes, width: number, height: number): PanelSizes {
  let { left, right, bottom } = s;
  const over = left + right + workLeast.width - width;
  if (over > 0) {
    const spareLeft = Math.max(0, left - narrowest.left);
    const spareRight = Math.max(0, right - narrowest.right);
    const spare = spareLeft + spareRight;
    if (spare > 0) {
      const take = Math.min(over, spare);
      left -= (take * spareLeft) / spare;
      right -= (take * spareRight) / spare;
    }
  }
  const tall = bottom + workLeast.height + topBar - height;
  if (tall > 0) bottom = Math.max(Math.min(bottom, narrowest.bottom), bottom - tall);
  return { left: Math.floor(left), right: Math.floor(right), bottom: Math.floor(bottom) };
}

// The sizes kept when the trader drags `edge` to `size` from the sizes shown
// (`from`) in a window of `width` × `height`: the panel takes its room from
// the work area down to its least, then from the panel across from it down
// to that one's narrowest, and no further; so the window shows what was
// dragged, now and at the next start in a window of this size.
export function dragSizes(from: PanelSizes, edge: keyof PanelSizes, size: number, width: number, height: number): PanelSizes {
  const next = { ...from };
  const lo = limits[edge][0];
  if (edge === 'bottom') {
    next.bottom = Math.max(lo, Math.min(size, limits.bottom[1], height - topBar - workLeast.height));
  } else {
    const other = edge === 'left' ? 'right' : 'left';
    const room = width - workLeast.width;
    next[edge] = Math.max(lo, Math.min(size, limits[edge][1], room - limits[other][0]));
    next[other] = Math.max(limits[other][0], Math.min(from[other], room - next[edge]));
  }
  return { left: Math.round(next.left), right: Math.round(next.right), bottom: Math.round(next.bottom) };
}

// The window's inner size, followed as it changes.
export const windowSize = signal({ width: typeof window === 'undefined' ? 1600 : window.innerWidth,
  height: typeof window === 'undefined' ? 1000 : window.innerHeight });
if (typeof window !== 'undefined')
  window.addEventListener('resize', () => (windowSize.value = { width: window.innerWidth, height: window.innerHeight }));
