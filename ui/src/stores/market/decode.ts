// Decoders of the back end's binary batches of quotes and of positions. Both
// arrive as a JSON array of byte values; records are little-endian.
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

// `market_data_binary_batch`: type 16 quote, 32 position profit, 48 account.
export function decodeMarketBatch(payload: unknown): MarketBatch {
  const r = new Reader(toBytes(payload));
  const out: MarketBatch = { quotes: [], positions: [] };
  while (!r.done) {
    const type = r.u8();
    if (type === 16) out.quotes.push({ hash: r.u32(), bid: r.f64(), ask: r.f64(), time: r.u64() });
    else if (type === 32) out.positions.push({ hash: r.u32(), profit: r.f64(), percent: r.f64() });
    else if (type === 48) out.account = { balance: r.f64(), equity: r.f64(), freeMargin: r.f64(), marginUsed: r.f64() };
    else throw new DecodeError(`unknown market record type ${type} at byte ${r.at - 1}`);
  }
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
