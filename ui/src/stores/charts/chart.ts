// One chart's candles: the one-minute candles of its symbol as the loader
// sends them, and the bars of its timeframe folded from them the way the
// executors fold them, so the indicators and the chart see the same bars.
import type { UTCTimestamp } from 'lightweight-charts';

export interface Candle { time: number; open: number; high: number; low: number; close: number; volume: number }
// A bar in the chart library's own form (time in seconds), kept as it is
// handed to the library so a redraw converts nothing.
export interface Bar { time: UTCTimestamp; open: number; high: number; low: number; close: number }

export function candlesOf(payload: unknown): Candle[] {
  const rows = (payload as { candles?: unknown[] })?.candles;
  if (!Array.isArray(rows)) return [];
  const out: Candle[] = [];
  // A page of history is tens of thousands of rows: read each field once,
  // with no list made per row.
  const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
  for (const r of rows) {
    const c = r as Record<string, unknown>;
    const t = Number(c.timestamp ?? c.time);
    const { open, high, low, close } = c;
    // A candle with a missing price (sent as null) cannot be drawn.
    if (!Number.isFinite(t) || !finite(open) || !finite(high) || !finite(low) || !finite(close)) continue;
    out.push({ time: t, open, high, low, close, volume: Number(c.volume) || 0 });
  }
  return out;
}

const ascending = (list: Candle[]) => list.every((c, i) => i === 0 || list[i - 1].time < c.time);

export function mergeCandles(known: Candle[], incoming: Candle[]): Candle[] {
  if (incoming.length === 0) return known;
  // Sorted pages (older ones in front, newer behind, or reaching a candle
  // or two into what is held) are merged in one pass through both, the
  // incoming copy winning, without re-sorting the whole history, which grows
  // to 100,000 candles as the user scrolls back.
  if (ascending(incoming) && ascending(known)) {
    // A page wholly before or after what is held (an older page as the user
    // scrolls back, the newest candles) is put beside it as it is.
    if (known.length === 0 || incoming[incoming.length - 1].time < known[0].time) return incoming.concat(known);
    if (known[known.length - 1].time < incoming[0].time) return known.concat(incoming);
    const out: Candle[] = new Array(known.length + incoming.length);
    let i = 0;
    let j = 0;
    let n = 0;
    while (i < known.length && j < incoming.length) {
      const a = known[i];
      const b = incoming[j];
      if (a.time < b.time) {
        out[n++] = a;
        i++;
      } else {
        out[n++] = b;
        j++;
        if (a.time === b.time) i++;
      }
    }
    while (i < known.length) out[n++] = known[i++];
    while (j < incoming.length) out[n++] = incoming[j++];
    out.length = n;
    return out;
  }
  const byTime = new Map<number, Candle>();
  for (const c of known) byTime.set(c.time, c);
  for (const c of incoming) byTime.set(c.time, c);
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

// The index of the first candle at or after `time`.
export function firstAtOrAfter<T extends { time: number }>(list: T[], time: number): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].time < time) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// A month's nominal length; its bars are calendar months.
export const monthMinutes = 43_200;

// Minutes of a timeframe text, as the executors read it: "1M" the month,
// else upper-cased, then one of their fixed forms; anything else is not a
// timeframe.
const minutesOf: Record<string, number> = {
  M1: 1, '1M': 1, '1MIN': 1, M5: 5, '5M': 5, '5MIN': 5, M15: 15, '15M': 15, '15MIN': 15, M30: 30, '30M': 30, '30MIN': 30,
  H1: 60, '1H': 60, '60M': 60, H4: 240, '4H': 240, '240M': 240, D: 1440, D1: 1440, '1D': 1440, DAY: 1440,
  W1: 10080, '1W': 10080, WEEK: 10080, MN: monthMinutes, MN1: monthMinutes,
};

export function timeframeMinutes(timeframe: string): number | undefined {
  return timeframe === '1M' ? monthMinutes : minutesOf[timeframe.toUpperCase()];
}

export const minuteMs = 60_000;
const dayMs = 86_400_000;
const weekMinutes = 10_080;

// Minutes of a chart's timeframe: the executors' reading, but for the
// chart's own month ("1M", "MN"); anything else is one minute.
export function chartMinutes(timeframe: string): number {
  if (timeframe === '1M' || timeframe.toUpperCase() === 'MN') return monthMinutes;
  return timeframeMinutes(timeframe) ?? 1;
}

// Start of the bar of `minutes` holding `t` (ms), as a broker cuts them: a
// week from Monday 00:00 UTC (the epoch was a Thursday), a month from its
// first day 00:00 UTC, other bars at multiples of their length since the epoch.
export function barStart(t: number, minutes: number): number {
  if (minutes === monthMinutes) {
    const d = new Date(t);
    return Date.UTC(d.getUTCFullYear(), d.getUTCMonth(), 1);
  }
  if (minutes === weekMinutes) {
    const day = Math.floor(t / dayMs);
    return (day - (((day + 3) % 7) + 7) % 7) * dayMs;
  }
  const width = minutes * minuteMs;
  return Math.floor(t / width) * width;
}

// Start of the bar after the one starting at `start`.
export function nextBarStart(start: number, minutes: number): number {
  if (minutes !== monthMinutes) return start + minutes * minuteMs;
  const d = new Date(start);
  return Date.UTC(d.getUTCFullYear(), d.getUTCMonth() + 1, 1);
}

export const toBar = (c: Candle): Bar => ({ time: (c.time / 1000) as UTCTimestamp, open: c.open, high: c.high, low: c.low, close: c.close });

