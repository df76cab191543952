// What the ticket checks before an order leaves: every field as typed, a
// price typed while another symbol was shown, and a pending price on the
// side of the market where the order could not rest.
import { checkPrice, checkQuantity, orderParams, priceLabel, wrongSide, type OrderType, type TicketQuote, type VolumeSpec } from '../../stores/trading/orders';

export { wrongSide, type TicketQuote };

export type Side = 'buy' | 'sell';

export interface TicketFields {
  symbol: string;
  // The symbol shown when a price field was last typed in ('' when none was).
  typedFor: string;
  side: Side;
  type: OrderType;
  quantity: string;
  price: string;
  sl: string;
  tp: string;
}

export type FieldErrors = Partial<Record<'quantity' | 'price' | 'sl' | 'tp', string>>;

// What Enter in a field of the ticket sends: the side last chosen (the Side
// field, or the last Buy or Sell pressed) and the type.
export function enterText(side: Side, type: OrderType): string {
  const kind = ({ market: '', limit: ' limit', stop: ' stop', stop_limit: ' stop-limit' } as Record<OrderType, string>)[type];
  return `Enter sends a ${side}${kind}`;
}

// Field by field what stops the order; the request when nothing does.
export function checkTicket(f: TicketFields, q: TicketQuote | undefined, spec?: VolumeSpec):
  { errors: FieldErrors; params?: Record<string, unknown>; error?: string } {
  const pending = f.type !== 'market';
  const quantity = checkQuantity(f.quantity, spec, f.symbol);
  const price = pending ? checkPrice(f.price, priceLabel(f.type), true) : {};
  const sl = checkPrice(f.sl, 'Stop loss', false);
  const tp = checkPrice(f.tp, 'Take profit', false);
  const errors: FieldErrors = {};
  if (quantity.error) errors.quantity = quantity.error;
  if (price.error) errors.price = price.error;
  if (sl.error) errors.sl = sl.error;
  if (tp.error) errors.tp = tp.error;
  if (f.typedFor && f.typedFor !== f.symbol) {
    const why = `Typed for ${f.typedFor}: enter a price for ${f.symbol}`;
    if (pending && f.price.trim()) errors.price = why;
    if (f.sl.trim()) errors.sl = why;
    if (f.tp.trim()) errors.tp = why;
  }
  if (!errors.price && price.value !== undefined && q) {
    const side = wrongSide(f.type, f.side, price.value, q);
    if (side) errors.price = side;
  }
  if (Object.keys(errors).length) return { errors };
  const built = orderParams({ symbol: f.symbol, side: f.side, type: f.type, quantity: quantity.value!, price: price.value,
    stopLoss: sl.value, takeProfit: tp.value });
  return built.error ? { errors, error: built.error } : { errors, params: built.params };
}
