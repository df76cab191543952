import { describe, expect, it } from 'vitest';
import { effect } from '@preact/signals';
import { addLog, logLines } from '../notices/notify';
import { addStrategyLine, strategyLines } from '../strategies/strategies';
import { FrameBatcher, onceAFrame, visibleRows } from './frames';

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
  it('hands the Log every line that came between two frames in one change, all of them readable, the oldest beyond the bound gone', () => {
    const frames: (() => void)[] = [];
    const view = onceAFrame(logLines, (run) => frames.push(run));
    let renders = 0;
    const stop = effect(() => { void view.value.value; renders++; });
    renders = 0;
    const before = logLines.peek().length;
    const burst = 1500;
    for (let i = 0; i < burst; i++) addLog('strategy', 'info', `burst line ${i}`);
    // Nothing reaches the view before the frame, and one frame is asked for.
    expect(renders).toBe(0);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(renders).toBe(1);
    const kept = Math.min(1000, before + burst);
    const shown = view.value.value;
    expect(shown).toHaveLength(kept);
    const expected = Array.from({ length: Math.min(kept, burst) }, (_, k) => `burst line ${burst - Math.min(kept, burst) + k}`);
    expect(shown.slice(-expected.length).map((l) => l.text)).toEqual(expected);
    // A frame with nothing new writes nothing.
    expect(frames).toHaveLength(0);
    addLog('strategy', 'info', 'after');
    view.dispose();
    frames.splice(0).forEach((f) => f());
    expect(renders).toBe(1);
    stop();
  });
});

describe('onceAFrame over a strategy\'s lines', () => {
  it('hands its row every line of a burst in one change, the newest 200 kept', () => {
    const frames: (() => void)[] = [];
    const view = onceAFrame(strategyLines, (run) => frames.push(run));
    let renders = 0;
    const stop = effect(() => { void view.value.value; renders++; });
    renders = 0;
    const id = 'chart_1__Burst_1';
    const burst = 450;
    for (let i = 0; i < burst; i++) addStrategyLine({ instance_id: id, msg: `line ${i}` }, 1000 + i);
    expect(renders).toBe(0);
    frames.shift()!();
    expect(renders).toBe(1);
    const kept = Math.min(200, burst);
    expect(view.value.value.get(id)?.map((l) => l.text)).toEqual(Array.from({ length: kept }, (_, k) => `line ${burst - kept + k}`));
    view.dispose();
    stop();
  });
});
