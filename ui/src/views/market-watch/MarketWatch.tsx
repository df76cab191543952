// Watchlist with live bid, ask, spread and the day's change. Only the rows in
// view are rendered, each re-rendering for its own symbol's quotes, so a list
// of a thousand symbols quoted every frame costs what the visible rows cost.
// A row's own menu (right-click) opens its chart, the ticket or removes it;
// a column's heading sorts by it.
import { signal, useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { market, refreshWatchlist } from '../../stores/events';
import { link } from '../../stores/connection/link';
import { run } from '../../commands';
import { formatPoints, formatPrice, formatTime } from '../../format';
import { visibleRows } from '../../stores/market/frames';
import { formatChange, nextSort, sortWatchlist, symbolToAdd, type WatchColumn, type WatchSort } from '../../stores/market/market';
import { observeSize } from '../common/sized';
import { selectedSymbol, workTab } from '../../stores/layout/selection';
import { closeOnEscape } from '../common/keys';

// Fixed by the stylesheet (.watch-rows tr).
const rowHeight = 24;

const sort = signal<WatchSort | null>(null);
// The row whose menu is open, and where.
const menu = signal<{ symbol: string; x: number; y: number } | null>(null);
const addError = signal('');

const openChart = (symbol: string) => { selectedSymbol.value = symbol; workTab.value = 'chart'; };
const trade = (symbol: string) => {
  selectedSymbol.value = symbol;
  (document.querySelector('.ticket input[name="quantity"]') as HTMLInputElement | null)?.focus();
};
async function remove(symbol: string): Promise<void> {
  const r = await run('remove_from_watchlist', { symbol });
  if (r.ok) market.setWatchlist(market.watchlist.value.filter((s) => s !== symbol));
}

function Row({ symbol }: { symbol: string }) {
  const q = market.quote(symbol).value;
  const spread = q.bid !== undefined && q.ask !== undefined ? q.ask - q.bid : undefined;
  const cls = q.direction > 0 ? 'up' : q.direction < 0 ? 'down' : '';
  const change = q.changePercent ?? 0;
  return (
    <tr data-symbol={symbol} class={selectedSymbol.value === symbol ? 'selected' : ''} onClick={() => openChart(symbol)}
      onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); menu.value = { symbol, x: e.clientX, y: e.clientY }; }}>
      <td data-field="symbol">{symbol}</td>
      <td class={`num ${cls}`} data-field="bid">{formatPrice(q.bid, q.digits)}</td>
      <td class={`num ${cls}`} data-field="ask">{formatPrice(q.ask, q.digits)}</td>
      <td class="num" data-field="spread" title={spread === undefined ? undefined : `Spread ${formatPrice(spread, q.digits)}`}>{formatPoints(spread, q.digits)}</td>
      <td class={`num ${change > 0 ? 'up' : change < 0 ? 'down' : ''}`} data-field="change">{formatChange(q.changePercent)}</td>
      <td class="ctl"><button class="icon" name="remove" title={`Remove ${symbol}`} onClick={(e) => { e.stopPropagation(); void remove(symbol); }}>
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
  // Kept inside the window near its edges.
  const left = Math.max(0, Math.min(m.x, window.innerWidth - 180));
  const top = Math.max(0, Math.min(m.y, window.innerHeight - 110));
  return (
    <div class="menu" role="menu" data-view="row-menu" ref={box} style={{ left: `${left}px`, top: `${top}px` }}>
      <div class="menu-title">{m.symbol}</div>
      <button role="menuitem" name="chart" onClick={act(openChart)}><i class="codicon codicon-graph-line" /> Open chart</button>
      <button role="menuitem" name="trade" onClick={act(trade)}><i class="codicon codicon-arrow-swap" /> Trade</button>
      <button role="menuitem" name="remove" onClick={act(remove)}><i class="codicon codicon-close" /> Remove from the list</button>
    </div>
  );
}

const columns: [WatchColumn, string][] = [['symbol', 'Symbol'], ['bid', 'Bid'], ['ask', 'Ask'], ['spread', 'Spread'], ['change', 'Change']];

function Heading({ column, label }: { column: WatchColumn; label: string }) {
  const s = sort.value;
  const on = s?.column === column;
  return (
    <th class={column === 'symbol' ? '' : 'num'} data-column={column} data-sort={on ? (s.descending ? 'descending' : 'ascending') : undefined}
      aria-sort={on ? (s.descending ? 'descending' : 'ascending') : 'none'} title={`Sort by ${label.toLowerCase()}`}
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
  return (
    <div class="watch-rows" ref={box} onScroll={(e) => (top.value = (e.currentTarget as HTMLElement).scrollTop)}>
      {list.length > 0 && (
        <table class="grid watch">
          <thead><tr>{columns.map(([c, label]) => <Heading column={c} label={label} />)}<th class="ctl" /></tr></thead>
          <tbody>
            {first > 0 && <tr class="spacer" style={{ height: `${first * rowHeight}px` }} />}
            {list.slice(first, last).map((sym) => <Row key={sym} symbol={sym} />)}
            {last < list.length && <tr class="spacer" style={{ height: `${(list.length - last) * rowHeight}px` }} />}
          </tbody>
        </table>
      )}
    </div>
  );
}

// Its own component: the market clock ticks with every batch, the list does not.
function MarketTime() {
  return <span class="muted" data-field="market-time">{formatTime(market.marketTime.value)}</span>;
}

export function MarketWatch() {
  const adding = useSignal('');
  const add = async (e: Event) => {
    e.preventDefault();
    const checked = symbolToAdd(adding.value, market.watchlist.value, market.catalogue.value);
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
    if (!market.watchlist.value.includes(symbol)) market.setWatchlist([...market.watchlist.value, symbol]);
    void refreshWatchlist();
  };
  const empty = market.watchlist.value.length === 0;
  return (
    <section class="panel market-watch" data-view="market-watch">
      <header>Market watch <MarketTime /></header>
      <form class="row" onSubmit={add}>
        <input name="symbol" placeholder="Add symbol" autocomplete="off" value={adding.value}
          aria-invalid={addError.value ? 'true' : undefined}
          onInput={(e) => { adding.value = (e.target as HTMLInputElement).value; addError.value = ''; }} />
        <button type="submit" title="Add to the market watch"><i class="codicon codicon-add" /></button>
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
    </section>
  );
}
