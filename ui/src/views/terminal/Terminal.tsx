// The terminal: positions with close, partial close and SL/TP changes,
// pending orders with cancel and modify, history and the account.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { useSignal } from '@preact/signals';
import { accountInfo, history, market, orders, positions } from '../../stores/events';
import { link } from '../../stores/connection/link';
import { run } from '../../commands';
import { djb2, type Position } from '../../stores/market/decode';
import { formatMoney, formatPercent, formatPrice, formatTime, formatVolume } from '../../format';
import { cancelParams, checkPrice, checkQuantity, closeParams, modifyOrderParams, modifyParams, orderTypeText,
  sendOrder, sideText, type PendingOrder } from '../../stores/trading/orders';
import { filterHistory, totals, type Period } from '../../stores/account/history';
import { accountFigures } from '../../stores/account/account';
import { logLines, toast, type LogLine } from '../../stores/notices/notify';

const digitsOf = (symbol: string) => market.quote(symbol).value.digits;

// The price a position is valued at now: the bid for a buy, the ask for a sell.
export function livePrice(p: Position, q: { bid?: number; ask?: number }): number {
  const v = p.side === 'long' ? q.bid : q.ask;
  return v !== undefined && v > 0 ? v : p.currentPrice;
}

function PositionRow({ p }: { p: Position }) {
  const editing = useSignal(false);
  const part = useSignal('');
  const sl = useSignal('');
  const tp = useSignal('');
  const problem = useSignal('');
  void market.pnlVersion.value;
  const q = market.quote(p.symbol).value;
  const live = market.positionPnl.get(djb2(p.id));
  const pnl = live ? live.profit : p.unrealizedPnl;
  const d = q.digits;
  const spec = market.volumeSpec(p.symbol);
  const closePart = async () => {
    const c = checkQuantity(part.value, spec, p.symbol, 'Part to close');
    if (c.error) return (problem.value = c.error);
    if (c.value! >= p.volume) return (problem.value = `Part to close must be below the position's ${formatVolume(p.volume)}; use Close for all of it`);
    problem.value = '';
    if ((await sendOrder(closeParams(p, c.value))).ok) part.value = '';
  };
  const startEdit = () => {
    sl.value = p.stopLoss ? formatPrice(p.stopLoss, d) : '';
    tp.value = p.takeProfit ? formatPrice(p.takeProfit, d) : '';
    problem.value = '';
    editing.value = true;
  };
  const apply = async () => {
    const s = checkPrice(sl.value, 'Stop loss', false);
    const t = checkPrice(tp.value, 'Take profit', false);
    if (s.error || t.error) return (problem.value = s.error ?? t.error!);
    problem.value = '';
    // An emptied field removes the level (0 is how a level is left unset).
    const r = await sendOrder(modifyParams(p, s.value ?? 0, t.value ?? 0));
    if (r.ok) editing.value = false;
  };
  const input = (name: string, s: typeof sl) => (
    <input size={8} name={name} inputMode="decimal" value={s.value} onInput={(e) => (s.value = (e.target as HTMLInputElement).value)} />
  );
  return (
    <>
      <tr data-position={p.id}>
        <td>{p.id}</td><td>{p.symbol}</td><td class={p.side === 'long' ? 'up' : 'down'}>{p.side === 'long' ? 'Buy' : 'Sell'}</td>
        <td class="num" data-field="volume">{formatVolume(p.volume)}</td>
        <td class="num" data-field="entry">{formatPrice(p.entryPrice, d)}</td>
        <td class="num" data-field="price">{formatPrice(livePrice(p, q), d)}</td>
        <td class="num" data-field="sl">{editing.value ? input('sl', sl) : formatPrice(p.stopLoss, d)}</td>
        <td class="num" data-field="tp">{editing.value ? input('tp', tp) : formatPrice(p.takeProfit, d)}</td>
        <td class={`num ${pnl >= 0 ? 'up' : 'down'}`} data-field="profit">{formatMoney(pnl)}</td>
        <td data-field="opened">{formatTime(p.openedAt)}</td>
        <td class="actions">
          {editing.value
            ? <><button name="apply" onClick={apply}>Apply</button><button onClick={() => (editing.value = false)}>Cancel</button></>
            : <button name="sltp" title="Change stop loss and take profit" onClick={startEdit}>SL/TP</button>}
          <input size={5} name="part" placeholder="part" inputMode="decimal" value={part.value}
            onInput={(e) => { part.value = (e.target as HTMLInputElement).value; problem.value = ''; }} />
          <button name="close-part" disabled={part.value.trim() === ''} onClick={closePart}>Close part</button>
          <button class="sell" name="close" onClick={() => sendOrder(closeParams(p))}>Close</button>
        </td>
      </tr>
      {problem.value && <tr class="problem"><td colSpan={11} class="error" data-error="position">{problem.value}</td></tr>}
    </>
  );
}

