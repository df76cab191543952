// The part of a chart's bars the chart library holds. The library redoes
// work over the whole series it holds on every update of the forming bar,
// so it is given a window of a thousand bars or more around what is shown,
// moved as the trader scrolls or zooms, while the whole history stays here.
import { firstAtOrAfter, type Bar } from './chart';

// Bar indices: `from` inclusive, `to` exclusive. A view's ends are the
// library's logical range moved to indices of all bars (fractional, and
// reaching past either end when the view does).
export interface Span { from: number; to: number }

// Bars a window holds at least.
export const leastWindow = 1000;

// Bars a window holds for a view of `shown` bars: the view and a screen on
// either side of it.
export function windowSize(shown: number, least = leastWindow): number {
  return Math.max(least, Math.ceil(Math.max(0, shown)) * 3);
}

// Whether the view shows the newest bar (or space after it).
export const atNewest = (total: number, view: Span) => view.to >= total - 1.5;

// The window held for a view over `total` bars: the newest bars while the
// view shows the newest one (or before there is a view), otherwise centred
// on the view.
export function windowFor(total: number, view: Span | undefined, least = leastWindow): Span {
  const size = windowSize(view ? view.to - view.from : 0, least);
  if (size >= total) return { from: 0, to: total };
  if (!view || atNewest(total, view)) return { from: total - size, to: total };
  const mid = (view.from + view.to) / 2;
  const from = Math.min(total - size, Math.max(0, Math.round(mid - size / 2)));
  return { from, to: from + size };
}

// Whether the window held is to be moved for the view: the view nears an
// edge of the window with more bars beyond it, or the window is far larger
// than the view needs (after zooming back in, or the newest bars having
// grown it for long).
export function windowMoves(held: Span, total: number, view: Span, least = leastWindow): boolean {
  const shown = view.to - view.from;
  const size = windowSize(shown, least);
  const margin = Math.max(1, (size - shown) / 4);
  if (held.from > 0 && view.from - held.from < margin) return true;
  if (held.to < total && held.to - view.to < margin) return true;
  return held.to - held.from > 2 * size;
}

const same = (a: Bar, b: Bar) => a.time === b.time && a.open === b.open && a.high === b.high && a.low === b.low && a.close === b.close;

// One chart's window and what the library was last given of it.
export class BarWindow {
  bars: Bar[] = [];
  from = 0;
  to = 0;
  // The newest bar the library holds, as it was given.
  private last?: Bar;
  // Times of bars changed since the library was last told.
  private due = new Set<number>();

  constructor(readonly least = leastWindow) {}

  // The time of the newest bar the library holds.
  get newest(): number {
    return this.last?.time ?? -Infinity;
  }

  // The bars the library holds.
  held(): Bar[] {
    return this.bars.slice(this.from, this.to);
  }

  // A logical range of the library as indices of all bars.
  view(range: Span): Span {
    return { from: this.from + range.from, to: this.from + range.to };
  }

  // A logical range of the library for a view over all bars.
  range(view: Span): Span {
    return { from: view.from - this.from, to: view.to - this.from };
  }

  moves(view: Span): boolean {
    return windowMoves(this, this.bars.length, view, this.least);
  }

  // All bars anew (another series, a moved view): the window for `view`
  // (indices of `bars`), given to the library whole.
  reset(bars: Bar[], view?: Span): Bar[] {
    this.bars = bars;
    const w = windowFor(bars.length, view, this.least);
    this.from = w.from;
    this.to = w.to;
    return this.drawn();
  }

  // The window as the library is given it whole.
  private drawn(): Bar[] {
    this.due.clear();
    const held = this.held();
    const tail = held[held.length - 1];
    this.last = tail ? { ...tail } : undefined;
    return held;
  }

  // The bars anew in the same series (a page of older ones, a block
  // merged): the window keeps its newest bar (the newest of all while it
  // held that one) and holds at least as many bars as it did. The library
  // places its view by the distance from the newest bar it holds, so the
  // view stays on the same bars, also in the midst of a drag.
  keep(bars: Bar[]): Bar[] {
    const newest = this.to >= this.bars.length ? undefined : this.bars[this.to - 1]?.time;
    let to = bars.length;
    if (newest !== undefined) {
      const i = firstAtOrAfter(bars, newest);
      to = i < bars.length && bars[i].time === newest ? i + 1 : i;
    }
    const size = Math.max(this.least, this.to - this.from);
    this.bars = bars;
    this.from = Math.max(0, to - size);
    this.to = to;
    return this.drawn();
  }

  // The newest bars changed (the list may have grown by them): a window
  // that held the newest bar takes in the new ones. Nothing reaches the
  // library until `flush`.
  live(bars: Bar[], changed: Bar[]): void {
    if (this.to >= this.bars.length) this.to = bars.length;
    this.bars = bars;
    for (const b of changed) this.due.add(b.time);
  }

  // The changed bars the library is to be given now, oldest first: those
  // in the window that differ from what it holds. Bars older than its
  // newest are left to a whole reset.
  flush(): Bar[] {
    if (this.due.size === 0) return [];
    const times = [...this.due].sort((a, b) => a - b);
    this.due.clear();
    const out: Bar[] = [];
    for (const t of times) {
      const i = firstAtOrAfter(this.bars, t);
      if (i < this.from || i >= this.to || this.bars[i].time !== t) continue;
      const b = this.bars[i];
      if (this.last && (t < this.last.time || same(b, this.last))) continue;
      this.last = { ...b };
      out.push(b);
    }
    return out;
  }
}
