// Order requests as the `order` command reads them.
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

export function modifyParams(p: { id: string; symbol: string; side: 'long' | 'short'; volume: number }, stopLoss?: number, takeProfit?: number) {
  return { symbol: p.symbol, side: p.side === 'long' ? 'buy' : 'sell', order: 'modify_comprehensive', modify_target: 'position',
    quantity: p.volume, position_id: idArg(p.id), new_stop_loss: stopLoss, new_take_profit: takeProfit };
}
