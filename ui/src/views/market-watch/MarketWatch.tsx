// Watchlist with live bid, ask, spread and the day's change. Only the rows in
// view are rendered, each writing its own symbol's quotes into its cells, so a list
// of a thousand symbols quoted every frame costs what the visible rows cost.
// A row's own menu (right-click) opens its chart, the ticket, the symbol's
// contract details, moves or removes it; a column's heading sorts by it. Rows
// are dragged by their symbol (or moved with Alt+Up / Alt+Down) into the
// list's own order, which the back end keeps. Typing in "Add symbol"
// searches the broker's catalogue.
import { signal, useComputed, useSignal } from '@preact/signals';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { createPortal } from 'preact/compat';
import { market, refreshWatchlist } from '../../stores/market/feed';
import { link } from '../../stores/connection/link';
import { run } from '../../commands';
import { formatPoints, formatPrice, formatTime } from '../../format';
import { visibleRows } from '../../stores/market/frames';
import {
  formatChange, moveSymbol, nextSort, notStreamed, searchCatalogue, sortWatchlist, symbolToAdd, type WatchColumn, type WatchSort,
} from '../../stores/market/market';
import { contractGroups } from './contract';
import { observeSize } from '../common/sized';
import { selectedSymbol, workTab } from '../../stores/layout/selection';
import { closeOnEscape, moveInMenu } from '../common/keys';
import { Tip, tipEvents } from '../common/tip';

// Fixed by the stylesheet (.watch-rows tr).
const rowHeight = 24;

const sort = signal<WatchSort | null>(null);
// The row whose menu is open, and where.
const menu = signal<{ symbol: string; x: number; y: number } | null>(null);
const addError = signal('');
// The symbol whose contract details are open.
const specOf = signal('');
// A row being dragged, and the row it would land on.
const dragging = signal<{ symbol: string; over: string } | null>(null);

// The watchlist in a new order of the trader's, kept by the back end.
async function reorder(next: readonly string[]): Promise<void> {
  const before = market.watchlist.value;
  if (next === before) return;
  market.setWatchlist([...next]);
  const r = await run('set_watchlist_order', { symbols: [...next] });
  if (!r.ok) {
    market.setWatchlist(before);
    addError.value = `The new order was not kept: ${r.error}`;
  }
}
const move = (symbol: string, by: number) => {
  const list = market.watchlist.value;
  void reorder(moveSymbol(list, symbol, list.indexOf(symbol) + by));
};
const sortedHint = 'Sorted by a column: click its heading until the list\'s own order returns to move rows';

const openChart = (symbol: string) => { selectedSymbol.value = symbol; workTab.value = 'chart'; };
const trade = (symbol: string) => {
  selectedSymbol.value = symbol;
  (document.querySelector('.ticket input[name="quantity"]') as HTMLInputElement | null)?.focus();
};
async function remove(symbol: string): Promise<void> {
  const r = await run('remove_from_watchlist', { symbol });
  if (r.ok) market.setWatchlist(market.watchlist.value.filter((s) => s !== symbol));
}

// A drag starts once the pointer has moved this far with the button held;
// it follows the pointer over the whole page and ends where it is let go.
// Mouse events, not pointer events: a press while another button is held
// makes no pointerdown.
const dragStart = 4;
// A drag just ended: the click it makes is not a click on the row.
let justDragged = false;

function startDrag(symbol: string, y0: number): void {
  let moved = false;
  const onMove = (e: MouseEvent) => {
    if (!moved && Math.abs(e.clientY - y0) < dragStart) return;
    moved = true;
    const under = document.elementFromPoint(e.clientX, e.clientY)?.closest('.market-watch tr[data-symbol]');
    const over = under?.getAttribute('data-symbol') ?? dragging.value?.over ?? symbol;
    if (dragging.value?.over !== over) dragging.value = { symbol, over };
  };
  const end = (e: MouseEvent) => {
    if (e.type === 'mouseup' && e.button !== 0) return;
    window.removeEventListener('mousemove', onMove, true);
    window.removeEventListener('mouseup', end, true);
    window.removeEventListener('blur', cancel);
    const drop = dragging.value;
    dragging.value = null;
    if (!moved || !drop || e.type !== 'mouseup') return;
    justDragged = true;
    const list = market.watchlist.value;
    void reorder(moveSymbol(list, symbol, list.indexOf(drop.over)));
  };
  // Leaving the window with the button held drops nothing.
  const cancel = () => end(new MouseEvent('blur'));
  window.addEventListener('mousemove', onMove, true);
  window.addEventListener('mouseup', end, true);
  window.addEventListener('blur', cancel);
}

