// Decoders of the back end's binary batches of quotes and of positions: the
// back end sends each as a JSON array of byte values, and the window hands
// the quote batch to the page as its bytes (a Uint8Array); records are
// little-endian.
export type BytePayload = ArrayLike<number>;

export class DecodeError extends Error {}

const utf8 = new TextDecoder();
const utf8Encoder = new TextEncoder();

// DJB2 over the UTF-8 bytes: how the batches name symbols and positions.
export function djb2(text: string): number {
  let h = 5381;
  for (const b of utf8Encoder.encode(text)) h = (Math.imul(h, 33) + b) >>> 0;
  return h >>> 0;
}

class Reader {
  private view: DataView;
  at = 0;
  constructor(private bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  get done(): boolean {
    return this.at >= this.bytes.length;
  }
  private need(n: number): number {
    if (this.at + n > this.bytes.length) throw new DecodeError(`record cut short at byte ${this.at}`);
    const at = this.at;
    this.at += n;
    return at;
  }
  u8(): number {
    return this.view.getUint8(this.need(1));
  }
  u32(): number {
    return this.view.getUint32(this.need(4), true);
  }
  u64(): number {
    return Number(this.view.getBigUint64(this.need(8), true));
  }
  f64(): number {
    return this.view.getFloat64(this.need(8), true);
  }
  text(): string {
    const n = this.u8();
    const at = this.need(n);
    return utf8.decode(this.bytes.subarray(at, at + n));
  }
}

export function toBytes(payload: unknown): Uint8Array {
  if (payload instanceof Uint8Array) return payload;
  if (Array.isArray(payload)) {
    const out = new Uint8Array(payload.length);
    for (let i = 0; i < payload.length; i++) {
      const v = payload[i];
      if (typeof v !== 'number' || v < 0 || v > 255 || !Number.isInteger(v)) throw new DecodeError(`byte ${i} is not a byte`);
      out[i] = v;
    }
    return out;
  }
  throw new DecodeError('payload is not a byte array');
}

export interface QuoteRecord { hash: number; bid: number; ask: number; time: number }
export interface PositionPnlRecord { hash: number; profit: number; percent: number }
export interface AccountRecord { balance: number; equity: number; freeMargin: number; marginUsed: number }
export interface MarketBatch { quotes: QuoteRecord[]; positions: PositionPnlRecord[]; account?: AccountRecord }

// What a reader of `market_data_binary_batch` is handed, record by record.
export interface MarketRecordVisitor {
  quote(hash: number, bid: number, ask: number, time: number): void;
  profit(hash: number, profit: number, percent: number): void;
  account(record: AccountRecord): void;
}

// `market_data_binary_batch`: type 16 quote (29 bytes), 32 position profit
// (21), 48 account (33); an unknown type has no size.
const marketRecordSize = (type: number): number => (type === 16 ? 29 : type === 32 ? 21 : type === 48 ? 33 : 0);
const twoTo32 = 4294967296;

// Reads a batch straight from its bytes into `visit`, making no object for a
// quote. A batch that cannot be read whole throws before anything is visited.
export function visitMarketBatch(payload: unknown, visit: MarketRecordVisitor): void {
  const bytes = toBytes(payload);
  for (let at = 0; at < bytes.length;) {
    const n = marketRecordSize(bytes[at]);
    if (n === 0) throw new DecodeError(`unknown market record type ${bytes[at]} at byte ${at}`);
    if (at + n > bytes.length) throw new DecodeError(`record cut short at byte ${at + 1}`);
    at += n;
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (let at = 0; at < bytes.length; at += marketRecordSize(bytes[at])) {
    const type = bytes[at];
    if (type === 16) {
      visit.quote(view.getUint32(at + 1, true), view.getFloat64(at + 5, true), view.getFloat64(at + 13, true),
        view.getUint32(at + 25, true) * twoTo32 + view.getUint32(at + 21, true));
    } else if (type === 32) {
      visit.profit(view.getUint32(at + 1, true), view.getFloat64(at + 5, true), view.getFloat64(at + 13, true));
    } else {
      visit.account({ balance: view.getFloat64(at + 1, true), equity: view.getFloat64(at + 9, true),
        freeMargin: view.getFloat64(at + 17, true), marginUsed: view.getFloat64(at + 25, true) });
    }
  }
}

// The whole batch as records.
export function decodeMarketBatch(payload: unknown): MarketBatch {
  const out: MarketBatch = { quotes: [], positions: [] };
  visitMarketBatch(payload, {
    quote: (hash, bid, ask, time) => out.quotes.push({ hash, bid, ask, time }),
    profit: (hash, profit, percent) => out.positions.push({ hash, profit, percent }),
    account: (record) => { out.account = record; },
  });
  return out;
}

export interface Position {
  id: string;
  symbol: string;
  side: 'long' | 'short';
  volume: number;
  entryPrice: number;
  openedAt: number;
  provider: string;
  unrealizedPnl: number;
  currentPrice: number;
  stopLoss?: number;
  takeProfit?: number;
  margin: number;
  swap: number;
  commission: number;
  comment: string;
}

export interface PositionChange {
  hash: number;
  currentPrice: number;
  unrealizedPnl: number;
  openedAt: number;
  stopLoss?: number;
  takeProfit?: number;
  margin: number;
  volume: number;
}

export type PositionOp =
  | { kind: 'new'; position: Position }
  | { kind: 'change'; change: PositionChange }
  | { kind: 'removed'; id: string };

// Absent levels travel as 0.
const level = (v: number): number | undefined => (v === 0 ? undefined : v);

// `positions_binary_batch`: type 2 new position, 1 change, 3 removal.
export function decodePositionsBatch(payload: unknown): PositionOp[] {
  const r = new Reader(toBytes(payload));
  const out: PositionOp[] = [];
  while (!r.done) {
    const type = r.u8();
    if (type === 2) {
      const id = r.text();
      const symbol = r.text();
      const side = r.u8() === 0 ? 'long' : 'short';
      const volume = r.f64();
      const entryPrice = r.f64();
      const openedAt = r.u64();
      const provider = r.text();
      const unrealizedPnl = r.f64();
      const currentPrice = r.f64();
      const stopLoss = level(r.f64());
      const takeProfit = level(r.f64());
      const margin = r.f64();
      const swap = r.f64();
      const commission = r.f64();
      const comment = r.text();
      out.push({ kind: 'new', position: { id, symbol, side, volume, entryPrice, openedAt, provider, unrealizedPnl,
        currentPrice, stopLoss, takeProfit, margin, swap, commission, comment } });
    } else if (type === 1) {
      const hash = r.u32();
      const currentPrice = r.f64();
      const unrealizedPnl = r.f64();
      const openedAt = r.u64();
      const stopLoss = level(r.f64());
      const takeProfit = level(r.f64());
      const margin = r.f64();
      const volume = r.f64();
      out.push({ kind: 'change', change: { hash, currentPrice, unrealizedPnl, openedAt, stopLoss, takeProfit, margin, volume } });
    } else if (type === 3) {
      out.push({ kind: 'removed', id: r.text() });
    } else {
      throw new DecodeError(`unknown position record type ${type} at byte ${r.at - 1}`);
    }
  }
  return out;
}