export function Positions() {
  const list = positions.positions.value;
  return (
    <table class="grid" data-view="positions">
      <thead><tr><th>Id</th><th>Symbol</th><th>Side</th><th class="num">Volume</th><th class="num">Entry</th><th class="num">Price</th>
        <th class="num">SL</th><th class="num">TP</th><th class="num">Profit</th><th>Opened</th><th /></tr></thead>
      <tbody>{list.map((p) => <PositionRow key={p.id} p={p} />)}</tbody>
      {list.length === 0 && <caption class="muted">No open positions</caption>}
    </table>
  );
}

const level = (v: number | null | undefined) => (v === null || v === undefined || v === 0 ? undefined : v);

function OrderRow({ o }: { o: PendingOrder }) {
  const editing = useSignal(false);
  const price = useSignal('');
  const sl = useSignal('');
  const tp = useSignal('');
  const problem = useSignal('');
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
    if ((await sendOrder(modifyOrderParams(o, pr.value!, s.value ?? 0, t.value ?? 0))).ok) editing.value = false;
  };
  const input = (name: string, s: typeof sl) => (
    <input size={8} name={name} inputMode="decimal" value={s.value} onInput={(e) => (s.value = (e.target as HTMLInputElement).value)} />
  );
  return (
    <>
      <tr data-order={o.order_id}>
        <td>{o.order_id}</td><td>{o.symbol}</td><td class={sideText(o.side) === 'Buy' ? 'up' : 'down'}>{sideText(o.side)}</td>
        <td>{orderTypeText(String(o.order_type))}</td><td class="num">{formatVolume(o.quantity)}</td>
        <td class="num" data-field="price">{editing.value ? input('price', price) : formatPrice(at, d)}</td>
        <td class="num" data-field="sl">{editing.value ? input('sl', sl) : formatPrice(level(o.stop_loss), d)}</td>
        <td class="num" data-field="tp">{editing.value ? input('tp', tp) : formatPrice(level(o.take_profit), d)}</td>
        <td data-field="placed">{formatTime(o.timestamp)}</td>
        <td>{o.status ?? ''}</td>
        <td class="actions">
          {editing.value
            ? <><button name="apply" onClick={apply}>Apply</button><button onClick={() => (editing.value = false)}>Back</button></>
            : <button name="modify" onClick={startEdit}>Modify</button>}
          <button class="sell" name="cancel" onClick={() => sendOrder(cancelParams(o))}>Cancel</button>
        </td>
      </tr>
      {problem.value && <tr class="problem"><td colSpan={11} class="error" data-error="order">{problem.value}</td></tr>}
    </>
  );
}

export function Orders() {
  const list = [...orders.value.values()] as unknown as PendingOrder[];
  return (
    <table class="grid" data-view="orders">
      <thead><tr><th>Id</th><th>Symbol</th><th>Side</th><th>Type</th><th class="num">Volume</th><th class="num">Price</th>
        <th class="num">SL</th><th class="num">TP</th><th>Placed</th><th>Status</th><th /></tr></thead>
      <tbody>{list.map((o) => <OrderRow key={String(o.order_id)} o={o} />)}</tbody>
      {list.length === 0 && <caption class="muted">No pending orders</caption>}
    </table>
  );
}

const periods: [Period, string][] = [['today', 'Today'], ['week', 'Last 7 days'], ['month', 'Last 30 days'], ['all', 'All']];

