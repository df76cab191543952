// What the chart's right-click menu offers at a price: a buy limit below the
// ask, a sell limit above the bid, the price at the symbol's digits.
import { formatPrice } from '../../format';

export interface LimitChoice { side: 'buy' | 'sell'; price: string; label: string }

export function limitChoices(price: number | null | undefined, quote: { bid?: number; ask?: number; digits: number }): LimitChoice[] {
  if (typeof price !== 'number' || !Number.isFinite(price) || price <= 0) return [];
  const at = formatPrice(price, quote.digits);
  const level = Number(at);
  const out: LimitChoice[] = [];
  if (quote.ask === undefined || level < quote.ask) out.push({ side: 'buy', price: at, label: `Buy limit at ${at}` });
  if (quote.bid === undefined || level > quote.bid) out.push({ side: 'sell', price: at, label: `Sell limit at ${at}` });
  return out;
}
