// How the candles reach the chart library: the window of bars it holds (see
// BarWindow), moved as the trader scrolls, and told at most once a frame:
// whole-series redraws (pages and events arriving together cost one), a
// window moved for the view, or the forming bar as it stands by then.
import type { Bar, Change, ChartSeries } from '../../stores/charts/chart';
import { BarWindow, atNewest, type Span } from '../../stores/charts/chartWindow';

// What of the chart library the drawing uses: its candle series and its
// time scale's logical range (indices of the bars it holds).
export interface CandleLibrary {
  setData(bars: Bar[]): void;
  update(bar: Bar): void;
  range(): Span | null;
  setRange(range: Span): void;
  // The view's right edge to the newest bar held.
  scrollToNewest(): void;
}

export interface DrawingHooks {
  // The series the chart shows now.
  series(): ChartSeries | undefined;
  frame(run: () => void): number;
  cancelFrame(id: number): void;
  // The library was given a window whole (the indicator plots follow it).
  handed?(bars: Bar[], at: number): void;
  // A new bar at the right end, drawn before its indicator values come.
  added?(bar: Bar): void;
  // A frame changed what is drawn; `whole` when the series was drawn anew.
  drawn?(whole: boolean): void;
}

export class CandleDrawing {
  // Every bar of the series shown; the library holds the window of them.
  bars: Bar[] = [];
  readonly win: BarWindow;
  // The price range of the bars.
  low = Infinity;
  high = -Infinity;
  private frameId = 0;
  private whole = false;
  private moved = false;
  // The library put the view at the newest bar it holds (a reset of the
  // time scale, a scroll to the present): the newest of all is meant.
  private present = false;
  // The forming bar moved since the last frame.
  private changed = false;
  // The series last drawn whole: another one starts at its newest bars.
  private drawnSeries?: ChartSeries;
  // Set while the library is given a window: the views it passes through
  // meanwhile are not the trader's.
  private resetting = false;
  // A button held down on the chart (a drag of the view or of its scale).
  private pressed = false;
  // The chart is out of sight (its tab closed, the page hidden): the
  // library is told nothing until it is shown again.
  private hidden = false;

  constructor(private lib: CandleLibrary, private hooks: DrawingHooks, least?: number) {
    this.win = new BarWindow(least);
  }

  private span(list: Bar[], from: number, to: number): void {
    for (const b of list) {
      if (b.low < from) from = b.low;
      if (b.high > to) to = b.high;
    }
    this.low = from;
    this.high = to;
  }

  private soon(): void {
    if (this.hidden) {
      // Whatever was due is drawn whole from the series once shown.
      this.whole = true;
      return;
    }
    if (!this.frameId) this.frameId = this.hooks.frame(() => this.onFrame());
  }

  // A whole redraw is due in the next frame.
  get redrawing(): boolean {
    return this.whole;
  }

  press(): void {
    this.pressed = true;
  }

  release(): void {
    this.pressed = false;
    if (this.moved) this.soon();
  }

  // The held window to the library, and the view over it.
  private hand(list: Bar[], view: Span | undefined): void {
    this.resetting = true;
    try {
      const at = typeof performance === 'undefined' ? 0 : performance.now();
      this.lib.setData(list);
      this.hooks.handed?.(list, at);
      if (view) this.lib.setRange(this.win.range(view));
    } finally {
      this.resetting = false;
    }
  }

  // The view as indices of all bars.
  shownView(): Span | undefined {
    const range = this.lib.range();
    return range ? this.win.view(range) : undefined;
  }

  // Whether the view leaves the newest bar out.
  behind(): boolean {
    const v = this.shownView();
    return this.bars.length > 0 && !!v && !atNewest(this.bars.length, v);
  }

  private redraw(): void {
    const s = this.hooks.series();
    const next = s?.bars ?? [];
    const before = this.shownView();
    const fresh = s !== this.drawnSeries || this.win.bars.length === 0;
    this.drawnSeries = s;
    this.bars = next;
    this.span(next, Infinity, -Infinity);
    // The same series (a page, a merged block): the view stays on its bars.
    // Another one: its newest bars, at the same zoom, the view at the newest.
    const width = before ? before.to - before.from : 0;
    if (fresh) {
      this.hand(this.win.reset(next, { from: next.length - width, to: next.length }), undefined);
      this.lib.scrollToNewest();
    } else this.hand(this.win.keep(next), undefined);
  }

