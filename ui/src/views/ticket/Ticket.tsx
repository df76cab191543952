// Order ticket: market, limit, stop and stop-limit with quantity and SL/TP,
// and one-click buy and sell at the current quote. What the trader typed is
// checked beside each field before anything is sent.
import { useSignal } from '@preact/signals';
import { market } from '../../stores/events';
import { link } from '../../stores/connection/link';
import { formatPrice } from '../../format';
import { checkPrice, checkQuantity, orderParams, priceLabel, type OrderType, sendOrder } from '../../stores/trading/orders';
import { selectedSymbol } from '../../stores/layout/selection';
import { toast } from '../../stores/notices/notify';

export function Ticket() {
  const type = useSignal<OrderType>('market');
  const quantity = useSignal('0.10');
  const price = useSignal('');
  const sl = useSignal('');
  const tp = useSignal('');
  const busy = useSignal(false);
  const shown = useSignal(false);
  const refusal = useSignal('');
  const symbol = selectedSymbol.value;
  const q = symbol ? market.quote(symbol).value : undefined;
  const spec = symbol ? market.volumeSpec(symbol) : undefined;
  const pending = type.value !== 'market';

  const checks = {
    quantity: checkQuantity(quantity.value, spec, symbol),
    price: pending ? checkPrice(price.value, priceLabel(type.value), true) : {},
    sl: checkPrice(sl.value, 'Stop loss', false),
    tp: checkPrice(tp.value, 'Take profit', false),
  };

  const send = async (side: 'buy' | 'sell') => {
    shown.value = true;
    refusal.value = '';
    if (Object.values(checks).some((c) => c.error)) return;
    const built = orderParams({ symbol, side, type: type.value, quantity: checks.quantity.value!, price: checks.price.value,
      stopLoss: checks.sl.value, takeProfit: checks.tp.value });
    if (built.error) return (refusal.value = built.error);
    busy.value = true;
    const r = await sendOrder(built.params!);
    busy.value = false;
    if (r.ok) {
      shown.value = false;
      toast('info', `${side === 'buy' ? 'Buy' : 'Sell'} ${quantity.value} ${symbol} sent`);
    } else refusal.value = r.error ?? '';
  };
  const field = (label: string, name: keyof typeof checks, s: typeof price) => {
    const error = shown.value || s.value.trim() !== '' ? checks[name].error : undefined;
    return (
      <label class={error ? 'invalid' : ''}>{label}
        <input name={name} inputMode="decimal" value={s.value} aria-invalid={error ? 'true' : undefined}
          onInput={(e) => { s.value = (e.target as HTMLInputElement).value; refusal.value = ''; }} />
        {error && <span class="field-error" data-error={name}>{error}</span>}
      </label>
    );
  };
  const off = link.status.value !== 'connected' || busy.value || !symbol;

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
        {spec && <span class="muted hint" data-field="volume-limits">From {spec.min || '—'} to {spec.max || '—'}, in steps of {spec.step || '—'}</span>}
        {pending && field(priceLabel(type.value), 'price', price)}
        {field('Stop loss', 'sl', sl)}
        {field('Take profit', 'tp', tp)}
        {refusal.value && <p class="error" data-error="ticket">{refusal.value}</p>}
      </div>
      {link.status.value !== 'connected' && <p class="muted pad">Connect to place orders.</p>}
      {link.status.value === 'connected' && !symbol && <p class="muted pad">Pick a symbol in the market watch to trade it.</p>}
    </section>
  );
}
