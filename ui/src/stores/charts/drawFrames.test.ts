import { describe, expect, it } from 'vitest';
import { DrawsPerFrame } from './drawFrames';
import type { IndicatorData } from './indicators';

const result = (id: string, n: number) => ({ id, name: `${id} ${n}` }) as unknown as IndicatorData;

describe('DrawsPerFrame', () => {
  it.each([
    // the results between two frames (id, result number, first time changed or whole) -> the draws at the frame
    ['tails of one indicator', [['rsi', 1, 3000], ['rsi', 2, 2000], ['rsi', 3, 4000]]],
    ['a tail, then a full result', [['rsi', 1, 3000], ['rsi', 2, undefined]]],
    ['a full result, then a tail', [['rsi', 1, undefined], ['rsi', 2, 5000]]],
    ['two indicators', [['rsi', 1, 3000], ['ma', 1, 1000], ['rsi', 2, 3000], ['ma', 2, 2000]]],
  ] as [string, [string, number, number | undefined][]][])('%s: each drawn once, at its newest result, from its earliest change', (_what, pushed) => {
    const frames: (() => void)[] = [];
    const draws: [string, number | undefined][] = [];
    const d = new DrawsPerFrame((data, from) => draws.push([data.name, from]), (run) => frames.push(run));
    for (const [id, n, from] of pushed) d.push(result(id, n), from);
    expect(draws).toEqual([]);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    // Expected: per indicator in first-seen order, its last result and the
    // smallest time, or the whole when any was whole.
    const ids = [...new Set(pushed.map(([id]) => id))];
    expect(draws).toEqual(ids.map((id) => {
      const mine = pushed.filter(([x]) => x === id);
      const whole = mine.some(([, , f]) => f === undefined);
      return [`${id} ${mine[mine.length - 1][1]}`, whole ? undefined : Math.min(...mine.map(([, , f]) => f!))];
    }));
    // A frame asked again only for new results.
    expect(frames).toHaveLength(0);
  });

  it('draws nothing of an indicator dropped before the frame', () => {
    const frames: (() => void)[] = [];
    const draws: string[] = [];
    const d = new DrawsPerFrame((data) => draws.push(data.name), (run) => frames.push(run));
    d.push(result('rsi', 1), 1000);
    d.push(result('ma', 1), 1000);
    d.drop('rsi');
    frames.shift()!();
    expect(draws).toEqual(['ma 1']);
  });
});
