// The back-test's stream reader: the frames of a run folded into what the
// back-test view shows.
import { DecodeError } from '../market/decode';

// `backtest_simulation_batch` carries JSON frames, one per simulated tick.
// The back end sends each thing once and then only what changed, so a frame
// is read against what came before it:
// - `history` (where not null) lists the positions closed since the last
//   frame that carried the list: the closed positions are the sum of them;
// - `account`, `openPositions` and `orders` (where not null) replace the
//   previous ones whole;
// - `positionChanges` (where not null) lists the open positions opened or
//   changed since (each replaces the one of its ticket, a new one goes to the
//   end) and the tickets closed since;
// - an indicator result whose `timestamps` hold one entry carries the newest
//   value of each series at that bar time (the bar is updated, or appended
//   when it is new); one with more entries is whole and replaces the series.
//   The strategy summary's `indicators` are read the same way, by position.
// - `candle` opens a new bar of the run's timeframe; every frame's `price`
//   moves that bar's close (and its high or low).
export interface BacktestCandle { timestamp: number; open: number; high: number; low: number; close: number; volume: number }
export interface BacktestAccount {
  balance: number; equity: number; marginUsed: number; marginFree: number; unrealizedPnl: number; openPositions: number;
}
export interface BacktestTradeRecord {
  tradeId: number; timestamp: number; symbol: string; side: 'Long' | 'Short'; size: number; entryPrice: number;
  exitPrice: number | null; stopLoss: number | null; takeProfit: number | null; magic: number | null;
  comment: string | null; pnl: number; durationMs: number; instanceId: string | null;
}
export interface BacktestOrderRecord {
  order_id: number; symbol: string; side: 'Long' | 'Short'; order_type: 'Limit' | 'Stop'; volume: number; price: number;
  stop_loss: number | null; take_profit: number | null; magic: number | null; comment: string | null;
  instance_id: string | null; timestamp: number;
}
export interface BacktestLogRecord { msg: string; lvl: string; source: string; timestamp: number }
export interface BacktestSeries { instanceId?: string; name?: string; timestamps: number[]; series: (number | null)[][] }
interface IndicatorPart { instanceId?: string; indicatorName?: string; timestamps?: number[]; series?: (number | null)[][] | null }
export interface BacktestFrame {
  timestamp: number;
  price: number | null;
  isNewCandle: boolean;
  candle: BacktestCandle | null;
  account: BacktestAccount | null;
  openPositions: BacktestTradeRecord[] | null;
  positionChanges?: { opened: BacktestTradeRecord[]; closed: number[] } | null;
  orders: BacktestOrderRecord[] | null;
  history: BacktestTradeRecord[] | null;
  indicatorResults: IndicatorPart[];
  strategyResult: ({ indicators?: IndicatorPart[] } & Record<string, unknown>) | null;
  logs: BacktestLogRecord[];
  stopSimulation: boolean;
}
export interface BacktestBatch { backtest_id: string; ticks: BacktestFrame[] }
export interface BacktestInitialData { backtest_id: string; candles: BacktestCandle[]; indicators: IndicatorPart[] }

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Folds an indicator result into the series kept for it.
function mergeSeries(kept: BacktestSeries | undefined, part: IndicatorPart): BacktestSeries {
  const times = Array.isArray(part.timestamps) ? part.timestamps : [];
  const series = Array.isArray(part.series) ? part.series : [];
  const name = part.indicatorName;
  if (!kept || times.length !== 1) {
    return { instanceId: part.instanceId, name, timestamps: [...times], series: series.map((s) => [...s]) };
  }
  const t = times[0];
  const last = kept.timestamps.length - 1;
  const same = last >= 0 && kept.timestamps[last] === t;
  if (!same) kept.timestamps.push(t);
  series.forEach((values, k) => {
    const list = kept.series[k] ?? (kept.series[k] = []);
    const v = values.length ? values[values.length - 1] : null;
    if (same && list.length === kept.timestamps.length) list[list.length - 1] = v;
    else list.push(v);
  });
  return kept;
}

export class BacktestStream {
  readonly candles: BacktestCandle[] = [];
  readonly closed: BacktestTradeRecord[] = [];
  readonly logs: BacktestLogRecord[] = [];
  account: BacktestAccount | null = null;
  // By ticket, in the order they opened.
  private readonly open = new Map<number, BacktestTradeRecord>();
  get openPositions(): BacktestTradeRecord[] { return [...this.open.values()]; }
  orders: BacktestOrderRecord[] = [];
  // By instance id.
  readonly indicators = new Map<string, BacktestSeries>();
  // The strategy's own plots, by position in its summary.
  readonly strategyIndicators: BacktestSeries[] = [];
  strategy: Record<string, unknown> | null = null;
  ticks = 0;
  time = 0;
  price: number | null = null;
  stoppedOut = false;

  constructor(readonly id: string) {}

  // The warm-up chart: its bars and its indicator series.
  applyInitial(data: unknown): void {
    if (!isObject(data) || data.backtest_id !== this.id) return;
    const d = data as unknown as BacktestInitialData;
    this.candles.splice(0, this.candles.length, ...(Array.isArray(d.candles) ? d.candles.map((c) => ({ ...c })) : []));
    for (const ind of Array.isArray(d.indicators) ? d.indicators : []) {
      if (typeof ind.instanceId === 'string') this.indicators.set(ind.instanceId, mergeSeries(undefined, ind));
    }
  }

  // One batch of frames, in order; answers how many frames were read.
  applyBatch(payload: unknown): number {
    if (!isObject(payload) || payload.backtest_id !== this.id) return 0;
    const ticks = (payload as unknown as BacktestBatch).ticks;
    if (!Array.isArray(ticks)) throw new DecodeError('back-test batch without its ticks');
    for (const f of ticks) this.applyFrame(f);
    return ticks.length;
  }

  private applyFrame(f: BacktestFrame): void {
    if (!isObject(f)) throw new DecodeError('back-test frame is not an object');
    this.ticks++;
    this.time = f.timestamp;
    this.price = f.price;
    if (f.candle) {
      const at = this.candles.length - 1;
      if (at >= 0 && this.candles[at].timestamp === f.candle.timestamp) this.candles[at] = { ...f.candle };
      else this.candles.push({ ...f.candle });
    }
    const bar = this.candles[this.candles.length - 1];
    if (bar && typeof f.price === 'number' && f.timestamp >= bar.timestamp) {
      bar.close = f.price;
      bar.high = Math.max(bar.high, f.price);
      bar.low = Math.min(bar.low, f.price);
    }
    if (f.account) this.account = f.account;
    if (f.openPositions) {
      this.open.clear();
      for (const p of f.openPositions) this.open.set(p.tradeId, p);
    }
    if (f.positionChanges) {
      for (const id of f.positionChanges.closed ?? []) this.open.delete(id);
      for (const p of f.positionChanges.opened ?? []) this.open.set(p.tradeId, p);
    }
    if (f.orders) this.orders = f.orders;
    if (f.history) for (const t of f.history) this.closed.push(t);
    for (const ind of f.indicatorResults ?? []) {
      const key = ind.instanceId ?? '';
      this.indicators.set(key, mergeSeries(this.indicators.get(key), ind));
    }
    if (f.strategyResult) {
      const { indicators, ...rest } = f.strategyResult;
      this.strategy = rest;
      (indicators ?? []).forEach((ind, k) => {
        this.strategyIndicators[k] = mergeSeries(this.strategyIndicators[k], ind);
      });
    }
    for (const l of f.logs ?? []) this.logs.push(l);
    if (f.stopSimulation) this.stoppedOut = true;
  }
}
