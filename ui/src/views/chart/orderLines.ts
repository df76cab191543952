// The trader's pending orders of the chart's symbol as price lines: each at
// its level, named by its side, kind and volume (a stop-limit at its stop and
// at its limit). A line dragged to a new level moves the order's price, with
// the ticket's checks.
import { formatVolume } from '../../format';
import {
  checkPrice, modifyOrderParams, orderTypeText, sideText, wrongSide, type OrderType, type PendingOrder, type TicketQuote,
} from '../../stores/trading/orders';

// `moves`: the order's price follows the line when it is dragged (the stop
// of a stop-limit drawn beside its limit stays where it is).
export interface OrderLine { id: string; price: number; title: string; color: string; moves: boolean }

const set = (v: number | null | undefined): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;

export function orderLines(list: PendingOrder[], symbol: string): OrderLine[] {
  const out: OrderLine[] = [];
  for (const o of list) {
    if (o.symbol !== symbol) continue;
    const side = sideText(o.side);
    const kind = orderTypeText(String(o.order_type));
    const title = `${side} ${kind.toLowerCase()} ${formatVolume(o.quantity)}`;
    const color = side === 'Buy' ? '#4fc1ff' : '#f0a35e';
    const id = String(o.order_id);
    const stopLimit = kind === 'Stop-limit';
    if (stopLimit && set(o.stop_price) && set(o.price) && o.stop_price !== o.price) {
      out.push({ id, price: o.stop_price, title: `${title} stop`, color, moves: false });
      out.push({ id, price: o.price, title: `${title} limit`, color, moves: true });
      continue;
    }
    const at = set(o.price) ? o.price : set(o.stop_price) ? o.stop_price : undefined;
    if (at !== undefined) out.push({ id, price: at, title, color, moves: true });
  }
  return out;
}

const orderTypes: Record<string, OrderType> = { Limit: 'limit', Stop: 'stop', 'Stop-limit': 'stop_limit' };
const kept = (v: number | null | undefined) => (set(v) ? v : 0);

// The modification that moves the order `o` to `price` (rounded to the
// symbol's digits) when its line is let go there, keeping its stop loss and
// take profit; or why it cannot rest there, as the ticket says it. The limit
// of a stop-limit is not checked against the market: only its stop is.
export function orderDrop(o: PendingOrder, line: Pick<OrderLine, 'title'>, price: number, q: TicketQuote):
  { params?: Record<string, unknown>; error?: string } {
  const at = Number(price.toFixed(Math.max(0, Math.min(10, q.digits))));
  const checked = checkPrice(String(at), 'Price', true);
  if (checked.error) return { error: checked.error };
  const type = orderTypes[orderTypeText(String(o.order_type))];
  const side = sideText(o.side) === 'Sell' ? 'sell' : 'buy';
  const limitOfStopLimit = type === 'stop_limit' && / limit$/.test(line.title);
  const wrong = type && !limitOfStopLimit ? wrongSide(type, side, at, q) : undefined;
  if (wrong) return { error: wrong };
  return { params: modifyOrderParams(o, at, kept(o.stop_loss), kept(o.take_profit)) };
}
