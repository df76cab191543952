// The terminal's history: the deals and orders of a period, with their totals.
import { useSignal } from '@preact/signals';
import { history } from '../../stores/account/feed';
import { market } from '../../stores/market/feed';
import { link } from '../../stores/connection/link';
import { run } from '../../commands';
import { formatMoney, formatPrice, formatTime, formatVolume } from '../../format';
import { orderTypeText, sideText } from '../../stores/trading/orders';
import { closeReasonText, filterHistory, fillPrice, inSession, orderStatusText, placedAt, totals, type Period } from '../../stores/account/history';
import { toast } from '../../stores/notices/notify';

const digitsOf = (symbol: string) => market.quote(symbol).value.digits;

const periods: [Period, string][] = [['today', 'Today'], ['week', 'Last 7 days'], ['month', 'Last 30 days'], ['all', 'All']];

// The choice of broker session, latest first: how far back, and its words.
function sessionChoices(starts: number[]): [string, string][] {
  const n = starts.length;
  const out: [string, string][] = [];
  for (let back = 0; back <= n; back++) {
    const i = n - back;
    const words = i === n ? `Since ${formatTime(starts[n - 1])} (current)`
      : i === 0 ? `Before ${formatTime(starts[0])}` : `${formatTime(starts[i - 1])} – ${formatTime(starts[i])}`;
    out.push([String(back), words]);
  }
  out.push(['all', 'All sessions']);
  return out;
}

export function History() {
  const period = useSignal<Period>('month');
  const symbol = useSignal('');
  // A restarted broker's sessions are shown one at a time, the latest first.
  const session = useSignal('0');
  const sync = () => {
    const to = Date.now();
    const account = Number(link.account.value);
    // Milliseconds since the epoch, as the history sync reads its bounds.
    return run('trigger_history_sync', { accountNumber: Number.isSafeInteger(account) && account >= 0 ? account : 0,
      fromTs: to - 30 * 86_400_000, toTs: to }, true).then((r) => !r.ok && toast('error', `History not synchronised: ${r.error}`));
  };
  const allDeals = history.deals.value;
  const allOrders = history.orders.value;
  const symbols = [...new Set([...allDeals.map((d) => d.symbol), ...allOrders.map((o) => o.symbol)])].sort();
  const sessions = history.sessions.value;
  const starts = sessions[link.account.value] ?? Object.values(sessions).find((s) => s.length > 0) ?? [];
  const back = session.value === 'all' ? 'all' : Math.min(Number(session.value), starts.length);
  const deals = inSession(filterHistory(allDeals, (r) => r.closed_at, period.value, symbol.value), (r) => r.closed_at, sessions, back);
  const done = inSession(filterHistory(allOrders, (r) => r.completed_at, period.value, symbol.value), placedAt, sessions, back);
  const sum = totals(deals);
  return (
    <div data-view="history">
      <div class="row history-filters">
        <label>Period <select name="period" value={period.value} onChange={(e) => (period.value = (e.target as HTMLSelectElement).value as Period)}>
          {periods.map(([v, label]) => <option value={v}>{label}</option>)}
        </select></label>
        <label>Symbol <select name="symbol" value={symbol.value} onChange={(e) => (symbol.value = (e.target as HTMLSelectElement).value)}>
          <option value="">All symbols</option>
          {symbols.map((s) => <option value={s}>{s}</option>)}
        </select></label>
        {starts.length > 0 && (
          <label>Broker session <select name="session" value={String(back)} onChange={(e) => (session.value = (e.target as HTMLSelectElement).value)}>
            {sessionChoices(starts).map(([v, label]) => <option value={v}>{label}</option>)}
          </select></label>
        )}
        <button name="sync" disabled={link.status.value !== 'connected'} onClick={sync}>Sync last 30 days</button>
        <span class="muted" data-field="history-totals">
          {sum.deals} closed · volume {formatVolume(sum.volume)} · profit <span class={sum.profit >= 0 ? 'up' : 'down'}>{formatMoney(sum.profit)}</span>
        </span>
      </div>
      <table class="grid" data-view="history-deals">
        <thead><tr><th>Closed</th><th>Opened</th><th>Position</th><th>Symbol</th><th>Side</th><th class="num">Volume</th>
          <th class="num">Entry</th><th class="num">Exit</th><th>Reason</th><th class="num">Profit</th></tr></thead>
        <tbody>{deals.slice(0, 500).map((r) => {
          const d = digitsOf(r.symbol);
          return (
            <tr data-deal={r.deal_id}>
              <td data-field="closed">{formatTime(r.closed_at)}</td><td>{formatTime(r.opened_at)}</td><td>{r.position_id}</td>
              <td>{r.symbol}</td><td>{sideText(r.side)}</td><td class="num">{formatVolume(r.volume)}</td>
              <td class="num">{formatPrice(r.entry_price, d)}</td><td class="num">{formatPrice(r.exit_price, d)}</td>
              <td data-field="reason">{closeReasonText(r.close_reason) || '—'}</td>
              <td class={`num ${r.realized_pnl >= 0 ? 'up' : 'down'}`} data-field="profit">{formatMoney(r.realized_pnl)}</td>
            </tr>
          );
        })}</tbody>
      </table>
      {done.length > 0 && (
        <table class="grid" data-view="history-orders">
          <thead><tr><th>Completed</th><th>Placed</th><th>Order</th><th>Symbol</th><th>Type</th><th>Side</th><th class="num">Volume</th>
            <th class="num">Price</th><th class="num">Filled at</th><th>Status</th><th>Note</th></tr></thead>
          <tbody>{done.slice(0, 500).map((o) => (
            <tr data-completed={o.order_id}>
              <td data-field="completed">{formatTime(o.completed_at)}</td><td data-field="placed">{formatTime(o.created_at)}</td>
              <td>{o.order_id}</td><td>{o.symbol}</td>
              <td>{orderTypeText(o.order_type)}</td><td>{sideText(o.side)}</td><td class="num">{formatVolume(o.volume)}</td>
              <td class="num" data-field="price">{formatPrice(o.price || undefined, digitsOf(o.symbol))}</td>
              <td class="num" data-field="fill">{formatPrice(fillPrice(o), digitsOf(o.symbol))}</td>
              <td data-field="status">{orderStatusText(o.status)}</td><td class="note" data-field="note">{o.comment}</td>
            </tr>
          ))}</tbody>
        </table>
      )}
      {allDeals.length === 0 && allOrders.length === 0 && (
        <p class="muted pad">{link.status.value === 'connected' ? 'No closed positions or completed orders in this account yet.' : 'Connect to see the account\'s history.'}</p>
      )}
      {allDeals.length + allOrders.length > 0 && deals.length + done.length === 0 && <p class="muted pad">Nothing in this period for this symbol.</p>}
    </div>
  );
}
