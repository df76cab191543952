// Order ticket: market, limit, stop and stop-limit with quantity and SL/TP,
// and one-click buy and sell at the current quote; Enter places the order of
// the side chosen (the Side field, which follows the last Buy or Sell). What the trader typed is checked beside each field before
// anything is sent, and prices typed for one symbol go when another is shown.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { market } from '../../stores/market/feed';
import { onceAFrame, onTurn } from '../../stores/market/frames';
import { link } from '../../stores/connection/link';
import { formatPrice } from '../../format';
import { priceLabel, type OrderType, sendOrder } from '../../stores/trading/orders';
import { checkTicket, enterText, type Side } from './ticketForm';
import { selectedSymbol } from '../../stores/layout/selection';
import { toast } from '../../stores/notices/notify';
import { ticketDraft } from '../../stores/trading/draft';

export function Ticket() {
  const type = useSignal<OrderType>('market');
  const side = useSignal<Side>('buy');
  const quantity = useSignal('0.10');
  const price = useSignal('');
  const sl = useSignal('');
  const tp = useSignal('');
  const busy = useSignal(false);
  const shown = useSignal(false);
  const refusal = useSignal('');
  const typedFor = useSignal('');
  const cleared = useSignal('');
  const symbol = selectedSymbol.value;
  // The prices on the buttons are written on the frames the quotes are not
  // taken in on (see frameTurns): the newest quote, at most a frame later.
  const shownQuote = useMemo(() => (symbol ? onceAFrame(market.quote(symbol), onTurn(1)) : undefined), [symbol]);
  useEffect(() => () => shownQuote?.dispose(), [shownQuote]);
  const q = shownQuote?.value.value;
  const spec = symbol ? market.volumeSpec(symbol) : undefined;
  const pending = type.value !== 'market';

  // A level typed for one symbol means nothing on another: it goes, and the
  // ticket says so.
  useEffect(() => {
    if (!typedFor.value || typedFor.value === symbol) return;
    if (price.value.trim() || sl.value.trim() || tp.value.trim()) cleared.value = `Prices typed for ${typedFor.value} were cleared`;
    price.value = ''; sl.value = ''; tp.value = ''; typedFor.value = '';
  }, [symbol]);

  // An order started on the chart (a limit at a price): filled in here for
  // the trader to check and send, never sent by itself.
  const draft = ticketDraft.value;
  useEffect(() => {
    if (!draft || draft.symbol !== symbol) return;
    type.value = draft.type; side.value = draft.side; price.value = draft.price;
    typedFor.value = draft.symbol; refusal.value = ''; cleared.value = ''; shown.value = false;
    ticketDraft.value = null;
  }, [draft?.n, symbol]);

  const fields = { symbol, typedFor: typedFor.value, side: side.value, type: type.value, quantity: quantity.value,
    price: price.value, sl: sl.value, tp: tp.value };
  const checked = checkTicket(fields, q, spec);

  const send = async (chosen: Side) => {
    side.value = chosen;
    shown.value = true;
    refusal.value = '';
    const built = checkTicket({ ...fields, side: chosen }, q, spec);
    if (Object.keys(built.errors).length) return;
    if (built.error) return (refusal.value = built.error);
    busy.value = true;
    const r = await sendOrder(built.params!);
    busy.value = false;
    if (r.ok) {
      shown.value = false;
      toast('info', `${chosen === 'buy' ? 'Buy' : 'Sell'} ${quantity.value} ${symbol} sent`);
    } else refusal.value = r.error ?? '';
  };
  const field = (label: string, name: keyof typeof checked.errors, s: typeof price, level = true) => {
    const error = shown.value || s.value.trim() !== '' ? checked.errors[name] : undefined;
    return (
      <label class={error ? 'invalid' : ''}>{label}
        <input name={name} inputMode="decimal" value={s.value} aria-invalid={error ? 'true' : undefined}
          onInput={(e) => {
            s.value = (e.target as HTMLInputElement).value; refusal.value = ''; cleared.value = '';
            if (level) typedFor.value = symbol;
          }} />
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
      <form class="form pad" onSubmit={(e) => e.preventDefault()}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || !(e.target instanceof HTMLInputElement)) return;
          e.preventDefault();
          if (!off) void send(side.value);
        }}>
        <label>Type
          <select name="type" value={type.value} onChange={(e) => (type.value = (e.target as HTMLSelectElement).value as OrderType)}>
            <option value="market">Market</option><option value="limit">Limit</option>
            <option value="stop">Stop</option><option value="stop_limit">Stop-limit</option>
          </select>
        </label>
        <label>Side
          <select name="side" value={side.value} onChange={(e) => (side.value = (e.target as HTMLSelectElement).value as Side)}>
            <option value="buy">Buy</option><option value="sell">Sell</option>
          </select>
        </label>
        {field('Quantity', 'quantity', quantity, false)}
        <span class="muted hint" data-field="enter-side">{enterText(side.value, type.value)}</span>
        {spec && <span class="muted hint" data-field="volume-limits">From {spec.min || '—'} to {spec.max || '—'}, in steps of {spec.step || '—'}</span>}
        {pending && field(priceLabel(type.value), 'price', price)}
        {field('Stop loss', 'sl', sl)}
        {field('Take profit', 'tp', tp)}
        {cleared.value && <span class="muted hint" data-field="ticket-cleared">{cleared.value}</span>}
        {refusal.value && <p class="error" data-error="ticket">{refusal.value}</p>}
      </form>
      {link.status.value !== 'connected' && <p class="muted pad">Connect to place orders.</p>}
      {link.status.value === 'connected' && !symbol && <p class="muted pad">Pick a symbol in the market watch to trade it.</p>}
    </section>
  );
}
