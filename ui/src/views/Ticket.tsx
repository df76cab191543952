// Order ticket: market, limit, stop and stop-limit with quantity and SL/TP,
// and one-click buy and sell at the current quote.
import { useSignal } from '@preact/signals';
import { link, market, run } from '../app';
import { formatPrice } from '../format';
import { orderParams, type OrderType } from '../orders';
import { selectedSymbol } from '../selection';
import { toast } from '../notify';

const num = (s: string) => (s.trim() === '' ? undefined : Number(s));

export function Ticket() {
  const type = useSignal<OrderType>('market');
  const quantity = useSignal('0.01');
  const price = useSignal('');
  const sl = useSignal('');
  const tp = useSignal('');
  const busy = useSignal(false);
  const symbol = selectedSymbol.value;
  const q = symbol ? market.quote(symbol).value : undefined;

  const send = async (side: 'buy' | 'sell') => {
    const built = orderParams({ symbol, side, type: type.value, quantity: Number(quantity.value), price: num(price.value),
      stopLoss: num(sl.value), takeProfit: num(tp.value) });
    if (built.error) return toast('error', built.error);
    busy.value = true;
    const r = await run('order', { params: built.params });
    busy.value = false;
    if (r.ok) toast('info', `${side === 'buy' ? 'Buy' : 'Sell'} ${quantity.value} ${symbol} sent`);
  };
  const field = (label: string, name: string, s: typeof price) => (
    <label>{label}<input name={name} inputMode="decimal" value={s.value} onInput={(e) => (s.value = (e.target as HTMLInputElement).value)} /></label>
  );
  const off = link.status.value !== 'connected' || busy.value;

  return (
    <section class="panel ticket" data-view="ticket">
      <header>Order ticket <span>{symbol || '—'}</span></header>
      <div class="quick row">
        <button class="sell" name="sell" disabled={off} onClick={() => send('sell')}>Sell<br />{formatPrice(q?.bid, q?.digits ?? 5)}</button>
        <button class="buy" name="buy" disabled={off} onClick={() => send('buy')}>Buy<br />{formatPrice(q?.ask, q?.digits ?? 5)}</button>
      </div>
      <div class="form pad">
        <label>Type
          <select name="type" value={type.value} onChange={(e) => (type.value = (e.target as HTMLSelectElement).value as OrderType)}>
            <option value="market">Market</option><option value="limit">Limit</option>
            <option value="stop">Stop</option><option value="stop_limit">Stop-limit</option>
          </select>
        </label>
        {field('Quantity', 'quantity', quantity)}
        {type.value !== 'market' && field('Price', 'price', price)}
        {field('Stop loss', 'sl', sl)}
        {field('Take profit', 'tp', tp)}
      </div>
      {link.status.value !== 'connected' && <p class="muted pad">Connect to place orders.</p>}
    </section>
  );
}
