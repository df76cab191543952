// The back-test's settings, the configuration record they make, the result
// of a run and what its charts are drawn from.

export interface BtSettings {
  module: string;
  symbol: string;
  timeframe: string;
  from: string; // YYYY-MM-DD, UTC
  to: string;
  balance: string;
  leverage: string;
  // The spread in points as the trader typed it; until then the run takes
  // the symbol's own.
  spreadPoints: string;
  spreadTyped: boolean;
  // The chosen strategy's parameters as typed, by name; the others take
  // their defaults.
  params: Record<string, string>;
}

const day = 86_400_000;
const isoDay = (ms: number) => new Date(ms).toISOString().slice(0, 10);

export function defaultSettings(now = Date.now()): BtSettings {
  return { module: '', symbol: '', timeframe: '1m', from: isoDay(now - 7 * day), to: isoDay(now), balance: '10000', leverage: '100',
    spreadPoints: '', spreadTyped: false, params: {} };
}

// Settings read back from the saved state: every field checked, unknown ones dropped.
export function restoreSettings(saved: unknown, now = Date.now()): BtSettings {
  const d = defaultSettings(now);
  const s = (saved && typeof saved === 'object' ? saved : {}) as Record<string, unknown>;
  const out = { ...d };
  for (const k of Object.keys(d) as (keyof BtSettings)[]) if (k !== 'params' && typeof s[k] === typeof d[k]) (out as Record<string, unknown>)[k] = s[k];
  if (!out.spreadTyped) out.spreadPoints = '';
  const params = s.params && typeof s.params === 'object' && !Array.isArray(s.params) ? (s.params as Record<string, unknown>) : {};
  out.params = Object.fromEntries(Object.entries(params).filter(([, v]) => typeof v === 'string')) as Record<string, string>;
  return out;
}

// A symbol's spread in points from its quote, when it has one.
export function quoteSpreadPoints(q: { bid?: number; ask?: number; digits: number }): number | undefined {
  if (q.bid === undefined || q.ask === undefined || !Number.isFinite(q.ask - q.bid) || q.ask < q.bid) return undefined;
  return Math.round((q.ask - q.bid) * 10 ** Math.max(0, Math.min(10, Math.trunc(q.digits))));
}

// The symbol's spread the form shows until the trader types one: taken
// once for each symbol chosen (a live spread moves every tick), and as
// soon as that symbol has a price.
export interface OwnSpread { symbol: string; points?: number }
export function followSpread(held: OwnSpread | undefined, symbol: string, points: number | undefined): OwnSpread {
  if (held && held.symbol === symbol && (held.points !== undefined || points === undefined)) return held;
  return { symbol, points };
}

// The spread the run is given, in points.
export function runSpreadPoints(s: BtSettings, own: OwnSpread | undefined): string {
  if (s.spreadTyped) return s.spreadPoints;
  return own && own.symbol === s.symbol.trim().toUpperCase() && own.points !== undefined ? String(own.points) : '';
}

const dayStart = (text: string): number | undefined => {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(text)) return undefined;
  const t = Date.parse(`${text}T00:00:00Z`);
  return Number.isFinite(t) ? t : undefined;
};

// The run's period: from the start of the first day to the end of the last
// one, never past now.
export function period(s: BtSettings, now = Date.now()): { start: number; end: number } | undefined {
  const a = dayStart(s.from);
  const b = dayStart(s.to);
  if (a === undefined || b === undefined) return undefined;
  return { start: a, end: Math.min(b + day, now) };
}