// One-minute candles (ascending, one per minute) folded into bars of
// `minutes`: each bar starts where barStart says, opens with its first
// candle, closes with its last, and spans their extremes.
export function aggregate(m1: Candle[], minutes: number, from = 0, to = m1.length): Bar[] {
  if (minutes <= 1) {
    const bars: Bar[] = new Array(Math.max(0, to - from));
    for (let i = from; i < to; i++) bars[i - from] = toBar(m1[i]);
    return bars;
  }
  const out: Bar[] = [];
  let open: Bar | undefined;
  let start = NaN;
  let end = NaN;
  for (let i = from; i < to; i++) {
    const c = m1[i];
    if (open && c.time >= start && c.time < end) {
      if (c.high > open.high) open.high = c.high;
      if (c.low < open.low) open.low = c.low;
      open.close = c.close;
      continue;
    }
    if (open) out.push(open);
    start = barStart(c.time, minutes);
    end = nextBarStart(start, minutes);
    open = { time: (start / 1000) as UTCTimestamp, open: c.open, high: c.high, low: c.low, close: c.close };
  }
  if (open) out.push(open);
  return out;
}

// What a change asks of the drawn series: nothing, the whole series again,
// or the last bars (a changed last bar, then any new ones).
export type Change = { kind: 'none' } | { kind: 'set' } | { kind: 'update'; bars: Bar[] };
const none: Change = { kind: 'none' };

const sameCandle = (a: Candle, b: Candle) =>
  a.open === b.open && a.high === b.high && a.low === b.low && a.close === b.close && a.volume === b.volume;

// The candles of one symbol shown at one timeframe.
export class ChartSeries {
  readonly minutes: number;
  m1: Candle[] = [];
  bars: Bar[] = [];
  // A price of a minute the loader has not opened yet: applied once it has.
  private pending?: { minute: number; price: number };

  constructor(readonly symbol: string, readonly timeframe: string, m1: Candle[] = []) {
    this.minutes = chartMinutes(timeframe);
    this.m1 = m1;
    this.bars = aggregate(m1, this.minutes);
  }

  private bucket(t: number): number {
    return barStart(t, this.minutes);
  }

  // A block of one-minute candles from the loader; `live` marks the
  // loader's newly opened candle, which never replaces one the quotes have
  // already moved.
  merge(incoming: Candle[], live = false): Change {
    if (incoming.length === 0) return none;
    let block = incoming;
    if (live) block = incoming.filter((c) => {
      const i = firstAtOrAfter(this.m1, c.time);
      return !(i < this.m1.length && this.m1[i].time === c.time);
    });
    else if (block.every((c) => {
      const i = firstAtOrAfter(this.m1, c.time);
      return i < this.m1.length && this.m1[i].time === c.time && sameCandle(this.m1[i], c);
    })) return none; // a repeat of what is held (the loader's early answer)
    if (block.length === 0) return none;
    let first = Infinity;
    let last = -Infinity;
    for (const c of block) {
      if (c.time < first) first = c.time;
      if (c.time > last) last = c.time;
    }
    const hadBars = this.bars.length;
    this.m1 = mergeCandles(this.m1, block);
    if (this.pending) {
      const tail = this.m1[this.m1.length - 1];
      if (tail.time === this.pending.minute) this.move(tail, this.pending.price);
      if (tail.time >= this.pending.minute) this.pending = undefined;
    }
    // Only the bars of the buckets the block touched are folded again.
    const from = this.bucket(first);
    const to = nextBarStart(this.bucket(last), this.minutes);
    const a = firstAtOrAfter(this.m1, from);
    const b = firstAtOrAfter(this.m1, to);
    const fresh = aggregate(this.m1, this.minutes, a, b);
    const fromS = from / 1000;
    const toS = to / 1000;
    const i = firstAtOrAfter(this.bars, fromS);
    const j = firstAtOrAfter(this.bars, toS);
    const atEnd = j === this.bars.length && hadBars > 0 && i >= hadBars - 1;
    this.bars = i === 0 && j === this.bars.length ? fresh : this.bars.slice(0, i).concat(fresh, this.bars.slice(j));
    if (atEnd && fresh.length <= 2 && fresh.length >= j - i) return { kind: 'update', bars: fresh };
    return { kind: 'set' };
  }

  private move(c: Candle, price: number): void {
    c.close = price;
    if (price > c.high) c.high = price;
    if (price < c.low) c.low = price;
  }

  // A quote of this symbol moves the forming candle. A quote of a minute
  // the loader has not opened yet waits for it.
  price(price: number, at: number): Change {
    const last = this.m1[this.m1.length - 1];
    if (!last || !Number.isFinite(price) || !Number.isFinite(at)) return none;
    const minute = Math.floor(at / minuteMs) * minuteMs;
    if (minute < last.time) return none;
    if (minute > last.time) {
      this.pending = { minute, price };
      return none;
    }
    this.move(last, price);
    const bar = this.bars[this.bars.length - 1];
    if (!bar || bar.time * 1000 !== this.bucket(last.time)) return none;
    bar.close = price;
    if (price > bar.high) bar.high = price;
    if (price < bar.low) bar.low = price;
    return { kind: 'update', bars: [bar] };
  }
}

// Candles one request of the loader fetches at most: a chart's whole
// history of 100,000 one-minute candles comes as one page.
export const mostPerRequest = 100_000;

// How many one-minute candles a page asks for: enough for `bars` bars of
// the timeframe, at most what one request of the loader fetches.
export function pageMinutes(minutes: number, bars: number, most = mostPerRequest): number {
  return Math.max(1, Math.min(most, bars * Math.max(1, minutes)));
}

// How many candles the next older page asks for: as many as one request
// fetches. Every page is one redraw of the whole series (and one rewrite of
// the candle cache), so a long history comes in a few large pages, a
// history of 100,000 candles past the first screen in one.
export function olderPageSize(most = mostPerRequest): number {
  return most;
}
