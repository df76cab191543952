// The terminal's positions: close, partial close and stop-loss and
// take-profit changes, each valued at the live price; a row's menu
// (right-click) holds the same; several close at once after a question.
import { computed, useComputed, useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { market } from '../../stores/market/feed';
import { onceAFrame, onTurn } from '../../stores/market/frames';
import { answersSoFar, nextAnswer, positions } from '../../stores/trading/feed';
import { djb2, type Position } from '../../stores/market/decode';
import { formatMoney, formatPrice, formatTime, formatVolume } from '../../format';
import { checkPrice, checkQuantity, closeParams, modifyParams, sendOrder } from '../../stores/trading/orders';
import { chosen, closeChoices, closeQuestion, halfOf, type CloseChoice } from './closeMany';
import { openRowMenu, RowMenu } from './RowMenu';
import { onEnter } from '../common/keys';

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
  // Levels sent and not yet answered by the venue: the fields stay open with
  // what was typed until it takes them or says why not.
  const waiting = useSignal(false);
  // The live price and profit are written straight into their cells, and
  // only when their text changes: a quote or a profit does not render the row.
  // They are written on the frames the quotes are not taken in on, as the
  // ticket's prices (see frameTurns): the market watch's rows and this row
  // drawn in one frame make the engine paint nearly the whole window again.
  const quote = market.quote(p.symbol);
  const d = useComputed(() => quote.value.digits).value;
  const live = useMemo(() => {
    const now = onceAFrame(computed(() => {
      void market.pnlVersion.value;
      const l = market.positionPnl.get(djb2(p.id));
      return { q: quote.value, pnl: l ? l.profit : p.unrealizedPnl };
    }), onTurn(1));
    const pnl = computed(() => now.value.value.pnl);
    return {
      price: computed(() => formatPrice(livePrice(p, now.value.value.q), now.value.value.q.digits)),
      profit: computed(() => formatMoney(pnl.value)),
      side: computed(() => `num ${pnl.value >= 0 ? 'up' : 'down'}`),
      dispose: now.dispose,
    };
  }, [p, quote]);
  useEffect(() => live.dispose, [live]);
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
    const after = answersSoFar();
    waiting.value = true;
    const r = await sendOrder(modifyParams(p, s.value ?? 0, t.value ?? 0));
    if (!r.ok || r.answered) {
      waiting.value = false;
      if (r.ok) editing.value = false;
      return;
    }
    const a = await nextAnswer({ positionId: p.id }, after);
    if (!waiting.value) return;
    waiting.value = false;
    if (a.success) editing.value = false;
    else problem.value = a.text;
  };
  // The position shows the levels sent: taken, whether or not the venue said so.
  useEffect(() => {
    const typed = (text: string) => checkPrice(text, '', false).value ?? 0;
    if (waiting.value && (p.stopLoss ?? 0) + (p.takeProfit ?? 0) > 0 && Math.abs((p.stopLoss ?? 0) - typed(sl.value)) < 1e-9
      && Math.abs((p.takeProfit ?? 0) - typed(tp.value)) < 1e-9) {
      waiting.value = false;
      editing.value = false;
    }
  }, [p.stopLoss, p.takeProfit, waiting.value]);
  const input = (name: string, s: typeof sl) => (
    <input size={8} name={name} inputMode="decimal" value={s.value} onInput={(e) => (s.value = (e.target as HTMLInputElement).value)}
      onKeyDown={onEnter(apply)} />
  );
  const half = halfOf(p.volume, spec, p.symbol);
  const menu = (e: MouseEvent) => openRowMenu(e, 'position-menu', `${p.symbol} ${p.side === 'long' ? 'Buy' : 'Sell'} ${formatVolume(p.volume)}`, [
    { name: 'close', label: 'Close', icon: 'close', act: () => sendOrder(closeParams(p)) },
    ...(half !== undefined ? [{ name: 'close-half', label: `Close half (${formatVolume(half)})`, icon: 'split-horizontal',
      act: () => sendOrder(closeParams(p, half)) }] : []),
    { name: 'sltp', label: 'Change stop loss and take profit', icon: 'edit', act: startEdit },
  ]);
  return (
    <>
      <tr data-position={p.id} onContextMenu={menu}>
        <td>{p.id}</td><td>{p.symbol}</td><td class={p.side === 'long' ? 'up' : 'down'}>{p.side === 'long' ? 'Buy' : 'Sell'}</td>
        <td class="num" data-field="volume">{formatVolume(p.volume)}</td>
        <td class="num" data-field="entry">{formatPrice(p.entryPrice, d)}</td>
        <td class="num" data-field="price">{live.price}</td>
        <td class="num" data-field="sl">{editing.value ? input('sl', sl) : formatPrice(p.stopLoss, d)}</td>
        <td class="num" data-field="tp">{editing.value ? input('tp', tp) : formatPrice(p.takeProfit, d)}</td>
        <td class={live.side} data-field="profit">{live.profit}</td>
        <td data-field="opened">{formatTime(p.openedAt)}</td>
        <td class="actions">
          {editing.value
            ? <><button name="apply" disabled={waiting.value} onClick={apply}>Apply</button>
              <button onClick={() => { editing.value = false; waiting.value = false; }}>Cancel</button></>
            : <button name="sltp" title="Change stop loss and take profit" onClick={startEdit}>SL/TP</button>}
          <input size={5} name="part" placeholder="part" inputMode="decimal" value={part.value}
            onInput={(e) => { part.value = (e.target as HTMLInputElement).value; problem.value = ''; }} />
          <button name="close-part" disabled={part.value.trim() === ''} onClick={closePart}>Close part</button>
          <button class="sell" name="close" onClick={() => sendOrder(closeParams(p))}>Close</button>
        </td>
      </tr>
      {problem.value && <tr class="problem"><td colSpan={11} class="error" data-error="position">{problem.value}</td></tr>}
      {waiting.value && <tr class="problem"><td colSpan={11} class="muted" data-field="position-waiting">Waiting for the broker's answer…</td></tr>}
    </>
  );
}

