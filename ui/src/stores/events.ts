// The page's stores and the back end's events that feed them.
import { batch, signal } from '@preact/signals';
import { backend, errorText, failureText, run, type Backend } from '../commands';
import { MarketStore } from './market/market';
import { PositionStore, vanishedText } from './trading/positions';
import { HistoryStore } from './account/history';
import { addLog, logNames, toast } from './notices/notify';
import { completeSignIn } from './connection/ctraderSignIn';
import { FrameBatcher } from './market/frames';
import { addStrategyLine, instances, setState } from './strategies/strategies';
import { link, linkState, setLinkState } from './connection/link';
import { applyFailure, applyProgressText, applyStatusText, ctraderErrorText } from './connection/status';
import type { SymbolConfig, TcpOrderResponse } from '../generated/records';

export const market = new MarketStore();
export const positions = new PositionStore();

// Clearings of every chart loader in the back end (another provider was
// connected). Counted from the page's start, so a chart opened later is
// not told of a clearing that came before it.
export const chartsCleared = signal(0);

export interface OrderRow { [key: string]: unknown }
export const orders = signal<Map<string, OrderRow>>(new Map());
export const history = new HistoryStore();
export const balances = signal<unknown>(null);
export const accountInfo = signal<Record<string, unknown> | null>(null);


// One handler failing (a malformed payload) must not stop the others.
function on(b: Backend, event: string, handle: (payload: unknown) => void): Promise<unknown> {
  return b.listen(event, (payload) => {
    try {
      handle(payload);
    } catch (e) {
      console.warn(`${event}: ${errorText(e)}`);
      addLog('interface', 'error', 'A message from the back end could not be read; the view may lag until the next update.');
    }
  });
}

function orderKey(o: OrderRow): string {
  return String(o.order_id ?? o.orderId ?? o.id ?? JSON.stringify(o));
}

// The venue's answer as it came, with what it refers to; a refusal without
// a text of its own says so rather than showing nothing.
export function orderResponseText(r: TcpOrderResponse): string {
  let text = r.message?.trim() ?? '';
  if (r.response_data) {
    try {
      const data = JSON.parse(r.response_data) as Record<string, unknown>;
      const detail = data?.error ?? data?.reason ?? data?.message;
      if (typeof detail === 'string' && detail.trim() && !text.includes(detail.trim())) text = text ? `${text}: ${detail.trim()}` : detail.trim();
    } catch {
      // Not JSON: the message alone.
    }
  }
  if (!text) text = r.success ? 'Order accepted' : 'The broker refused the order without giving a reason';
  const code = !r.success && r.error_code ? ` (code ${r.error_code})` : '';
  const ref = r.order_id ? ` (order ${r.order_id})` : r.position_id ? ` (position ${r.position_id})` : '';
  return `${text}${code}${ref}`;
}

// Quote batches come every 16 ms and in bursts when the page was busy: they
// are applied once a frame as one batch, the rows they change rendered once.
const quoteFrames = new FrameBatcher<unknown>((items) => batch(() => market.applyBatches(items, (e) => {
  console.warn(`quotes: ${errorText(e)}`);
  addLog('interface', 'error', 'A batch of prices could not be read; the next one will update the market watch.');
})));

