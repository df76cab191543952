// Candles of one chart as the loader sends them: merged by time, newest last.
export interface Candle { time: number; open: number; high: number; low: number; close: number; volume: number }

export function candlesOf(payload: unknown): Candle[] {
  const rows = (payload as { candles?: unknown[] })?.candles;
  if (!Array.isArray(rows)) return [];
  const out: Candle[] = [];
  for (const r of rows) {
    const c = r as Record<string, unknown>;
    const t = Number(c.timestamp ?? c.time);
    const nums = [c.open, c.high, c.low, c.close].map((v) => (typeof v === 'number' ? v : NaN));
    // A candle with a missing price (sent as null) cannot be drawn.
    if (!Number.isFinite(t) || nums.some((n) => !Number.isFinite(n))) continue;
    out.push({ time: t, open: nums[0], high: nums[1], low: nums[2], close: nums[3], volume: Number(c.volume) || 0 });
  }
  return out;
}

export function mergeCandles(known: Candle[], incoming: Candle[]): Candle[] {
  if (incoming.length === 0) return known;
  const byTime = new Map<number, Candle>();
  for (const c of known) byTime.set(c.time, c);
  for (const c of incoming) byTime.set(c.time, c);
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

const units: Record<string, number> = { m: 60_000, h: 3_600_000, d: 86_400_000, w: 604_800_000, M: 2_592_000_000 };

export function intervalMs(interval: string): number {
  const m = /^(\d+)([mhdwM])$/.exec(interval);
  return m ? Number(m[1]) * units[m[2]] : 60_000;
}

// A live price moves the forming candle, or opens the next one.
export function applyPrice(candles: Candle[], price: number, at: number, interval: string): Candle | undefined {
  const last = candles[candles.length - 1];
  if (!last || !Number.isFinite(price) || at < last.time) return undefined;
  const step = intervalMs(interval);
  if (at >= last.time + step) {
    const bucket = last.time + Math.floor((at - last.time) / step) * step;
    const c = { time: bucket, open: price, high: price, low: price, close: price, volume: 0 };
    candles.push(c);
    return c;
  }
  last.close = price;
  last.high = Math.max(last.high, price);
  last.low = Math.min(last.low, price);
  return last;
}
