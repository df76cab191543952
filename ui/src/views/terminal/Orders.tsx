// The terminal's pending orders: cancel, and changes of price and levels,
// from the row's buttons or its menu (right-click).
import { useSignal } from '@preact/signals';
import { market } from '../../stores/market/feed';
import { answersSoFar, nextAnswer, orders } from '../../stores/trading/feed';
import { formatPrice, formatTime, formatVolume } from '../../format';
import { cancelParams, checkPrice, modifyOrderParams, orderTypeText, sendOrder, sideText, type PendingOrder } from '../../stores/trading/orders';
import { openRowMenu, RowMenu } from './RowMenu';
import { onEnter } from '../common/keys';

const digitsOf = (symbol: string) => market.quote(symbol).value.digits;
const level = (v: number | null | undefined) => (v === null || v === undefined || v === 0 ? undefined : v);

function OrderRow({ o }: { o: PendingOrder }) {
  const editing = useSignal(false);
  const price = useSignal('');
  const sl = useSignal('');
  const tp = useSignal('');
  const problem = useSignal('');
  // A change sent and not yet answered by the venue: the fields stay open
  // with what was typed until it takes it or says why not.
  const waiting = useSignal(false);
  const d = digitsOf(o.symbol);
  const at = level(o.price) ?? level(o.stop_price);
  const startEdit = () => {
    price.value = at ? formatPrice(at, d) : '';
    sl.value = level(o.stop_loss) ? formatPrice(o.stop_loss!, d) : '';
    tp.value = level(o.take_profit) ? formatPrice(o.take_profit!, d) : '';
    problem.value = '';
    editing.value = true;
  };
  const apply = async () => {
    const pr = checkPrice(price.value, 'Price', true);
    const s = checkPrice(sl.value, 'Stop loss', false);
    const t = checkPrice(tp.value, 'Take profit', false);
    const bad = pr.error ?? s.error ?? t.error;
    if (bad) return (problem.value = bad);
    problem.value = '';
    const after = answersSoFar();
    waiting.value = true;
    const r = await sendOrder(modifyOrderParams(o, pr.value!, s.value ?? 0, t.value ?? 0));
    if (!r.ok || r.answered) {
      waiting.value = false;
      if (r.ok) editing.value = false;
      return;
    }
    const a = await nextAnswer({ orderId: String(o.order_id) }, after);
    if (!waiting.value) return;
    waiting.value = false;
    if (a.success) editing.value = false;
    else problem.value = a.text;
  };
  const input = (name: string, s: typeof sl) => (
    <input size={8} name={name} inputMode="decimal" value={s.value} onInput={(e) => (s.value = (e.target as HTMLInputElement).value)}
      onKeyDown={onEnter(apply)} />
  );
  const menu = (e: MouseEvent) => openRowMenu(e, 'order-menu', `${o.symbol} ${sideText(o.side)} ${orderTypeText(String(o.order_type))}`, [
    { name: 'modify', label: 'Modify', icon: 'edit', act: startEdit },
    { name: 'cancel', label: 'Cancel the order', icon: 'close', act: () => sendOrder(cancelParams(o)) },
  ]);
  return (
    <>
      <tr data-order={o.order_id} onContextMenu={menu}>
        <td>{o.order_id}</td><td>{o.symbol}</td><td class={sideText(o.side) === 'Buy' ? 'up' : 'down'}>{sideText(o.side)}</td>
        <td>{orderTypeText(String(o.order_type))}</td><td class="num">{formatVolume(o.quantity)}</td>
        <td class="num" data-field="price">{editing.value ? input('price', price) : formatPrice(at, d)}</td>
        <td class="num" data-field="sl">{editing.value ? input('sl', sl) : formatPrice(level(o.stop_loss), d)}</td>
        <td class="num" data-field="tp">{editing.value ? input('tp', tp) : formatPrice(level(o.take_profit), d)}</td>
        <td data-field="placed">{formatTime(o.timestamp)}</td>
        <td>{o.status ?? ''}</td>
        <td class="actions">
          {editing.value
            ? <><button name="apply" disabled={waiting.value} onClick={apply}>Apply</button>
              <button onClick={() => { editing.value = false; waiting.value = false; }}>Back</button></>
            : <button name="modify" onClick={startEdit}>Modify</button>}
          <button class="sell" name="cancel" onClick={() => sendOrder(cancelParams(o))}>Cancel</button>
        </td>
      </tr>
      {problem.value && <tr class="problem"><td colSpan={11} class="error" data-error="order">{problem.value}</td></tr>}
      {waiting.value && <tr class="problem"><td colSpan={11} class="muted" data-field="order-waiting">Waiting for the broker's answer…</td></tr>}
    </>
  );
}

export function Orders() {
  const list = [...orders.value.values()] as unknown as PendingOrder[];
  return (
    <>
      <table class="grid" data-view="orders">
        <thead><tr><th>Id</th><th>Symbol</th><th>Side</th><th>Type</th><th class="num">Volume</th><th class="num">Price</th>
          <th class="num">SL</th><th class="num">TP</th><th>Placed</th><th>Status</th><th /></tr></thead>
        <tbody>{list.map((o) => <OrderRow key={String(o.order_id)} o={o} />)}</tbody>
        {list.length === 0 && <caption class="muted">No pending orders</caption>}
      </table>
      <RowMenu view="order-menu" />
    </>
  );
}