export async function wireEvents(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'market_data_binary_batch', (p) => quoteFrames.push(p)),
    on(b, 'chart_caches_cleared', () => chartsCleared.value++),
    on(b, 'market_data_batch', (p) => market.applyTickers(p)),
    on(b, 'market_time_update', (p) => typeof p === 'number' && p > market.marketTime.value && (market.marketTime.value = p)),
    on(b, 'watchlist_updated', (p) => Array.isArray(p) && market.setWatchlist(p.map(String))),
    on(b, 'symbol_config_snapshot', (p) => applySymbolConfig(p)),
    on(b, 'subscription_status', (p) => applySubscriptionStatus(p)),
    on(b, 'positions_binary_batch', (p) => positions.apply(p)),
    on(b, 'positions_cleared', () => positions.clear()),
    on(b, 'positions_vanished', (p) => {
      const text = vanishedText(p);
      if (!text) return;
      toast('error', text);
      addLog('orders', 'error', text);
    }),
    on(b, 'orders_cleared', () => (orders.value = new Map())),
    on(b, 'orders_delta_batch', (p) => applyOrders(p)),
    // The same payload comes as all three events; the store keeps each record once.
    on(b, 'history_update', (p) => history.apply(p)),
    on(b, 'history_positions_update', (p) => history.apply(p)),
    on(b, 'history_orders_update', (p) => history.apply(p)),
    on(b, 'history_cleared', () => history.clearDeals()),
    on(b, 'history_orders_cleared', () => history.clearOrders()),
    on(b, 'balances_cleared', () => { accountInfo.value = null; balances.value = null; market.account.value = undefined; }),
    on(b, 'account_update', (p) => (accountInfo.value = (p as Record<string, unknown>) ?? null)),
    on(b, 'balance_update', (p) => (balances.value = p)),
    on(b, 'global_connection_status', (p) => setStatus(String(p))),
    on(b, 'connection_error', (p) => {
      const raw = typeof p === 'string' ? p : JSON.stringify(p);
      console.warn(`connection: ${raw}`);
      link.error.value = failureText(raw, 'connect_provider');
      setLinkState(applyFailure(linkState()));
      toast('error', link.error.value);
    }),
    // The cTrader session's own errors; the link itself may stay up.
    on(b, 'ctrader_error', (p) => {
      const text = ctraderErrorText(p);
      link.sessionError.value = text;
      addLog('connection', 'error', text);
      toast('error', text);
    }),
    // The venue's start-up steps ("Fetching symbol configuration...").
    on(b, 'connection_status', (p) => {
      if (typeof p === 'string') setLinkState(applyProgressText(linkState(), p));
    }),
    on(b, 'account_auth_success', (p) => (link.account.value = String(p))),
    on(b, 'ctrader_deep_link', (p) => void completeSignIn(p, b)),
    on(b, 'ping_update', (p) => typeof p === 'number' && (link.ping.value = p)),
    on(b, 'strategy_purged', (p) => typeof p === 'string' && (instances.value = setState(instances.value, p, 'stopped'))),
    on(b, 'tcp_order_response', (p) => {
      const r = p as TcpOrderResponse;
      const text = orderResponseText(r);
      toast(r.success ? 'ok' : 'error', text);
      addLog('orders', r.success ? 'info' : 'error', text);
    }),
    ...['strategy', 'indicator'].flatMap((kind) => [
      on(b, `${kind}-log`, (p) => {
        addLog(kind, logLevel(p), logText(p, namesOf(kind)));
        if (kind === 'strategy') addStrategyLine(p);
      }),
      on(b, `${kind}-alert`, (p) => { addLog(kind, 'alert', logText(p, namesOf(kind))); toast('info', logText(p, namesOf(kind))); }),
      on(b, `${kind}-notify`, (p) => { addLog(kind, 'info', logText(p, namesOf(kind))); toast('info', logText(p, namesOf(kind))); }),
      on(b, `${kind}-sound`, () => beep()),
    ]),
  ]);
}

// The names the Log calls instances by: a running strategy by its own name.
export function namesOf(kind: string): ReadonlyMap<string, string> {
  if (kind !== 'strategy' || instances.value.length === 0) return logNames;
  return new Map([...logNames, ...instances.value.map((i) => [i.id, i.name] as const)]);
}

// Script output arrives as {msg, lvl, instance_id} or as plain text. An
// instance with a name in `names` is called by it: in the line where the
// line quotes its id, else in front of the line. Without one, an engine id
// ("chart_1__MaCross_1") is called by the part the engine shows of it.
export function logText(p: unknown, names?: ReadonlyMap<string, string>): string {
  if (typeof p === 'string') return p;
  const o = p as Record<string, unknown> | null;
  const text = o?.msg ?? o?.message ?? o?.text;
  const id = o?.instance_id ? String(o.instance_id) : '';
  const said = text === undefined ? JSON.stringify(p) : String(text);
  const name = id ? names?.get(id) ?? engineName(id) : undefined;
  if (name) {
    const named = said.split(`'${id}'`).join(`'${name}'`);
    return named !== said ? named : `${name}: ${said}`;
  }
  return (id ? `${id}: ` : '') + said;
}

function engineName(id: string): string | undefined {
  const at = id.lastIndexOf('__');
  return at >= 0 && at + 2 < id.length ? id.slice(at + 2) : undefined;
}

function logLevel(p: unknown): string {
  const l = (p as { lvl?: string; level?: string } | null);
  return String(l?.lvl ?? l?.level ?? 'info').toLowerCase();
}

function beep(): void {
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.15);
  } catch {
    // No audio device: the log line is enough.
  }
}

function setStatus(s: string): void {
  const next = applyStatusText(linkState(), s, Date.now(), link.stopping);
  if (next.status === 'connected') {
    if (link.status.value !== 'connected') link.sessionError.value = '';
    link.error.value = '';
    void refreshWatchlist();
  }
  setLinkState(next);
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
  const venue = typeof st.provider === 'string' && st.provider ? st.provider : 'The broker';
  const what = symbols.length ? symbols.join(', ') : 'the market watch\'s symbols';
  const text = `${venue} did not subscribe ${what}: ${reason}`;
  toast('error', text);
  addLog('market', 'error', text);
}

function applyOrders(p: unknown): void {
  const d = p as { updates?: OrderRow[]; removals?: unknown[]; orders?: OrderRow[] } | OrderRow[];
  const next = new Map(orders.value);
  const updates = Array.isArray(d) ? d : [...(d.updates ?? []), ...(d.orders ?? [])];
  for (const o of updates) next.set(orderKey(o), o);
  if (!Array.isArray(d)) for (const id of d.removals ?? []) next.delete(String(id));
  orders.value = next;
}

