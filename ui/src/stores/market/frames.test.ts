import { describe, expect, it } from 'vitest';
import { effect, signal, type ReadonlySignal } from '@preact/signals';
import { addLog, logLines } from '../notices/notify';
import { addStrategyLine, strategyLines } from '../strategies/strategies';
import { FrameBatcher, frameTurns, onceAFrame, paced, visibleRows, type Scheduler } from './frames';

describe('FrameBatcher', () => {
  it('applies everything pushed before a frame once, in order, and schedules again after', () => {
    const frames: (() => void)[] = [];
    const applied: number[][] = [];
    const b = new FrameBatcher<number>((items) => applied.push(items), (run) => frames.push(run));
    b.push(1);
    b.push(2);
    b.push(3);
    expect(frames).toHaveLength(1);
    expect(applied).toEqual([]);
    frames.shift()!();
    expect(applied).toEqual([[1, 2, 3]]);
    b.push(4);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(applied).toEqual([[1, 2, 3], [4]]);
  });
});

describe('visibleRows', () => {
  it.each([
    // scrollTop, view height, rows, row height, overscan -> first, last
    [0, 100, 1000, 20, 2, 0, 7],
    [2000, 100, 1000, 20, 2, 98, 107],
    [19990, 100, 1000, 20, 2, 997, 1000],
    [0, 100, 3, 20, 8, 0, 3],
    [0, 100, 0, 20, 8, 0, 0],
    [-50, 100, 1000, 20, 0, 0, 5],
  ])('scrolled %d in %d px over %d rows of %d px (overscan %d) shows %d..%d', (top, h, n, rh, o, first, last) =>
    expect(visibleRows(top, h, n, rh, o)).toEqual({ first, last }));
});

describe('onceAFrame', () => {
  const id = 'chart_1__Burst_1';
  type Lines = { text: string }[];
  it.each([
    { what: 'the Log', source: logLines as ReadonlySignal<unknown>, bound: 1000, burst: 1500,
      add: (i: number) => addLog('strategy', 'info', `burst line ${i}`),
      texts: (v: unknown) => (v as Lines).map((l) => l.text) },
    { what: 'a strategy\'s row', source: strategyLines as ReadonlySignal<unknown>, bound: 200, burst: 450,
      add: (i: number) => addStrategyLine({ instance_id: id, msg: `burst line ${i}` }, 1000 + i),
      texts: (v: unknown) => ((v as Map<string, Lines>).get(id) ?? []).map((l) => l.text) },
  ])('hands $what every line that came between two frames in one change, the newest $bound kept', ({ source, bound, burst, add, texts }) => {
    const frames: (() => void)[] = [];
    const view = onceAFrame(source, (run) => frames.push(run));
    let renders = 0;
    const stop = effect(() => { void view.value.value; renders++; });
    renders = 0;
    for (let i = 0; i < burst; i++) add(i);
    // Nothing reaches the view before the frame, and one frame is asked for.
    expect(renders).toBe(0);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(renders).toBe(1);
    expect(texts(view.value.value)).toEqual(Array.from({ length: bound }, (_, k) => `burst line ${burst - bound + k}`));
    // A frame with nothing new writes nothing, nor one after the view is gone.
    expect(frames).toHaveLength(0);
    add(burst);
    view.dispose();
    frames.splice(0).forEach((f) => f());
    expect(renders).toBe(1);
    stop();
  });
});