export function History() {
  const period = useSignal<Period>('month');
  const symbol = useSignal('');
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
  const deals = filterHistory(allDeals, (r) => r.closed_at, period.value, symbol.value);
  const done = filterHistory(allOrders, (r) => r.completed_at, period.value, symbol.value);
  const sum = totals(deals);
  return (
    <div data-view="history">
      <div class="row pad">
        <label>Period <select name="period" value={period.value} onChange={(e) => (period.value = (e.target as HTMLSelectElement).value as Period)}>
          {periods.map(([v, label]) => <option value={v}>{label}</option>)}
        </select></label>
        <label>Symbol <select name="symbol" value={symbol.value} onChange={(e) => (symbol.value = (e.target as HTMLSelectElement).value)}>
          <option value="">All symbols</option>
          {symbols.map((s) => <option value={s}>{s}</option>)}
        </select></label>
        <button name="sync" disabled={link.status.value !== 'connected'} onClick={sync}>Sync last 30 days</button>
        <span class="muted" data-field="history-totals">
          {sum.deals} closed · volume {formatVolume(sum.volume)} · profit <span class={sum.profit >= 0 ? 'up' : 'down'}>{formatMoney(sum.profit)}</span>
        </span>
      </div>
      <table class="grid" data-view="history-deals">
        <thead><tr><th>Closed</th><th>Opened</th><th>Position</th><th>Symbol</th><th>Side</th><th class="num">Volume</th>
          <th class="num">Entry</th><th class="num">Exit</th><th class="num">Profit</th></tr></thead>
        <tbody>{deals.slice(0, 500).map((r) => {
          const d = digitsOf(r.symbol);
          return (
            <tr data-deal={r.deal_id}>
              <td data-field="closed">{formatTime(r.closed_at)}</td><td>{formatTime(r.opened_at)}</td><td>{r.position_id}</td>
              <td>{r.symbol}</td><td>{sideText(r.side)}</td><td class="num">{formatVolume(r.volume)}</td>
              <td class="num">{formatPrice(r.entry_price, d)}</td><td class="num">{formatPrice(r.exit_price, d)}</td>
              <td class={`num ${r.realized_pnl >= 0 ? 'up' : 'down'}`} data-field="profit">{formatMoney(r.realized_pnl)}</td>
            </tr>
          );
        })}</tbody>
      </table>
      {done.length > 0 && (
        <table class="grid" data-view="history-orders">
          <thead><tr><th>Completed</th><th>Order</th><th>Symbol</th><th>Type</th><th>Side</th><th class="num">Volume</th>
            <th class="num">Price</th><th>Status</th></tr></thead>
          <tbody>{done.slice(0, 500).map((o) => (
            <tr data-completed={o.order_id}>
              <td data-field="completed">{formatTime(o.completed_at)}</td><td>{o.order_id}</td><td>{o.symbol}</td>
              <td>{orderTypeText(o.order_type)}</td><td>{sideText(o.side)}</td><td class="num">{formatVolume(o.volume)}</td>
              <td class="num">{formatPrice(o.price ?? o.average_fill_price, digitsOf(o.symbol))}</td><td>{o.status}</td>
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

export function Account() {
  const a = accountFigures(market.account.value, accountInfo.value);
  const info = accountInfo.value as Record<string, unknown> | null;
  const rows: [string, string, string][] = [
    ['Balance', 'balance', formatMoney(a.balance)],
    ['Equity', 'equity', formatMoney(a.equity)],
    ['Margin', 'margin', formatMoney(a.margin)],
    ['Free margin', 'free-margin', formatMoney(a.freeMargin)],
    ['Margin level', 'margin-level', formatPercent(a.marginLevel)],
  ];
  return (
    <div class="pad" data-view="account">
      <table class="grid">
        <tbody>
          {rows.map(([label, key, value]) => <tr><td>{label}</td><td class="num" data-field={key}>{value}</td></tr>)}
          {info?.base_currency ? <tr><td>Currency</td><td class="num">{String(info.base_currency)}</td></tr> : null}
          {info?.max_leverage ? <tr><td>Leverage</td><td class="num">1:{String(info.max_leverage)}</td></tr> : null}
        </tbody>
      </table>
      {a.balance === undefined && <p class="muted">{link.status.value === 'connected' ? 'Waiting for the account\'s figures from the broker.' : 'Connect to see the account.'}</p>}
    </div>
  );
}

// One line under the terminal's tabs: the account at a glance.
export function AccountSummary() {
  const a = accountFigures(market.account.value, accountInfo.value);
  if (a.balance === undefined) return null;
  return (
    <span class="account-line muted" data-field="account-summary">
      Balance <b>{formatMoney(a.balance)}</b> · Equity <b>{formatMoney(a.equity)}</b> · Margin <b>{formatMoney(a.margin)}</b> ·
      Free margin <b>{formatMoney(a.freeMargin)}</b> · Margin level <b>{formatPercent(a.marginLevel)}</b>
    </span>
  );
}

// Follows the newest line while the trader is at the end; once they scroll
// up to read, it stays where they are until they scroll back down.
export function Log() {
  const box = useRef<HTMLDivElement>(null);
  const first = useRef<LogLine | undefined>(undefined);
  // Read from the lines shown before the new ones go in (a scroll event may
  // come only after them).
  const el = box.current;
  const atEnd = !el || el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  const all = logLines.value;
  // The newest lines; while the trader reads further up, the lines from the
  // first one shown then, so none moves away under their eyes.
  const from = atEnd ? -1 : all.indexOf(first.current!);
  const lines = from >= 0 ? all.slice(from) : all.slice(-300);
  first.current = lines[0];
  useLayoutEffect(() => {
    if (atEnd && box.current) box.current.scrollTop = box.current.scrollHeight;
  });
  return (
    <div class="log filling" data-view="log" ref={box}>
      {lines.map((l) => <div class={`log-${l.level}`}>{formatTime(l.time)} [{l.source}] {l.text}</div>)}
      {logLines.value.length === 0 && <p class="muted pad">Nothing logged yet.</p>}
    </div>
  );
}