// What is wrong with the settings, by field, in words.
export function settingsProblems(s: BtSettings, now = Date.now(), own?: OwnSpread): Partial<Record<keyof BtSettings, string>> {
  const out: Partial<Record<keyof BtSettings, string>> = {};
  const num = (v: string) => (v.trim() === '' ? NaN : Number(v));
  if (!s.module) out.module = 'Choose a compiled strategy.';
  if (!s.symbol.trim()) out.symbol = 'Choose a symbol.';
  if (dayStart(s.from) === undefined) out.from = 'Enter the first day as a date.';
  if (dayStart(s.to) === undefined) out.to = 'Enter the last day as a date.';
  const p = period(s, now);
  if (p && !out.from && !out.to) {
    if (dayStart(s.from)! > dayStart(s.to)!) out.to = 'The last day comes before the first.';
    else if (p.start >= now) out.from = 'The first day is in the future.';
  }
  if (!(num(s.balance) > 0)) out.balance = 'The balance must be a positive number.';
  if (!(num(s.leverage) >= 1)) out.leverage = 'The leverage must be 1 or more.';
  const spread = runSpreadPoints(s, own);
  if (!s.spreadTyped && spread === '') {
    if (s.symbol.trim()) out.spreadPoints = `${s.symbol.trim().toUpperCase()} has no price yet: type the spread in points.`;
  } else if (!(num(spread) >= 0)) out.spreadPoints = 'The spread must be 0 or more points.';
  return out;
}

// The back-tester's configuration record for the settings and the
// strategy's parameter values. The spread goes in price units (points at
// the symbol's digits); the other models are carried by the record but not
// applied, so none is asked for.
export function toConfig(s: BtSettings, tbcPath: string, id: string, spreadPoints: number, digits: number, now = Date.now(),
  parameters: Record<string, unknown> = {}): Record<string, unknown> {
  const p = period(s, now)!;
  return {
    start_time: p.start, end_time: p.end, symbol: s.symbol.trim().toUpperCase(), timeframe: s.timeframe, tick_data: false,
    spread_model: { Fixed: spreadPoints / 10 ** digits }, commission_model: 'None', slippage_model: 'None',
    initial_balance: Number(s.balance), leverage: Number(s.leverage), max_positions: 10, position_sizing: { Custom: 'strategy' },
    max_drawdown: 100, daily_loss_limit: 100, risk_per_trade: 1, parallel_threads: 1, memory_limit_gb: 1, cache_size_mb: 64,
    real_time_updates: true, backtest_id: id,
    strategy_request: { tbcPath, instanceId: `chart_tester_0__${id}`, parameters, displaySettings: {} }, indicators: [],
  };
}

export const timeframeMinutes = (tf: string): number => {
  const m = /^(\d+)\s*(m|h|d|w)$/i.exec(tf.trim());
  if (!m) return 1;
  return Number(m[1]) * ({ m: 1, h: 60, d: 1440, w: 10080 } as Record<string, number>)[m[2].toLowerCase()];
};

// The start of the candle a moment falls in.
export const barOf = (time: number, minutes: number) => Math.floor(time / (minutes * 60_000)) * minutes * 60_000;

export interface Trade {
  tradeId: number; timestamp: number; symbol: string; side: string; size: number; entryPrice: number; exitPrice: number | null;
  pnl: number; durationMs: number; commission: number;
}
export interface EquityPoint { timestamp: number; equity: number; drawdown: number }
export interface Result {
  [key: string]: unknown;
  trades?: Trade[];
  equityCurve?: EquityPoint[];
}

// At most `max` points of a long curve for drawing, the first, the last and
// the extremes of each stretch kept so no peak or trough is lost.
export function thin<T extends { timestamp: number }>(points: T[], max: number, value: (p: T) => number): T[] {
  if (points.length <= max) return points;
  const per = Math.ceil(points.length / Math.max(1, Math.floor(max / 2)));
  const out: T[] = [points[0]];
  for (let i = 0; i < points.length; i += per) {
    const part = points.slice(i, i + per);
    let lo = part[0], hi = part[0];
    for (const p of part) {
      if (value(p) < value(lo)) lo = p;
      if (value(p) > value(hi)) hi = p;
    }
    for (const p of lo.timestamp <= hi.timestamp ? [lo, hi] : [hi, lo]) if (out[out.length - 1] !== p) out.push(p);
  }
  const last = points[points.length - 1];
  if (out[out.length - 1] !== last) out.push(last);
  return out;
}