// A row renders again only when its shape changes (selected, dragged, a
// symbol not streamed); each quote writes the cells' texts and classes
// straight into the page, and only those whose formatted value changed.
// A row drawn around the view for a fast scroll (`live` false) keeps the
// prices it had and takes the newest ones once it comes into view.
function Row({ symbol, movable, live }: { symbol: string; movable: boolean; live: boolean }) {
  const feed = market.quote(symbol);
  const inView = useSignal(live);
  useLayoutEffect(() => { inView.value = live; }, [live]);
  const quote = useComputed(() => (inView.value ? feed.value : feed.peek()));
  const side = useComputed(() => { const d = quote.value.direction; return d > 0 ? 'num up' : d < 0 ? 'num down' : 'num'; });
  const bid = useComputed(() => formatPrice(quote.value.bid, quote.value.digits));
  const ask = useComputed(() => formatPrice(quote.value.ask, quote.value.digits));
  const spread = useComputed(() => {
    const q = quote.value;
    return q.bid !== undefined && q.ask !== undefined ? q.ask - q.bid : undefined;
  });
  const points = useComputed(() => formatPoints(spread.value, quote.value.digits));
  // The spread's hint is read when the pointer comes over its cell (see Tip):
  // written then, not with every quote.
  const spreadTip = () => {
    const q = quote.peek();
    return q.bid !== undefined && q.ask !== undefined ? `Spread ${formatPrice(q.ask - q.bid, q.digits)}` : '';
  };
  const change = useComputed(() => formatChange(quote.value.changePercent));
  const changeSide = useComputed(() => { const c = quote.value.changePercent ?? 0; return c > 0 ? 'num up' : c < 0 ? 'num down' : 'num'; });
  const streamed = useComputed(() => quote.value.bid !== undefined);
  const why = streamed.value ? '' : notStreamed(symbol, market.refused.value, market.catalogue.value);
  const d = dragging.value;
  const classes = [selectedSymbol.value === symbol ? 'selected' : '', why ? 'refused' : '',
    d?.symbol === symbol ? 'dragged' : '', d && d.over === symbol && d.symbol !== symbol ? 'drop-here' : ''].filter(Boolean).join(' ');
  return (
    <tr data-symbol={symbol} class={classes} tabIndex={0}
      onClick={() => { if (justDragged) justDragged = false; else openChart(symbol); }}
      onKeyDown={(e) => {
        if (e.key === 'Enter') openChart(symbol);
        else if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown') && movable) {
          e.preventDefault();
          move(symbol, e.key === 'ArrowUp' ? -1 : 1);
          // The moved row keeps the focus, for the next press.
          requestAnimationFrame(() => document.querySelector<HTMLElement>(`.market-watch tr[data-symbol="${CSS.escape(symbol)}"]`)?.focus());
        }
      }}
      onMouseDown={(e) => {
        justDragged = false;
        if (movable && e.button === 0 && !(e.target as HTMLElement).closest('button')) startDrag(symbol, e.clientY);
      }}
      onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); menu.value = { symbol, x: e.clientX, y: e.clientY }; }}>
      <td data-field="symbol" data-tip={movable ? `${symbol}: drag to move, or Alt+Up / Alt+Down` : symbol}>
        {why && <i class="codicon codicon-warning" />}{symbol}</td>
      {why ? <td class="note" colSpan={4} data-field="note" data-tip={why}>{why}</td> : <>
      <td class={side} data-field="bid">{bid}</td>
      <td class={side} data-field="ask">{ask}</td>
      <td class="num" data-field="spread" data-tip=""
        onMouseOver={(e) => e.currentTarget.setAttribute('data-tip', spreadTip())}>{points}</td>
      <td class={changeSide} data-field="change">{change}</td>
      </>}
      <td class="ctl"><button class="icon" name="remove" aria-label={`Remove ${symbol}`} data-tip={`Remove ${symbol}`} onClick={(e) => { e.stopPropagation(); void remove(symbol); }}>
        <i class="codicon codicon-close" /></button></td>
    </tr>
  );
}

