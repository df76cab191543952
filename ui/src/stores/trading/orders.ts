// Order requests as the `order` command reads them, and the ticket's checks
// of what the trader typed, in words shown beside the field.
import { run } from '../../commands';
import { toast } from '../notices/notify';
import { formatPrice, formatVolume } from '../../format';

export type OrderType = 'market' | 'limit' | 'stop' | 'stop_limit';

export interface TicketInput {
  symbol: string;
  side: 'buy' | 'sell';
  type: OrderType;
  quantity: number;
  price?: number;
  stopLoss?: number;
  takeProfit?: number;
}

// The symbol's volume limits from the catalogue; 0 where it gives none.
export interface VolumeSpec { min: number; max: number; step: number }

export interface Parsed { value?: number; error?: string }

const numberText = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// A decimal typed by the trader; a comma counts as the decimal point.
export function parseNumber(text: string): number | undefined {
  const t = text.trim().replace(',', '.');
  if (!numberText.test(t)) return undefined;
  const v = Number(t);
  return Number.isFinite(v) ? v : undefined;
}

const trim = (v: number) => String(Number(v.toFixed(8)));

export function checkQuantity(text: string, spec?: VolumeSpec, symbol = '', label = 'Quantity'): Parsed {
  if (text.trim() === '') return { error: `Enter a ${label.toLowerCase()}` };
  const v = parseNumber(text);
  if (v === undefined) return { error: `${label} must be a number, such as 0.10` };
  if (!(v > 0)) return { error: `${label} must be above zero` };
  const of = symbol ? ` for ${symbol}` : '';
  if (spec?.min && v < spec.min * (1 - 1e-9)) return { error: `${label} must be at least ${trim(spec.min)}${of}` };
  if (spec?.max && v > spec.max * (1 + 1e-9)) return { error: `${label} must be at most ${trim(spec.max)}${of}` };
  if (spec?.step) {
    const steps = v / spec.step;
    if (Math.abs(steps - Math.round(steps)) > 1e-6 * Math.max(1, steps))
      return { error: `${label} must be a multiple of ${trim(spec.step)}${of}` };
  }
  return { value: v };
}

// A price the order needs (`required`) or may carry (stop loss, take profit).
export function checkPrice(text: string, label: string, required: boolean): Parsed {
  if (text.trim() === '') return required ? { error: `Enter the ${label.toLowerCase()}` } : {};
  const v = parseNumber(text);
  if (v === undefined) return { error: `${label} must be a number` };
  if (!(v > 0)) return { error: `${label} must be above zero` };
  return { value: v };
}

// The quote a pending price is checked against.
export interface TicketQuote { bid?: number; ask?: number; digits: number }

// A limit buys below the ask and sells above the bid; a stop (and the stop of
// a stop-limit) buys above the ask and sells below the bid.
export function wrongSide(type: OrderType, side: 'buy' | 'sell', price: number, q: TicketQuote): string | undefined {
  if (type === 'market') return undefined;
  const buy = side === 'buy';
  const ref = buy ? q.ask : q.bid;
  if (ref === undefined || !(ref > 0)) return undefined;
  const limit = type === 'limit';
  const above = limit ? !buy : buy;
  if (above ? price > ref : price < ref) return undefined;
  const kind = type === 'stop_limit' ? 'stop-limit\'s stop' : limit ? 'limit' : 'stop';
  return `A ${side} ${kind} must be ${above ? 'above' : 'below'} the ${buy ? 'ask' : 'bid'} (${formatPrice(ref, q.digits)})`;
}

export const priceLabel = (type: OrderType) => (type === 'limit' ? 'Limit price' : 'Stop price');

// An id the back end reads as an unsigned integer; one too large for a
// JavaScript number goes as its text.
export function idArg(id: string): number | string {
  const n = Number(id);
  return Number.isSafeInteger(n) && n >= 0 ? n : id;
}

export function orderParams(t: TicketInput): { params?: Record<string, unknown>; error?: string } {
  if (!t.symbol) return { error: 'Pick a symbol first' };
  if (!(t.quantity > 0)) return { error: 'Quantity must be above zero' };
  if (t.type !== 'market' && !(t.price !== undefined && t.price > 0)) return { error: `A ${t.type.replace('_', '-')} order needs a price` };
  const params: Record<string, unknown> = { symbol: t.symbol, side: t.side, order: t.type, quantity: t.quantity };
  if (t.type !== 'market') params.price = t.price;
  if (t.stopLoss) params.stop_loss = t.stopLoss;
  if (t.takeProfit) params.take_profit = t.takeProfit;
  return { params };
}