// The equity curve one point a bar of the run, at the bar's own time, so the
// equity pane's time axis falls on the price chart's times: each bar's last
// equity and its deepest drawdown; a bar without a point of its own holds
// the last known one. Points in time order.
export function perBar(points: EquityPoint[], minutes: number): EquityPoint[] {
  if (!(minutes > 0) || points.length === 0) return points;
  const step = minutes * 60_000;
  const first = barOf(points[0].timestamp, minutes);
  const bars = (barOf(points[points.length - 1].timestamp, minutes) - first) / step + 1;
  // A span too long to hold a point a bar is drawn from its own points.
  const fill = bars <= 1_000_000;
  const out: EquityPoint[] = [];
  for (const p of points) {
    const at = barOf(p.timestamp, minutes);
    const last = out[out.length - 1];
    if (last && last.timestamp === at) {
      last.equity = p.equity;
      if (Math.abs(p.drawdown) > Math.abs(last.drawdown)) last.drawdown = p.drawdown;
      continue;
    }
    if (last && fill) for (let t = last.timestamp + step; t < at; t += step) out.push({ timestamp: t, equity: last.equity, drawdown: last.drawdown });
    out.push({ timestamp: at, equity: p.equity, drawdown: p.drawdown });
  }
  return out;
}

// Points in strictly rising seconds, as the charts take them (one per second).
export function bySecond<T extends { time: number }>(points: T[]): T[] {
  const out: T[] = [];
  for (const p of points) {
    if (out.length && out[out.length - 1].time >= p.time) out[out.length - 1] = { ...p, time: out[out.length - 1].time };
    else out.push(p);
  }
  return out;
}

// The trades marked on the run's price chart: on the bar each was opened
// and closed in, one mark per bar for each of its entries long, entries
// short and closes, counted where a bar holds several (a strategy trading
// every few seconds would otherwise stack dozens of marks on one bar).
// Beyond `labelled` marks their words would cover the candles: the marks
// are then shapes alone.
export interface TradeMark {
  time: number; position: 'aboveBar' | 'belowBar'; color: string; shape: 'arrowUp' | 'arrowDown' | 'circle'; text: string;
}
export function tradeMarks(trades: Trade[], minutes: number, first: number, last: number, labelled = 100): TradeMark[] {
  const kinds = {
    buy: { position: 'belowBar', color: '#26a69a', shape: 'arrowUp', text: 'Buy' },
    sell: { position: 'aboveBar', color: '#ef5350', shape: 'arrowDown', text: 'Sell' },
    closeLong: { position: 'aboveBar', color: '#d7ba7d', shape: 'circle', text: 'Close' },
    closeShort: { position: 'belowBar', color: '#d7ba7d', shape: 'circle', text: 'Close' },
  } as const;
  const counts = new Map<string, { bar: number; kind: keyof typeof kinds; n: number }>();
  const count = (at: number, kind: keyof typeof kinds) => {
    if (!Number.isFinite(at)) return;
    const bar = barOf(at, minutes);
    if (bar < first || bar > last) return;
    const key = `${bar}:${kind}`;
    const held = counts.get(key);
    if (held) held.n++;
    else counts.set(key, { bar, kind, n: 1 });
  };
  for (const t of trades) {
    const long = t.side !== 'Short';
    count(t.timestamp, long ? 'buy' : 'sell');
    if (t.exitPrice !== null && t.exitPrice !== undefined) count(t.timestamp + (t.durationMs || 0), long ? 'closeLong' : 'closeShort');
  }
  const order = Object.keys(kinds);
  const words = counts.size <= labelled;
  return [...counts.values()]
    .sort((a, b) => a.bar - b.bar || order.indexOf(a.kind) - order.indexOf(b.kind))
    .map(({ bar, kind, n }) => {
      const k = kinds[kind];
      return { time: bar / 1000, position: k.position, color: k.color, shape: k.shape, text: !words ? '' : n > 1 ? `${n} ${k.text}` : k.text };
    });
}

// The run's progress as one bar: loading to a fifth, playback the rest by
// the simulated time reached.
export function overallProgress(phase: 'loading' | 'playing', loading: number, reached: number | undefined, start: number, end: number): number {
  if (phase === 'loading') return Math.min(20, Math.max(0, loading) / 5);
  if (reached === undefined || end <= start) return 20;
  return Math.round(20 + 80 * Math.min(1, Math.max(0, (reached - start) / (end - start))));
}
