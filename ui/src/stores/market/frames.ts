// Work that arrives faster than the screen draws: kept until the next frame
// and applied there in one go, so a burst of quote batches costs one render.
// A page in the background gets no animation frames, so a timer flushes too.
import { effect, signal, type ReadonlySignal } from '@preact/signals';

export type Scheduler = (run: () => void) => void;

const nextFrame: Scheduler = (run) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    run();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  setTimeout(once, 100);
};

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
