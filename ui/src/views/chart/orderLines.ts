// The trader's pending orders of the chart's symbol as price lines: each at
// its level, named by its side, kind and volume (a stop-limit at its stop and
// at its limit).
import { formatVolume } from '../../format';
import { orderTypeText, sideText, type PendingOrder } from '../../stores/trading/orders';

export interface OrderLine { id: string; price: number; title: string; color: string }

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
      out.push({ id, price: o.stop_price, title: `${title} stop`, color });
      out.push({ id, price: o.price, title: `${title} limit`, color });
      continue;
    }
    const at = set(o.price) ? o.price : set(o.stop_price) ? o.stop_price : undefined;
    if (at !== undefined) out.push({ id, price: at, title, color });
  }
  return out;
}
