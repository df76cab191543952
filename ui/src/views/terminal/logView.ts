// The Log's rows: every kept line can be scrolled to, only the rows in view
// and the `around` on each side of them are written, and a trader reading
// further up keeps the same line at the top of the view while new lines come
// in and the oldest go.
import { visibleRows } from '../../stores/market/frames';

// Fixed by the stylesheet (.log-row).
export const logRowHeight = 18;
// Rows written beyond the view on each side: at the end, the newest lines a
// screen or so up are there to read at once (and to copy) as before.
export const around = 300;

// The rows written for a view scrolled `scrollTop` px down a list of `count`
// lines (at its end: the newest in view), and the room left above and below them.
export function logSlice(count: number, scrollTop: number | 'end', viewHeight: number): { first: number; last: number; above: number; below: number } {
  const top = scrollTop === 'end' ? Math.max(0, count * logRowHeight - viewHeight) : scrollTop;
  const { first, last } = visibleRows(top, viewHeight, count, logRowHeight, around);
  return { first, last, above: first * logRowHeight, below: (count - last) * logRowHeight };
}

// Where the view goes when the lines change from `before` to `after` while
// the trader reads (not at the end): the line at the top of the view stays
// there, at the same part of it. Once that line is dropped from the kept
// history the view shows the oldest kept line.
export function keptScroll<T>(before: readonly T[], after: readonly T[], scrollTop: number): number {
  if (before === after) return scrollTop;
  const at = Math.max(0, Math.floor(scrollTop / logRowHeight));
  const top = before[at];
  if (top === undefined) return scrollTop;
  // Lines go from the front and come at the end: the top line is at most
  // as far in as it was.
  let i = Math.min(at, after.length - 1);
  while (i >= 0 && after[i] !== top) i--;
  if (i < 0) return 0;
  return i * logRowHeight + (scrollTop - at * logRowHeight);
}