export function closeParams(p: { id: string; symbol: string; side: 'long' | 'short'; volume: number }, part?: number) {
  const side = p.side === 'long' ? 'sell' : 'buy';
  if (part !== undefined && part < p.volume)
    return { symbol: p.symbol, side, order: 'partial', quantity: part, partial_quantity: part, position_id: idArg(p.id) };
  return { symbol: p.symbol, side, order: 'close', quantity: p.volume, position_id: idArg(p.id) };
}

// A position's levels change through the stop-loss modification, which
// carries both levels (the full modification needs a pending order's id).
export function modifyParams(p: { id: string; symbol: string; side: 'long' | 'short'; volume: number }, stopLoss?: number, takeProfit?: number) {
  return { symbol: p.symbol, side: p.side === 'long' ? 'buy' : 'sell', order: 'modify_sl', modify_target: 'position',
    quantity: p.volume, position_id: idArg(p.id), new_stop_loss: stopLoss, new_take_profit: takeProfit };
}

// A pending order as the order store sends it (the fields the page uses).
export interface PendingOrder {
  order_id: string;
  symbol: string;
  side: string;
  order_type: string;
  quantity: number;
  price?: number | null;
  stop_price?: number | null;
  stop_loss?: number | null;
  take_profit?: number | null;
  timestamp?: number;
  status?: string;
}

const orderSide = (o: PendingOrder) => (/^(short|sell)$/i.test(o.side) ? 'sell' : 'buy');

export function cancelParams(o: PendingOrder) {
  return { symbol: o.symbol, side: orderSide(o), order: 'cancel', quantity: o.quantity, order_id: idArg(o.order_id) };
}

export function modifyOrderParams(o: PendingOrder, price: number, stopLoss?: number, takeProfit?: number) {
  return { symbol: o.symbol, side: orderSide(o), order: 'modify_comprehensive', modify_target: 'pending_order',
    quantity: o.quantity, order_id: idArg(o.order_id), new_price: price, new_stop_loss: stopLoss, new_take_profit: takeProfit };
}

// "Limit", "StopLimit", "stop_limit" as a trader reads them.
export function orderTypeText(kind: string): string {
  const k = kind.replace(/[_\s]/g, '').toLowerCase();
  return { market: 'Market', limit: 'Limit', stop: 'Stop', stoplimit: 'Stop-limit' }[k] ?? kind;
}

export function sideText(side: string): string {
  return /^(short|sell)$/i.test(side) ? 'Sell' : /^(long|buy)$/i.test(side) ? 'Buy' : side;
}

// The pending orders the broker no longer lists when the link came back:
// filled, cancelled or dropped while the page was not told, said in words.
export function vanishedOrdersText(payload: unknown): string | undefined {
  if (!Array.isArray(payload) || payload.length === 0) return undefined;
  const named = payload.map((o: Record<string, unknown>) => {
    const price = typeof o.price === 'number' && o.price > 0 ? ` at ${o.price}` : '';
    return `${sideText(String(o.side ?? ''))} ${orderTypeText(String(o.order_type ?? '')).toLowerCase()} `
      + `${formatVolume(Number(o.quantity))} ${String(o.symbol ?? '')}${price} (order ${String(o.order_id ?? '')})`;
  });
  const one = named.length === 1;
  return `${named.join(', ')} ${one ? 'is' : 'are'} no longer pending at the broker: ${one ? 'it was' : 'they were'} `
    + 'filled, cancelled or dropped while the connection was down. Check the positions and History.';
}

// Sends one order request; a refusal is said in its own words. `answered`:
// the reply is the venue's own answer ("Order accepted"); otherwise the
// request was handed on and the venue's answer comes later as an event.
export async function sendOrder(params: Record<string, unknown>): Promise<{ ok: boolean; error?: string; answered?: boolean }> {
  const r = await run<unknown>('order', { params }, true);
  if (!r.ok) toast('error', r.error);
  return r.ok ? { ok: true, answered: r.value === 'Order accepted' } : { ok: false, error: r.error };
}