function RowMenu() {
  const m = menu.value;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!m) return undefined;
    box.current?.querySelector('button')?.focus();
    const away = (e: Event) => { if (!box.current?.contains(e.target as Node)) menu.value = null; };
    window.addEventListener('pointerdown', away, true);
    const unescape = closeOnEscape(() => (menu.value = null));
    return () => { window.removeEventListener('pointerdown', away, true); unescape(); };
  }, [m]);
  if (!m) return null;
  const act = (f: (s: string) => unknown) => () => { menu.value = null; void f(m.symbol); };
  const list = market.watchlist.value;
  const at = list.indexOf(m.symbol);
  const sorted = sort.value !== null;
  // Kept inside the window near its edges.
  const left = Math.max(0, Math.min(m.x, window.innerWidth - 200));
  const top = Math.max(0, Math.min(m.y, window.innerHeight - 190));
  // In the page's body: the side panel keeps its layout to itself, so a window-placed menu lives outside it
  // (and shows its items' hints itself).
  return createPortal(
    <div class="menu" role="menu" data-view="row-menu" ref={box} style={{ left: `${left}px`, top: `${top}px` }} {...tipEvents}
      onKeyDown={(e) => { tipEvents.onKeyDown(); moveInMenu(e, box.current); }}>
      <div class="menu-title">{m.symbol}</div>
      <button role="menuitem" name="chart" onClick={act(openChart)}><i class="codicon codicon-graph-line" /> Open chart</button>
      <button role="menuitem" name="trade" onClick={act(trade)}><i class="codicon codicon-arrow-swap" /> Trade</button>
      <button role="menuitem" name="contract" onClick={act((s) => (specOf.value = s))}><i class="codicon codicon-info" /> Contract details</button>
      <button role="menuitem" name="up" disabled={sorted || at <= 0} data-tip={sorted ? sortedHint : undefined}
        onClick={act((s) => move(s, -1))}><i class="codicon codicon-arrow-up" /> Move up</button>
      <button role="menuitem" name="down" disabled={sorted || at < 0 || at >= list.length - 1} data-tip={sorted ? sortedHint : undefined}
        onClick={act((s) => move(s, 1))}><i class="codicon codicon-arrow-down" /> Move down</button>
      <button role="menuitem" name="remove" onClick={act(remove)}><i class="codicon codicon-close" /> Remove from the list</button>
    </div>,
    document.body,
  );
}

const columns: [WatchColumn, string][] = [['symbol', 'Symbol'], ['bid', 'Bid'], ['ask', 'Ask'], ['spread', 'Spread'], ['change', 'Change']];

function Heading({ column, label }: { column: WatchColumn; label: string }) {
  const s = sort.value;
  const on = s?.column === column;
  return (
    <th class={column === 'symbol' ? '' : 'num'} data-column={column} data-sort={on ? (s.descending ? 'descending' : 'ascending') : undefined}
      aria-sort={on ? (s.descending ? 'descending' : 'ascending') : 'none'} data-tip={`Sort by ${label.toLowerCase()}`}
      onClick={() => (sort.value = nextSort(sort.value, column))}>
      {label}{on && <i class={`codicon codicon-triangle-${s.descending ? 'down' : 'up'}`} />}
    </th>
  );
}

function Rows() {
  const box = useRef<HTMLDivElement>(null);
  const top = useSignal(0);
  const height = useSignal(600);
  // Sorted by a price column, the order follows the prices once a second
  // (not with every quote: the rows would jump under the pointer).
  const tick = useSignal(0);
  useEffect(() => {
    const el = box.current!;
    return observeSize(el, () => (height.value = el.clientHeight));
  }, []);
  const s = sort.value;
  useEffect(() => {
    if (!s || s.column === 'symbol') return undefined;
    const t = setInterval(() => tick.value++, 1000);
    return () => clearInterval(t);
  }, [s]);
  void tick.value;
  const list = sortWatchlist(market.watchlist.value, s, (sym) => market.quote(sym).peek());
  const { first, last } = visibleRows(top.value, height.value, list.length, rowHeight);
  // The rows at least partly in view: those around them are drawn but not quoted.
  const shown = visibleRows(top.value, height.value, list.length, rowHeight, 0);
  return (
    <div class="watch-rows" ref={box} onScroll={(e) => (top.value = (e.currentTarget as HTMLElement).scrollTop)}>
      {list.length > 0 && (
        <table class="grid watch">
          <thead><tr>{columns.map(([c, label]) => <Heading column={c} label={label} />)}<th class="ctl" /></tr></thead>
          <tbody>
            {first > 0 && <tr class="spacer" style={{ height: `${first * rowHeight}px` }} />}
            {list.slice(first, last).map((sym, i) => (
              <Row key={sym} symbol={sym} movable={!s} live={first + i >= shown.first && first + i < shown.last} />))}
            {last < list.length && <tr class="spacer" style={{ height: `${(list.length - last) * rowHeight}px` }} />}
          </tbody>
        </table>
      )}
    </div>
  );
}

// Its own component: the market clock ticks every second, the list does not.
function MarketTime() {
  return <span class="muted" data-field="market-time">{formatTime(market.marketSecond.value)}</span>;
}

