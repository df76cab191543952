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

const ascending = (list: Candle[]) => list.every((c, i) => i === 0 || list[i - 1].time < c.time);

export function mergeCandles(known: Candle[], incoming: Candle[]): Candle[] {
  if (incoming.length === 0) return known;
  // Older pages go in front and newer ones behind without re-sorting the
  // whole history, which grows to 100,000 candles as the user scrolls back.
  if (known.length && ascending(incoming) && ascending(known)) {
    if (incoming[incoming.length - 1].time < known[0].time) return incoming.concat(known);
    if (incoming[0].time > known[known.length - 1].time) return known.concat(incoming);
  }
  const byTime = new Map<number, Candle>();
  for (const c of known) byTime.set(c.time, c);
  for (const c of incoming) byTime.set(c.time, c);
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

// The first candle the chart's series holds (an index into all candles).
// The chart library redraws its whole series on every live update, so the
// series keeps only `keep` candles left of the view and everything right of
// it: a live chart over a long history then costs what a short one does.
// Scrolling back grows it, doubling, so a long scroll costs a few rebuilds;
// back at the present (`atPresent`) it is cut again.
export function seriesStart(base: number, length: number, viewFrom: number, atPresent: boolean, keep = 2000): number {
  const from = Math.max(0, Math.min(length, Math.floor(viewFrom)));
  const held = from - base;
  if (held < keep / 2 && base > 0) return Math.max(0, from - Math.max(keep, length - base));
  if (atPresent && held > 8 * keep) return from - keep;
  return base;
}

// The index of the first candle at or after `time`.
export function firstAtOrAfter(candles: Candle[], time: number): number {
  let lo = 0;
  let hi = candles.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (candles[mid].time < time) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// How many candles the next older page asks for: half the history loaded,
// from one screenful up to what one request of the loader fetches.
export function olderPageSize(loaded: number, least = 500, most = 5000): number {
  return Math.min(most, Math.max(least, Math.round(loaded / 2)));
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
