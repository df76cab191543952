// Watchlist with live bid, ask, spread and change. Only the rows in view are
// rendered, each re-rendering for its own symbol's quotes, so a list of a
// thousand symbols quoted every frame costs what the visible rows cost.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { link, market, refreshWatchlist, run } from '../app';
import { formatPrice, formatTime } from '../format';
import { visibleRows } from '../frames';
import { observeSize } from '../sized';
import { selectedSymbol, workTab } from '../selection';

// Fixed by the stylesheet (.watch-rows tr).
const rowHeight = 24;

function Row({ symbol }: { symbol: string }) {
  const q = market.quote(symbol).value;
  const spread = q.bid !== undefined && q.ask !== undefined ? q.ask - q.bid : undefined;
  const cls = q.direction > 0 ? 'up' : q.direction < 0 ? 'down' : '';
  const remove = async (e: Event) => {
    e.stopPropagation();
    const r = await run('remove_from_watchlist', { symbol });
    if (r.ok) market.setWatchlist(market.watchlist.value.filter((s) => s !== symbol));
  };
  return (
    <tr data-symbol={symbol} class={selectedSymbol.value === symbol ? 'selected' : ''} onClick={() => { selectedSymbol.value = symbol; workTab.value = 'chart'; }}>
      <td>{symbol}</td>
      <td class={`num ${cls}`} data-field="bid">{formatPrice(q.bid, q.digits)}</td>
      <td class={`num ${cls}`} data-field="ask">{formatPrice(q.ask, q.digits)}</td>
      <td class="num">{formatPrice(spread, q.digits)}</td>
      <td class={`num ${(q.change ?? 0) >= 0 ? 'up' : 'down'}`}>{q.changePercent === undefined ? '—' : `${q.changePercent.toFixed(2)}%`}</td>
      <td><button class="icon" title={`Remove ${symbol}`} onClick={remove}><i class="codicon codicon-close" /></button></td>
    </tr>
  );
}

// Its own component: the market clock ticks with every batch, the list does not.
function MarketTime() {
  return <span class="muted" data-field="market-time">{formatTime(market.marketTime.value)}</span>;
}

function Rows() {
  const box = useRef<HTMLDivElement>(null);
  const top = useSignal(0);
  const height = useSignal(600);
  useEffect(() => {
    const el = box.current!;
    return observeSize(el, () => (height.value = el.clientHeight));
  }, []);
  const list = market.watchlist.value;
  const { first, last } = visibleRows(top.value, height.value, list.length, rowHeight);
  return (
    <div class="watch-rows" ref={box} onScroll={(e) => (top.value = (e.currentTarget as HTMLElement).scrollTop)}>
      <table class="grid">
        <thead><tr><th>Symbol</th><th>Bid</th><th>Ask</th><th>Spread</th><th>Change</th><th /></tr></thead>
        <tbody>
          {first > 0 && <tr class="spacer" style={{ height: `${first * rowHeight}px` }} />}
          {list.slice(first, last).map((s) => <Row key={s} symbol={s} />)}
          {last < list.length && <tr class="spacer" style={{ height: `${(list.length - last) * rowHeight}px` }} />}
        </tbody>
      </table>
    </div>
  );
}

export function MarketWatch() {
  const adding = useSignal('');
  const add = async (e: Event) => {
    e.preventDefault();
    const symbol = adding.value.trim().toUpperCase();
    if (!symbol) return;
    const r = await run('add_to_watchlist', { symbol });
    if (r.ok) {
      adding.value = '';
      if (!market.watchlist.value.includes(symbol)) market.setWatchlist([...market.watchlist.value, symbol]);
      void refreshWatchlist();
    }
  };
  const empty = market.watchlist.value.length === 0;
  return (
    <section class="panel market-watch" data-view="market-watch">
      <header>Market watch <MarketTime /></header>
      <form class="row" onSubmit={add}>
        <input name="symbol" placeholder="Add symbol" value={adding.value} onInput={(e) => (adding.value = (e.target as HTMLInputElement).value)} />
        <button type="submit" title="Add to watchlist"><i class="codicon codicon-add" /></button>
      </form>
      {empty && (
        <p class="muted pad" data-field="watch-empty">
          {link.status.value === 'connected' ? 'Add a symbol above to watch its prices.'
            : 'Not connected yet: press Connect on the Connection tab to see live prices.'}
        </p>
      )}
      <Rows />
    </section>
  );
}
