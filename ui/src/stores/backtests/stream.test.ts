import { describe, expect, it } from 'vitest';
import { BacktestStream } from './stream';
import { DecodeError } from '../market/decode';

describe('backtest_simulation_batch', () => {
  const trade = (id: number, pnl: number) => ({ tradeId: id, timestamp: 1000 * id, symbol: 'EURUSD', side: 'Long', size: 0.1,
    entryPrice: 1.1, exitPrice: 1.2, stopLoss: null, takeProfit: null, magic: null, comment: null, pnl, durationMs: 5,
    instanceId: null });
  const account = (balance: number) => ({ balance, equity: balance, marginUsed: 0, marginFree: balance, unrealizedPnl: 0, openPositions: 0 });
  // A frame as the back end writes it: nothing carried unless given.
  const frame = (timestamp: number, price: number, more: Record<string, unknown> = {}) => ({
    timestamp, price, isNewCandle: false, candle: null, account: null, openPositions: null, orders: null, history: null,
    indicatorResults: [], strategyResult: null, logs: [], stopSimulation: false, ...more });
  const ma = (timestamps: number[], values: number[]) => ({ instanceId: 'ma', indicatorName: 'Moving Average', timestamps, series: [values] });

  it('keeps each closed position once, the newest account and lists, and the forming bar', () => {
    const s = new BacktestStream('run');
    s.applyInitial({ backtest_id: 'run', candles: [{ timestamp: 0, open: 1, high: 1, low: 1, close: 1, volume: 0 }],
      indicators: [ma([0], [1])] });
    const read = s.applyBatch({ backtest_id: 'run', ticks: [
      frame(60000, 1.5, { isNewCandle: true, candle: { timestamp: 60000, open: 1.2, high: 1.5, low: 1.2, close: 1.5, volume: 0 },
        account: account(100), openPositions: [trade(1, 0)], orders: [], history: [] }),
      frame(61000, 1.1),
      frame(62000, 1.3, { account: account(110), openPositions: [], orders: [], history: [trade(1, 10)] }),
      frame(63000, 1.4, { account: account(115), openPositions: [], orders: [], history: [trade(2, 5)] }),
      frame(64000, 1.35, { account: account(115), openPositions: [], orders: [], history: [] }),
    ] });
    expect(read).toBe(5);
    expect(s.closed.map((t) => [t.tradeId, t.pnl])).toEqual([[1, 10], [2, 5]]);
    expect(s.account?.balance).toBe(115);
    expect(s.openPositions).toEqual([]);
    expect(s.candles).toEqual([{ timestamp: 0, open: 1, high: 1, low: 1, close: 1, volume: 0 },
      { timestamp: 60000, open: 1.2, high: 1.5, low: 1.1, close: 1.35, volume: 0 }]);
    expect(s.ticks).toBe(5);
    expect(s.time).toBe(64000);
  });

  it('folds the open positions from a whole list and the changes after it, in the run\'s order', () => {
    // A run: positions open, have their stop moved and close in an order a
    // grid gives; each frame carries what differs from the frame before
    // (what is open now and new or changed, and what is gone).
    type Open = Omit<ReturnType<typeof trade>, 'stopLoss'> & { stopLoss: number | null };
    const run: Open[] = [trade(1, 0), trade(2, 0)];
    const frames = [frame(60000, 1, { openPositions: run.map((t) => ({ ...t })) })];
    const want: number[][] = [[1, 2]];
    let sent = new Map(run.map((t) => [t.tradeId, JSON.stringify(t)]));
    let next = 3;
    for (let step = 0; step < 40; step++) {
      if (step % 3 !== 2) run.push(trade(next++, step));
      if (step % 4 === 3) run[Math.floor(run.length / 2)].stopLoss = 1 + step / 100;
      if (step % 5 === 4) {
        run.splice(0, 2);
        run.splice(run.length - 1, 1);
      }
      const now = new Map(run.map((t) => [t.tradeId, JSON.stringify(t)]));
      const opened = run.filter((t) => sent.get(t.tradeId) !== now.get(t.tradeId)).map((t) => ({ ...t }));
      const closed = [...sent.keys()].filter((id) => !now.has(id));
      sent = now;
      frames.push(frame(61000 + step, 1, { positionChanges: opened.length || closed.length ? { opened, closed } : null }));
      want.push(run.map((t) => t.tradeId));
    }
    const s = new BacktestStream('run');
    frames.forEach((f, k) => {
      s.applyBatch({ backtest_id: 'run', ticks: [f] });
      expect(s.openPositions.map((t) => t.tradeId), `after frame ${k}`).toEqual(want[k]);
    });
    expect(s.openPositions).toEqual(run);
    // A whole list again replaces what was folded.
    s.applyBatch({ backtest_id: 'run', ticks: [frame(70000, 1, { openPositions: [trade(99, 1)] })] });
    expect(s.openPositions.map((t) => t.tradeId)).toEqual([99]);
  });

  it.each([
    // what the frames carry -> the series kept
    ['the newest value of the same bar replaces it', [ma([0, 60000], [1, 2]), ma([60000], [3])], [0, 60000], [1, 3]],
    ['a value at a new bar is appended', [ma([0, 60000], [1, 2]), ma([120000], [4])], [0, 60000, 120000], [1, 2, 4]],
    ['a whole result replaces the series', [ma([0], [1]), ma([60000], [2]), ma([0, 60000], [7, 8])], [0, 60000], [7, 8]],
    ['the first value starts the series', [ma([60000], [5])], [60000], [5]],
  ])('indicators: %s', (_name, parts, times, values) => {
    const s = new BacktestStream('run');
    s.applyBatch({ backtest_id: 'run', ticks: parts.map((p, i) => frame(60000 + i, 1, { indicatorResults: [p] })) });
    expect(s.indicators.get('ma')?.timestamps).toEqual(times);
    expect(s.indicators.get('ma')?.series).toEqual([values]);
  });

  it('reads the strategy summary\'s plots by position and keeps its other members', () => {
    const s = new BacktestStream('run');
    s.applyBatch({ backtest_id: 'run', ticks: [
      frame(60000, 1, { strategyResult: { strategyName: 'Flip', indicators: [{ timestamps: [0, 60000], series: [[1, 2]] }] } }),
      frame(61000, 1, { strategyResult: { strategyName: 'Flip', indicators: [{ timestamps: [60000], series: [[9]] }] } }),
    ] });
    expect(s.strategy).toEqual({ strategyName: 'Flip' });
    expect(s.strategyIndicators[0].series).toEqual([[1, 9]]);
  });

  it('leaves another run\'s batch alone and refuses a batch without its ticks', () => {
    const s = new BacktestStream('run');
    expect(s.applyBatch({ backtest_id: 'other', ticks: [frame(1, 1)] })).toBe(0);
    expect(s.ticks).toBe(0);
    expect(() => s.applyBatch({ backtest_id: 'run' })).toThrow(DecodeError);
  });
});
