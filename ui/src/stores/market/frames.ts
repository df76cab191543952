// Work that arrives faster than the screen draws: kept until the next frame
// and applied there in one go, so a burst of quote batches costs one render.
// A page in the background gets no animation frames, so a timer flushes too.
import { effect, signal, type ReadonlySignal } from '@preact/signals';

export type Scheduler = (run: () => void) => void;

// The timer is stopped once a frame has run the work: a page in view does
// not wake for it.
const nextFrame: Scheduler = (run) => {
  let done = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    run();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  timer = setTimeout(once, 100);
};

// Frames in turns. The market watch's rows at one side of the window and
// the ticket's prices at the other, both written in the same frame, cost the
// engine about ten times what each costs alone: it paints again the box
// around all that changed in a frame, and those two make it nearly the whole
// window, the chart in between. So they take turns: quotes are taken in on
// one frame, the ticket's prices written on the next. A frame is told apart
// by the time the engine gives every callback of that frame; a turn that
// finds the other's frame waits for the next one. A page in the background
// gets no frames: the timer runs the work there whatever the turn.
export type Turn = 0 | 1;

// `later` starts the timer and gives back what stops it, which the frame
// that runs the work calls.
export function frameTurns(
  requestFrame: (cb: (time: number) => void) => void = (cb) => { if (typeof requestAnimationFrame === 'function') requestAnimationFrame(cb); },
  later: (run: () => void, ms: number) => () => void = (run, ms) => { const t = setTimeout(run, ms); return () => clearTimeout(t); },
): (turn: Turn) => Scheduler {
  let frames = 0;
  let lastTime = Number.NaN;
  const count = (time: number) => {
    if (time !== lastTime) {
      lastTime = time;
      frames++;
    }
    return frames;
  };
  return (turn) => (run) => {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      run();
    };
    const onFrame = (time: number) => {
      if (done) return;
      if (count(time) % 2 === turn) {
        stop();
        once();
      } else requestFrame(onFrame);
    };
    requestFrame(onFrame);
    const stop = later(once, 100);
  };
}

const turns = frameTurns();
export const onTurn = (turn: Turn): Scheduler => turns(turn);

// Work run at most once every `ms`: asked for sooner than that after its last
// run, it is scheduled once the time is up. Each drawing of the market
// watch's rows, the ticket and the chart's forming candle costs the engine a
// repaint; a slower pace of prices costs fewer.
export function paced(
  schedule: Scheduler,
  ms: number,
  now: () => number = () => performance.now(),
  later: (run: () => void, ms: number) => void = (run, wait) => { setTimeout(run, wait); },
): Scheduler {
  let last = Number.NEGATIVE_INFINITY;
  return (run) => {
    const go = () => schedule(() => {
      last = now();
      run();
    });
    const wait = last + ms - now();
    if (wait > 0) later(go, wait);
    else go();
  };
}

// How often the screen takes in new prices: the pace the back end's page
// channel holds quote batches to, as its bridge tells it; a frame's time in
// a page without one.
const toldPace = typeof window !== 'undefined' ? window.__ZZ__?.quotesEveryMs : undefined;
export const quotesEveryMs = typeof toldPace === 'number' && toldPace >= 0 ? toldPace : 16;

export class FrameBatcher<T> {
  private items: T[] = [];
  private pending = false;

  constructor(private readonly apply: (items: T[]) => void, private readonly schedule: Scheduler = nextFrame) {}

  push(item: T): void {
    this.items.push(item);
    if (this.pending) return;
    this.pending = true;
    this.schedule(() => this.flush());
  }

  flush(): void {
    this.pending = false;
    const items = this.items;
    if (items.length === 0) return;
    this.items = [];
    this.apply(items);
  }
}

// A signal that takes `source`'s value at most once a frame: what reads it
// (a view) renders once for every change that came in between.
export function onceAFrame<T>(source: ReadonlySignal<T>, schedule: Scheduler = nextFrame): { value: ReadonlySignal<T>; dispose: () => void } {
  const out = signal(source.peek());
  let pending = false;
  let live = true;
  const dispose = effect(() => {
    void source.value;
    if (pending) return;
    pending = true;
    schedule(() => {
      pending = false;
      if (live) out.value = source.peek();
    });
  });
  return { value: out, dispose: () => { live = false; dispose(); } };
}

// The rows of a list of fixed-height rows that a scrolled view shows, with
// `overscan` more on each side so a fast scroll finds them drawn.
export function visibleRows(scrollTop: number, viewHeight: number, count: number, rowHeight: number, overscan = 8): { first: number; last: number } {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.min(count, Math.floor(Math.max(0, scrollTop) / rowHeight) - overscan));
  const last = Math.max(first, Math.min(count, Math.ceil((Math.max(0, scrollTop) + Math.max(0, viewHeight)) / rowHeight) + overscan));
  return { first, last };
}
