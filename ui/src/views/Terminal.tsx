// The terminal: positions with close, partial close and SL/TP changes,
// pending orders, history and the account.
import { useSignal } from '@preact/signals';
import { accountInfo, balances, history, link, market, orders, positions, run } from '../app';
import { djb2, type Position } from '../decode';
import { formatMoney, formatPrice, formatTime } from '../format';
import { closeParams, idArg, modifyParams } from '../orders';
import { logLines } from '../notify';

const digitsOf = (symbol: string) => market.quote(symbol).value.digits;

function PositionRow({ p }: { p: Position }) {
  const editing = useSignal(false);
  const part = useSignal('');
  const sl = useSignal(p.stopLoss?.toString() ?? '');
  const tp = useSignal(p.takeProfit?.toString() ?? '');
  void market.pnlVersion.value;
  const live = market.positionPnl.get(djb2(p.id));
  const pnl = live ? live.profit : p.unrealizedPnl;
  const d = digitsOf(p.symbol);
  const close = (partial?: number) => run('order', { params: closeParams(p, partial) });
  const modify = async () => {
    const r = await run('order', { params: modifyParams(p, sl.value ? Number(sl.value) : undefined, tp.value ? Number(tp.value) : undefined) });
    if (r.ok) editing.value = false;
  };
  return (
    <tr data-position={p.id}>
      <td>{p.id}</td><td>{p.symbol}</td><td class={p.side === 'long' ? 'up' : 'down'}>{p.side}</td>
      <td class="num">{p.volume}</td><td class="num">{formatPrice(p.entryPrice, d)}</td><td class="num">{formatPrice(p.currentPrice, d)}</td>
      <td class="num">{editing.value ? <input size={8} name="sl" value={sl.value} onInput={(e) => (sl.value = (e.target as HTMLInputElement).value)} /> : formatPrice(p.stopLoss, d)}</td>
      <td class="num">{editing.value ? <input size={8} name="tp" value={tp.value} onInput={(e) => (tp.value = (e.target as HTMLInputElement).value)} /> : formatPrice(p.takeProfit, d)}</td>
      <td class={`num ${pnl >= 0 ? 'up' : 'down'}`}>{formatMoney(pnl)}</td>
      <td>{formatTime(p.openedAt)}</td>
      <td class="actions">
        {editing.value
          ? <><button onClick={modify}>Apply</button><button onClick={() => (editing.value = false)}>Cancel</button></>
          : <button title="Change stop loss and take profit" onClick={() => (editing.value = true)}>SL/TP</button>}
        <input size={5} name="part" placeholder="part" value={part.value} onInput={(e) => (part.value = (e.target as HTMLInputElement).value)} />
        <button disabled={!(Number(part.value) > 0)} onClick={() => close(Number(part.value))}>Close part</button>
        <button class="sell" name="close" onClick={() => close()}>Close</button>
      </td>
    </tr>
  );
}

export function Positions() {
  const list = positions.positions.value;
  return (
    <table class="grid" data-view="positions">
      <thead><tr><th>Id</th><th>Symbol</th><th>Side</th><th>Volume</th><th>Entry</th><th>Price</th><th>SL</th><th>TP</th><th>Profit</th><th>Opened</th><th /></tr></thead>
      <tbody>{list.map((p) => <PositionRow key={p.id} p={p} />)}</tbody>
      {list.length === 0 && <caption class="muted">No open positions</caption>}
    </table>
  );
}

const cell = (o: Record<string, unknown>, ...keys: string[]) => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null) return o[k];
  return undefined;
};

export function Orders() {
  const list = [...orders.value.values()];
  const cancel = (o: Record<string, unknown>) => run('order', { params: { symbol: String(o.symbol ?? ''), side: String(o.side ?? 'buy').toLowerCase(),
    order: 'cancel', quantity: Number(cell(o, 'volume', 'quantity') ?? 0), order_id: idArg(String(cell(o, 'order_id', 'id'))) } });
  return (
    <table class="grid" data-view="orders">
      <thead><tr><th>Id</th><th>Symbol</th><th>Side</th><th>Type</th><th>Volume</th><th>Price</th><th>Status</th><th /></tr></thead>
      <tbody>{list.map((o) => {
        const symbol = String(o.symbol ?? '');
        return (
          <tr>
            <td>{String(cell(o, 'order_id', 'id') ?? '')}</td><td>{symbol}</td><td>{String(o.side ?? '')}</td>
            <td>{String(cell(o, 'order_type', 'type', 'kind') ?? '')}</td><td class="num">{String(cell(o, 'volume', 'quantity') ?? '')}</td>
            <td class="num">{formatPrice(cell(o, 'price', 'stop_price') as number | undefined, digitsOf(symbol))}</td>
            <td>{String(o.status ?? '')}</td>
            <td><button onClick={() => cancel(o)}>Cancel</button></td>
          </tr>
        );
      })}</tbody>
      {list.length === 0 && <caption class="muted">No pending orders</caption>}
    </table>
  );
}

export function History() {
  const sync = () => {
    const to = Date.now();
    const account = Number(link.account.value);
    return run('trigger_history_sync', { accountNumber: Number.isFinite(account) ? account : 0, fromTs: to - 30 * 86_400_000, toTs: to });
  };
  const rows = history.value;
  const keys = rows.length ? Object.keys(rows[0]).slice(0, 10) : [];
  return (
    <div data-view="history">
      <div class="row"><button name="sync" disabled={link.status.value !== 'connected'} onClick={sync}>Sync last 30 days</button></div>
      <table class="grid">
        <thead><tr>{keys.map((k) => <th>{k}</th>)}</tr></thead>
        <tbody>{rows.slice(0, 500).map((r) => <tr>{keys.map((k) => <td>{typeof r[k] === 'object' ? JSON.stringify(r[k]) : String(r[k] ?? '')}</td>)}</tr>)}</tbody>
      </table>
      {rows.length === 0 && <p class="muted pad">No history received yet.</p>}
    </div>
  );
}

export function Account() {
  const a = market.account.value;
  const info = accountInfo.value;
  return (
    <div class="pad" data-view="account">
      <table class="grid">
        <tbody>
          <tr><td>Balance</td><td class="num">{formatMoney(a?.balance ?? (info?.balance as number | undefined))}</td></tr>
          <tr><td>Equity</td><td class="num">{formatMoney(a?.equity ?? (info?.equity as number | undefined))}</td></tr>
          <tr><td>Free margin</td><td class="num">{formatMoney(a?.freeMargin)}</td></tr>
          <tr><td>Margin used</td><td class="num">{formatMoney(a?.marginUsed)}</td></tr>
        </tbody>
      </table>
      {balances.value !== null && <pre class="muted">{JSON.stringify(balances.value, null, 1)}</pre>}
    </div>
  );
}

export function Log() {
  return (
    <div class="log" data-view="log">
      {logLines.value.slice(-300).map((l) => <div class={`log-${l.level}`}>{formatTime(l.time)} [{l.source}] {l.text}</div>)}
      {logLines.value.length === 0 && <p class="muted pad">Nothing logged yet.</p>}
    </div>
  );
}