// The broker's settings of one symbol, from the row's menu.
function ContractDetails() {
  const symbol = specOf.value;
  useEffect(() => {
    if (!symbol) return undefined;
    return closeOnEscape(() => (specOf.value = ''));
  }, [symbol]);
  if (!symbol) return null;
  const c = market.config(symbol);
  const close = () => (specOf.value = '');
  // Over the whole window, not inside the market watch's column.
  return createPortal(
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && close()}>
      <div class="modal symbol-spec" role="dialog" aria-label={`${symbol} contract details`} data-dialog="symbol-spec">
        <h3>{symbol}{c?.description ? ` · ${c.description}` : ''}</h3>
        {!c && <p class="muted" data-field="spec-missing">The broker has not sent the settings of {symbol}; they come with its symbol list once connected.</p>}
        {c && <div class="spec-groups">{contractGroups(c).map((g) => (
          <section data-group={g.title}>
            <h4>{g.title}</h4>
            <table class="grid spec">
              <tbody>{g.rows.map(([label, value]) => <tr><th>{label}</th><td data-spec={label}>{value}</td></tr>)}</tbody>
            </table>
          </section>
        ))}</div>}
        <div class="row"><button type="button" name="close" onClick={close}>Close</button></div>
      </div>
    </div>,
    document.body,
  );
}

// What the catalogue offers for the typed text, under the field.
function Suggestions({ typed, pick, active }: { typed: string; pick: (s: string) => void; active: number }) {
  const found = searchCatalogue(typed, market.catalogue.value, market.watchlist.value, (s) => market.config(s)?.description);
  if (!found.length) return null;
  return (
    <ul class="menu suggestions" role="listbox" data-view="symbol-search">
      {found.map((s, i) => (
        <li role="option" data-symbol={s} aria-selected={i === active ? 'true' : 'false'} class={i === active ? 'active' : ''}
          onPointerDown={(e) => { e.preventDefault(); pick(s); }}>
          <span class="name">{s}</span><span class="muted">{market.config(s)?.description ?? ''}</span>
        </li>
      ))}
    </ul>
  );
}

export function MarketWatch() {
  const adding = useSignal('');
  const searching = useSignal(false);
  const active = useSignal(-1);
  const addSymbol = async (typed: string) => {
    const checked = symbolToAdd(typed, market.watchlist.value, market.catalogue.value);
    if ('error' in checked) {
      addError.value = checked.error;
      return;
    }
    addError.value = '';
    const { symbol } = checked;
    const r = await run('add_to_watchlist', { symbol }, true);
    if (!r.ok) {
      addError.value = r.error;
      return;
    }
    adding.value = '';
    active.value = -1;
    if (!market.watchlist.value.includes(symbol)) market.setWatchlist([...market.watchlist.value, symbol]);
    void refreshWatchlist();
  };
  const found = () => searchCatalogue(adding.value, market.catalogue.value, market.watchlist.value, (s) => market.config(s)?.description);
  const add = (e: Event) => {
    e.preventDefault();
    const list = searching.value ? found() : [];
    void addSymbol(active.value >= 0 && active.value < list.length ? list[active.value] : adding.value);
  };
  const empty = market.watchlist.value.length === 0;
  return (
    <section class="panel market-watch" data-view="market-watch" {...tipEvents}>
      <header>Market watch <MarketTime /></header>
      <form class="row add-symbol" onSubmit={add}>
        <input name="symbol" placeholder="Add symbol" autocomplete="off" value={adding.value} role="combobox"
          aria-expanded={searching.value && adding.value.trim() ? 'true' : 'false'}
          aria-invalid={addError.value ? 'true' : undefined}
          onFocus={() => (searching.value = true)} onBlur={() => (searching.value = false)}
          onKeyDown={(e) => {
            const n = found().length;
            if (e.key === 'ArrowDown' && n) { e.preventDefault(); active.value = (active.value + 1) % n; }
            else if (e.key === 'ArrowUp' && n) { e.preventDefault(); active.value = active.value <= 0 ? n - 1 : active.value - 1; }
            else if (e.key === 'Escape' && searching.value && n) { e.stopPropagation(); searching.value = false; }
          }}
          onInput={(e) => { adding.value = (e.target as HTMLInputElement).value; addError.value = ''; active.value = -1; searching.value = true; }} />
        <button type="submit" aria-label="Add to the market watch" data-tip="Add to the market watch"><i class="codicon codicon-add" /></button>
        {searching.value && <Suggestions typed={adding.value} active={active.value} pick={(s) => void addSymbol(s)} />}
      </form>
      {addError.value && <p class="error pad-x" role="alert" data-field="add-error">{addError.value}</p>}
      {empty && (
        <p class="muted pad" data-field="watch-empty">
          {link.status.value === 'connected' ? 'Add a symbol above to watch its prices.'
            : 'Not connected yet: press Connect on the Connection tab to see live prices.'}
        </p>
      )}
      <Rows />
      <RowMenu />
      <ContractDetails />
      <Tip />
    </section>
  );
}
