// The market store and the events that feed it: prices, the market's
// clock, the watchlist, symbol contract details and subscriptions.
import { batch } from '@preact/signals';
import { backend, errorText, run, type Backend } from '../../commands';
import type { SymbolConfig } from '../../generated/records';
import { providers } from '../connection/connectionForm';
import { on } from '../notices/listen';
import { addLog, toast } from '../notices/notify';
import { FrameBatcher, onTurn, paced, quotesEveryMs } from './frames';
import { MarketStore } from './market';

export const market = new MarketStore();

// Quote batches come at most one a frame (the back end holds them to the
// page's pace, sooner when other events go with them) and in bursts when
// the page was busy: they are gathered until the pace allows and applied on
// the quotes' turn of frames as one batch, the rows they change rendered
// once; the ticket writes its prices on the other turn.
const quoteFrames = new FrameBatcher<unknown>((items) => batch(() => market.applyBatches(items, (e) => {
  console.warn(`quotes: ${errorText(e)}`);
  addLog('interface', 'error', 'A batch of prices could not be read; the next one will update the market watch.');
})), paced(onTurn(0), quotesEveryMs));

export async function wireMarket(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'market_data_binary_batch', (p) => quoteFrames.push(p)),
    on(b, 'market_data_batch', (p) => market.applyTickers(p)),
    on(b, 'market_time_update', (p) => typeof p === 'number' && p > market.marketTime.value && (market.marketTime.value = p)),
    on(b, 'watchlist_updated', (p) => Array.isArray(p) && market.setWatchlist(p.map(String))),
    on(b, 'symbol_config_snapshot', (p) => applySymbolConfig(p)),
    on(b, 'subscription_status', (p) => applySubscriptionStatus(p)),
  ]);
}

export async function refreshWatchlist(): Promise<void> {
  const r = await run<unknown>('get_market_state', {}, true);
  if (r.ok) market.applyState(r.value);
}

export function applySymbolConfig(p: unknown): void {
  // Either {symbol: config} or a list of configs; each names its digits.
  const list = (p as { symbols?: unknown })?.symbols ?? p;
  const entries: [string, Record<string, unknown>][] = Array.isArray(list)
    ? list.map((c) => [String((c as Record<string, unknown>).symbol ?? ''), c as Record<string, unknown>])
    : Object.entries((p as Record<string, Record<string, unknown>>) ?? {});
  for (const [symbol, c] of entries) {
    const d = c?.digits ?? c?.decimals;
    if (symbol && typeof d === 'number') market.setDigits(symbol, d);
    const n = (k: string) => (typeof c?.[k] === 'number' && Number.isFinite(c[k]) ? (c[k] as number) : 0);
    if (symbol && (n('volume_min') || n('volume_max') || n('volume_step')))
      market.setVolumeSpec(symbol, { min: n('volume_min'), max: n('volume_max'), step: n('volume_step') });
  }
  market.offer(entries.map(([symbol]) => symbol).filter(Boolean));
  market.setConfigs(entries.filter(([symbol, c]) => symbol && c && typeof c === 'object')
    .map(([symbol, c]) => ({ ...c, symbol }) as unknown as SymbolConfig));
}

// A venue as the connection form names it, without the account kind (one
// link serves spot and futures); a broker link (the TCP server, the demo
// broker, MetaTrader 5) is "The broker".
function venueName(id: unknown): string {
  const p = providers.find((x) => x.id === id);
  return p && p.protocol !== 'tcp' ? p.label.replace(/ (spot|futures)$/, '') : 'The broker';
}

// A subscription the venue did not take: its symbols say so on their rows,
// and a notice names them.
export function applySubscriptionStatus(p: unknown): void {
  const st = (p ?? {}) as Record<string, unknown>;
  const status = typeof st.status === 'string' ? st.status : '';
  if (!status || status === 'subscribed') return;
  const named = Array.isArray(st.symbols) ? st.symbols : st.symbol !== undefined ? [st.symbol] : [];
  const symbols = named.filter((s): s is string => typeof s === 'string' && s !== '');
  const said = [st.message, st.reason, st.error].find((t): t is string => typeof t === 'string' && t.trim() !== '')?.trim() ?? '';
  const reason = said || status;
  market.refuse(symbols, reason);
  const venue = venueName(st.provider);
  const what = symbols.length ? symbols.join(', ') : 'the market watch\'s symbols';
  const text = `${venue} did not subscribe ${what}: ${reason}`;
  toast('error', text);
  addLog('market', 'error', text);
}