// Closes every position of the choice, once the trader has said yes.
function CloseMany({ list }: { list: Position[] }) {
  const choice = useSignal<CloseChoice>('all');
  const asking = useSignal(false);
  const busy = useSignal(false);
  const choices = closeChoices(list);
  if (!choices.some(([c]) => c === choice.value)) choice.value = 'all';
  const taken = chosen(list, choice.value);
  const closeThem = async () => {
    busy.value = true;
    for (const p of taken) await sendOrder(closeParams(p));
    busy.value = false;
    asking.value = false;
  };
  return (
    <div class="row pad close-many" data-view="close-many">
      <select name="close-choice" value={choice.value} disabled={busy.value}
        onChange={(e) => { choice.value = (e.target as HTMLSelectElement).value as CloseChoice; asking.value = false; }}>
        {choices.map(([v, label]) => <option value={v}>{label}</option>)}
      </select>
      {!asking.value && <button class="sell" name="close-many" disabled={taken.length === 0} onClick={() => (asking.value = true)}>Close…</button>}
      {asking.value && <>
        <span data-field="close-question">{closeQuestion(taken)}</span>
        <button class="sell" name="confirm-close" disabled={busy.value || taken.length === 0} onClick={closeThem}>Yes, close</button>
        <button name="keep" disabled={busy.value} onClick={() => (asking.value = false)}>Keep them</button>
      </>}
    </div>
  );
}

export function Positions() {
  const list = positions.positions.value;
  return (
    <>
      {list.length > 0 && <CloseMany list={list} />}
      <table class="grid" data-view="positions">
        <thead><tr><th>Id</th><th>Symbol</th><th>Side</th><th class="num">Volume</th><th class="num">Entry</th><th class="num">Price</th>
          <th class="num">SL</th><th class="num">TP</th><th class="num">Profit</th><th>Opened</th><th /></tr></thead>
        <tbody>{list.map((p) => <PositionRow key={p.id} p={p} />)}</tbody>
        {list.length === 0 && <caption class="muted">No open positions</caption>}
      </table>
      <RowMenu view="position-menu" />
    </>
  );
}