describe('frameTurns', () => {
  // A fake engine: each frame calls back everything asked for before it
  // with that frame's time; a background page's timers run on their own.
  function engine() {
    let asked: ((t: number) => void)[] = [];
    const timers: (() => void)[] = [];
    // The timers not stopped yet.
    const running = new Set<() => void>();
    let time = 0;
    const turns = frameTurns((cb) => asked.push(cb), (run) => {
      const timer = () => { running.delete(timer); run(); };
      timers.push(timer);
      running.add(timer);
      return () => void running.delete(timer);
    });
    const frame = () => {
      time += 16.7;
      const now = asked;
      asked = [];
      for (const cb of now) cb(time);
    };
    return { turns, frame, timers, running, time: () => time };
  }

  it('never runs the quotes\' turn and the ticket\'s in the same frame, and each within two frames of being asked', () => {
    const e = engine();
    const quotes = e.turns(0), ticket = e.turns(1);
    const ran: { who: string; frame: number; asked: number }[] = [];
    let frame = 0;
    // Both ask again as soon as they ran, as under a feed that never stops,
    // and once more from the middle of a frame.
    const ask = (who: string, scheduler: Scheduler) => {
      const asked = frame;
      scheduler(() => { ran.push({ who, frame, asked }); ask(who, scheduler); });
    };
    ask('quotes', quotes);
    ask('ticket', ticket);
    for (frame = 1; frame <= 40; frame++) e.frame();
    const byFrame = new Map<number, string[]>();
    for (const r of ran) byFrame.set(r.frame, [...(byFrame.get(r.frame) ?? []), r.who]);
    for (const [f, who] of byFrame) expect(who, `frame ${f}`).toHaveLength(1);
    for (const who of ['quotes', 'ticket']) {
      const mine = ran.filter((r) => r.who === who);
      expect(mine.length, who).toBeGreaterThanOrEqual(19);
      for (const r of mine) expect(r.frame - r.asked, `${who} asked at ${r.asked}`).toBeLessThanOrEqual(2);
    }
  });

  it('stops the timer of work a frame ran: under a feed in view none is left running', () => {
    const e = engine();
    let runs = 0;
    const ask = () => e.turns(runs % 2 === 0 ? 0 : 1)(() => { runs++; ask(); });
    ask();
    for (let i = 0; i < 20; i++) e.frame();
    expect(runs).toBeGreaterThanOrEqual(9);
    // Only the timer of the work asked for last, not run yet.
    expect(e.running.size).toBe(1);
  });

  it('runs the work by the timer in a page that gets no frames, once', () => {
    const e = engine();
    let runs = 0;
    e.turns(1)(() => runs++);
    e.timers.forEach((t) => t());
    expect(runs).toBe(1);
    e.frame();
    e.frame();
    expect(runs).toBe(1);
  });

  it('gives a copy of a quote that ends at its newest value, written only on its own turn', () => {
    const e = engine();
    const source = signal({ bid: 1.1 });
    let writesInQuoteFrames = 0;
    let quoteFrame = false;
    const copy = onceAFrame(source, e.turns(1));
    const stop = effect(() => { void copy.value.value; if (quoteFrame) writesInQuoteFrames++; });
    const quotes = e.turns(0);
    const feed = (bid: number) => quotes(() => { quoteFrame = true; source.value = { bid }; quoteFrame = false; });
    for (let i = 1; i <= 30; i++) {
      feed(1.1 + i / 100000);
      e.frame();
    }
    e.frame();
    e.frame();
    expect(copy.value.value.bid).toBeCloseTo(1.1 + 30 / 100000, 10);
    expect(writesInQuoteFrames).toBe(0);
    stop();
    copy.dispose();
  });
});

describe('paced', () => {
  // A clock and its timers; a frame comes every 16.7 ms and runs what was asked before it.
  function clock() {
    let now = 0;
    let timers: { at: number; run: () => void }[] = [];
    let asked: (() => void)[] = [];
    const frameAfter = (run: () => void) => asked.push(run);
    const advance = (to: number) => {
      for (let f = Math.floor(now / 16.7) + 1; f * 16.7 <= to; f++) {
        now = f * 16.7;
        const due = timers.filter((t) => t.at <= now);
        timers = timers.filter((t) => t.at > now);
        due.forEach((t) => t.run());
        const frame = asked;
        asked = [];
        frame.forEach((r) => r());
      }
      now = to;
    };
    return { now: () => now, later: (run: () => void, ms: number) => timers.push({ at: now + ms, run }), frameAfter, advance };
  }

  it('applies a batch every frame\'s quotes at most ten times a second, every one of them, in order', () => {
    const c = clock();
    const applied: { at: number; items: number[] }[] = [];
    const b = new FrameBatcher<number>((items) => applied.push({ at: c.now(), items }), paced(c.frameAfter, 100, c.now, c.later));
    // A batch every 16 ms for two seconds, then quiet.
    let n = 0;
    for (let t = 0; t < 2000; t += 16) {
      c.advance(t);
      b.push(n++);
    }
    c.advance(2500);
    expect(applied.flatMap((a) => a.items)).toEqual(Array.from({ length: n }, (_, i) => i));
    for (let i = 1; i < applied.length; i++) expect(applied[i].at - applied[i - 1].at, `flush ${i}`).toBeGreaterThanOrEqual(100);
    expect(applied.length).toBeGreaterThanOrEqual(15);
    // The first batch after a quiet while is applied at the next frame.
    const quietAt = c.now();
    b.push(n++);
    c.advance(quietAt + 17);
    expect(applied[applied.length - 1].items).toEqual([n - 1]);
  });
});