  private onFrame(): void {
    this.frameId = 0;
    if (this.whole) {
      this.whole = false;
      this.moved = false;
      this.present = false;
      this.changed = false;
      this.redraw();
      this.hooks.drawn?.(true);
      return;
    }
    const bars = this.bars;
    if (this.present) {
      // The library keeps the distance from the newest bar it holds.
      this.present = false;
      this.moved = false;
      const v = this.shownView();
      if (v) this.hand(this.win.reset(bars, { from: bars.length - (v.to - v.from), to: bars.length }), undefined);
    }
    // Not while the trader drags the chart: the library goes on placing
    // the view from where the drag began, by the window it held then.
    if (this.moved && !this.pressed) {
      this.moved = false;
      const v = this.shownView();
      if (v && this.win.moves(v)) this.hand(this.win.reset(bars, v), v);
    }
    if (!this.changed) {
      this.hooks.drawn?.(false);
      return;
    }
    this.changed = false;
    const newest = this.win.newest;
    const sent = this.win.flush();
    for (const b of sent) this.lib.update(b);
    const added = sent.find((b) => b.time > newest);
    if (added) this.hooks.added?.(added);
    this.hooks.drawn?.(false);
  }

  // Out of sight: nothing more reaches the library, a frame already asked
  // for included; the series goes on taking every candle.
  hide(): void {
    if (this.hidden) return;
    this.hidden = true;
    if (this.frameId) {
      this.hooks.cancelFrame(this.frameId);
      this.frameId = 0;
      this.whole = true;
    }
  }

  // In sight again: the library is given the series as it stands now, at
  // once, the view kept as the trader left it (at the newest bar, or on
  // the same bars when looking back).
  reveal(): void {
    if (!this.hidden) return;
    this.hidden = false;
    if (this.frameId) this.hooks.cancelFrame(this.frameId);
    this.frameId = 0;
    if (!this.whole) return;
    // Looking back, the bars that came at the right meanwhile join the
    // window as they would have one by one: the view stays on its bars.
    const s = this.hooks.series();
    if (s && s === this.drawnSeries && this.behind()) this.win.live(s.bars, []);
    this.onFrame();
  }

  // What the loader changed in the series it shows.
  show(change: Change): void {
    if (this.hidden) {
      // Read from the series whole when shown: not a copy of each change.
      this.whole = true;
      return;
    }
    if (change.kind === 'set') {
      this.whole = true;
      this.soon();
      return;
    }
    if (change.kind !== 'update' || this.whole) return;
    const list = this.hooks.series()?.bars ?? [];
    // Bars came into the series other than at its end without being drawn
    // (older pages drawn together later): the window's indices no longer
    // name the bars the library holds, so the series is drawn anew.
    const held = this.win.bars;
    if (held.length && (list.length - held.length > change.bars.length || list[0]?.time !== held[0].time)) {
      this.whole = true;
      this.soon();
      return;
    }
    this.win.live(list, change.bars);
    this.bars = list;
    this.changed = true;
    this.span(change.bars, this.low, this.high);
    this.soon();
  }

  // The library's view moved (the trader, or the library itself).
  onRange(range: Span | null): void {
    if (!range || this.resetting) return;
    const v = this.win.view(range);
    // Not a drag: the trader's own moves are followed before they get there.
    if (!this.pressed && this.win.to < this.bars.length && atNewest(this.win.to, v)) {
      this.present = true;
      this.soon();
    } else if (this.win.moves(v)) {
      this.moved = true;
      this.soon();
    }
  }

  // The newest bars, at the same zoom.
  toNewest(): void {
    const v = this.shownView();
    const width = v ? v.to - v.from : 0;
    const n = this.bars.length;
    if (this.win.to < n) this.hand(this.win.reset(this.bars, { from: n - width, to: n }), undefined);
    this.lib.scrollToNewest();
  }

  // Nothing shown (no connection).
  clear(): void {
    this.win.reset([]);
    this.drawnSeries = undefined;
    if (this.hidden) this.whole = true;
    else this.lib.setData([]);
    this.bars = [];
    this.span(this.bars, Infinity, -Infinity);
  }

  dispose(): void {
    if (this.frameId) this.hooks.cancelFrame(this.frameId);
    this.frameId = 0;
  }
}
