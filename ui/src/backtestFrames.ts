// The reader of the back-tester's stream: what the back-test view takes from
// a batch of playback frames and from the warm-up data. The view reads the
// stream only through these functions, so a change of the frames' form is a
// change here.
import { candlesOf, type Candle } from './chart';

export interface Tick { time: number; price: number }
export interface BatchView { id: string; ticks: Tick[]; count: number; lastTime?: number }

export function readBacktestBatch(payload: unknown): BatchView {
  const p = (payload ?? {}) as { backtest_id?: unknown; ticks?: unknown };
  const frames = Array.isArray(p.ticks) ? p.ticks : [];
  const ticks: Tick[] = [];
  for (const f of frames) {
    const o = f as { timestamp?: unknown; price?: unknown } | null;
    const time = Number(o?.timestamp);
    const price = Number(o?.price);
    if (Number.isFinite(time) && Number.isFinite(price) && price > 0) ticks.push({ time, price });
  }
  return { id: String(p.backtest_id ?? ''), ticks, count: frames.length, lastTime: ticks.length ? ticks[ticks.length - 1].time : undefined };
}

export function readInitialData(payload: unknown): { id: string; candles: Candle[] } {
  return { id: String((payload as { backtest_id?: unknown })?.backtest_id ?? ''), candles: candlesOf(payload) };
}

export function readProgress(payload: unknown): { id: string; progress: number; message: string } {
  const p = (payload ?? {}) as { backtest_id?: unknown; progress?: unknown; message?: unknown };
  const n = Number(p.progress);
  return { id: String(p.backtest_id ?? ''), progress: Number.isFinite(n) ? Math.min(100, Math.max(0, n)) : 0, message: String(p.message ?? '') };
}

export const runIdOf = (payload: unknown): string => String((payload as { backtest_id?: unknown })?.backtest_id ?? '');
