// Watchlist with live bid, ask, spread and change; one row re-renders per quote.
import { useSignal } from '@preact/signals';
import { market, refreshWatchlist, run } from '../app';
import { formatPrice, formatTime } from '../format';
import { selectedSymbol, workTab } from '../selection';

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
  return (
    <section class="panel market-watch" data-view="market-watch">
      <header>Market watch <span class="muted" data-field="market-time">{formatTime(market.marketTime.value)}</span></header>
      <form class="row" onSubmit={add}>
        <input name="symbol" placeholder="Add symbol" value={adding.value} onInput={(e) => (adding.value = (e.target as HTMLInputElement).value)} />
        <button type="submit" title="Add to watchlist"><i class="codicon codicon-add" /></button>
      </form>
      <table class="grid">
        <thead><tr><th>Symbol</th><th>Bid</th><th>Ask</th><th>Spread</th><th>Change</th><th /></tr></thead>
        <tbody>{market.watchlist.value.map((s) => <Row key={s} symbol={s} />)}</tbody>
      </table>
      {market.watchlist.value.length === 0 && <p class="muted pad">Connect to a provider, then add symbols.</p>}
    </section>
  );
}
