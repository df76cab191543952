// Market watch store: the watchlist and one signal per symbol, so a quote
// re-renders only its own row.
import { signal, type Signal } from '@preact/signals';
import { decodeMarketBatch, djb2, type AccountRecord, type PositionPnlRecord, type QuoteRecord } from './decode';
import { guessDigits } from '../../format';
import type { VolumeSpec } from '../trading/orders';
import type { SymbolConfig } from '../../generated/records';

export interface Quote {
  bid?: number;
  ask?: number;
  time?: number;
  open?: number;
  change?: number;
  changePercent?: number;
  digits: number;
  digitsKnown: boolean;
  direction: 0 | 1 | -1;
}

export class MarketStore {
  readonly watchlist = signal<string[]>([]);
  // The symbols the connected venue offers (its catalogue); empty until it is known.
  readonly catalogue = signal<ReadonlySet<string>>(new Set());
  readonly marketTime = signal<number>(0);
  readonly account = signal<AccountRecord | undefined>(undefined);
  readonly lastError = signal<string>('');
  private quotes = new Map<string, Signal<Quote>>();
  private byHash = new Map<number, string>();
  // Position profits from the quote batches, by position id hash.
  readonly positionPnl = new Map<number, PositionPnlRecord>();
  readonly pnlVersion = signal(0);

  quote(symbol: string): Signal<Quote> {
    let q = this.quotes.get(symbol);
    if (!q) {
      q = signal<Quote>({ digits: 5, digitsKnown: false, direction: 0 });
      this.quotes.set(symbol, q);
      this.byHash.set(djb2(symbol), symbol);
    }
    return q;
  }

  setWatchlist(symbols: string[]): void {
    for (const s of symbols) this.quote(s);
    this.watchlist.value = symbols;
  }

  offer(symbols: string[]): void {
    if (!symbols.length) return;
    const next = new Set(this.catalogue.value);
    for (const s of symbols) next.add(s);
    if (next.size !== this.catalogue.value.size) this.catalogue.value = next;
  }

  // The broker's settings of each symbol (its symbol_config_snapshot).
  private configs = new Map<string, SymbolConfig>();
  readonly configVersion = signal(0);

  setConfigs(list: SymbolConfig[]): void {
    if (!list.length) return;
    for (const c of list) this.configs.set(c.symbol, c);
    this.configVersion.value++;
  }

  config(symbol: string): SymbolConfig | undefined {
    void this.configVersion.value;
    return this.configs.get(symbol);
  }

  // Symbols the broker would not stream, with its words; a symbol is taken
  // off once a price of it arrives.
  readonly refused = signal<ReadonlyMap<string, string>>(new Map());

  refuse(symbols: string[], reason: string): void {
    const next = new Map(this.refused.value);
    for (const s of symbols) next.set(s, reason);
    this.refused.value = next;
  }

  private specs = new Map<string, VolumeSpec>();
  // Bumped when a symbol's volume limits arrive, so fields checked against them re-check.
  readonly specVersion = signal(0);

  setVolumeSpec(symbol: string, spec: VolumeSpec): void {
    this.specs.set(symbol, spec);
    this.specVersion.value++;
  }

  volumeSpec(symbol: string): VolumeSpec | undefined {
    void this.specVersion.value;
    return this.specs.get(symbol);
  }

  setDigits(symbol: string, digits: number): void {
    const q = this.quote(symbol);
    q.value = { ...q.value, digits, digitsKnown: true };
  }

  applyBinary(payload: unknown): void {
    this.applyBatches([payload], (e) => { throw e; });
  }

  // The quote batches that came since the last frame, as one: each symbol,
  // position and the account take their newest record, and each symbol's
  // signal is set once. A batch that cannot be read goes to `failed` and
  // the others still count.
  applyBatches(payloads: unknown[], failed: (e: unknown) => void): void {
    const quotes = new Map<number, QuoteRecord>();
    const profits = new Map<number, PositionPnlRecord>();
    let account: AccountRecord | undefined;
    for (const payload of payloads) {
      let batch;
      try {
        batch = decodeMarketBatch(payload);
      } catch (e) {
        failed(e);
        continue;
      }
      for (const r of batch.quotes) quotes.set(r.hash, r);
      for (const p of batch.positions) profits.set(p.hash, p);
      if (batch.account) account = batch.account;
    }
    let newest = this.marketTime.value;
    let priced: string[] | undefined;
    for (const r of quotes.values()) {
      const symbol = this.byHash.get(r.hash);
      if (!symbol) continue;
      if (this.refused.value.has(symbol)) (priced ??= []).push(symbol);
      const q = this.quotes.get(symbol)!;
      const prev = q.value;
      const digits = prev.digitsKnown ? prev.digits : guessDigits(r.bid);
      const direction = prev.bid === undefined ? 0 : r.bid > prev.bid ? 1 : r.bid < prev.bid ? -1 : prev.direction;
      const change = prev.open ? r.bid - prev.open : prev.change;
      const changePercent = prev.open ? ((r.bid - prev.open) / prev.open) * 100 : prev.changePercent;
      q.value = { ...prev, bid: r.bid, ask: r.ask, time: r.time, digits, direction, change, changePercent };
      if (r.time > newest) newest = r.time;
    }
    this.marketTime.value = newest;
    if (priced) {
      const next = new Map(this.refused.value);
      for (const s of priced) next.delete(s);
      this.refused.value = next;
    }
    if (profits.size) {
      for (const [hash, p] of profits) this.positionPnl.set(hash, p);
      this.pnlVersion.value++;
    }
    if (account) this.account.value = account;
  }

  // `get_market_state`: the watchlist and the last known price of each symbol.
  applyState(state: unknown): void {
    const st = state as { watchlist?: unknown; lastPrices?: Record<string, Record<string, unknown>> } | null;
    if (!st) return;
    if (Array.isArray(st.watchlist)) this.setWatchlist(st.watchlist.map(String));
    for (const [symbol, p] of Object.entries(st.lastPrices ?? {})) {
      const q = this.quote(symbol);
      const n = (k: string) => (typeof p[k] === 'number' && Number.isFinite(p[k]) ? (p[k] as number) : undefined);
      const digits = n('digits');
      const known = q.value.digitsKnown || digits !== undefined && digits > 0;
      q.value = { ...q.value, bid: n('bid') || q.value.bid, ask: n('ask') || q.value.ask, open: n('open') || q.value.open,
        change: n('change') ?? q.value.change, changePercent: n('changePercent') ?? q.value.changePercent,
        time: n('timestamp') || q.value.time, digits: q.value.digitsKnown ? q.value.digits : digits || q.value.digits, digitsKnown: known };
    }
  }

  // `market_data_batch`: ticker rows once a second (open, change, volume).
  applyTickers(payload: unknown): void {
    const rows = (payload as { tickers?: unknown[] })?.tickers;
    if (!Array.isArray(rows)) return;
    for (const raw of rows) {
      const t = raw as Record<string, unknown>;
      if (typeof t.symbol !== 'string') continue;
      const q = this.quote(t.symbol);
      const num = (k: string) => (typeof t[k] === 'number' ? (t[k] as number) : undefined);
      const bid = num('bid_price') || q.value.bid;
      const ask = num('ask_price') || q.value.ask;
      q.value = { ...q.value, bid, ask, open: num('open_price') || q.value.open, change: num('price_change') ?? q.value.change,
        changePercent: num('price_change_percent') ?? q.value.changePercent,
        digits: q.value.digitsKnown ? q.value.digits : guessDigits(bid ?? 0) };
    }
  }
}

// The market watch's columns a trader can sort by.
export type WatchColumn = 'symbol' | 'bid' | 'ask' | 'spread' | 'change';
export interface WatchSort { column: WatchColumn; descending: boolean }

function sortValue(q: Quote, column: WatchColumn): number | undefined {
  switch (column) {
    case 'bid': return q.bid;
    case 'ask': return q.ask;
    case 'spread': return q.bid !== undefined && q.ask !== undefined ? q.ask - q.bid : undefined;
    case 'change': return q.changePercent;
    default: return undefined;
  }
}

// The watchlist in the order of a column; symbols with no value yet go last
// whichever way, and equal values keep the watchlist's own order.
export function sortWatchlist(symbols: readonly string[], sort: WatchSort | null, quoteOf: (s: string) => Quote): string[] {
  if (!sort) return [...symbols];
  const sign = sort.descending ? -1 : 1;
  const keyed = symbols.map((s, i) => ({ s, i, v: sort.column === 'symbol' ? undefined : sortValue(quoteOf(s), sort.column) }));
  keyed.sort((a, b) => {
    if (sort.column === 'symbol') return sign * a.s.localeCompare(b.s) || a.i - b.i;
    const av = a.v !== undefined && Number.isFinite(a.v) ? a.v : undefined;
    const bv = b.v !== undefined && Number.isFinite(b.v) ? b.v : undefined;
    if (av === undefined || bv === undefined) return av === bv ? a.i - b.i : av === undefined ? 1 : -1;
    return sign * (av - bv) || a.i - b.i;
  });
  return keyed.map((k) => k.s);
}

// A click on a column's heading: ascending, then descending, then the watchlist's own order.
export function nextSort(current: WatchSort | null, column: WatchColumn): WatchSort | null {
  if (!current || current.column !== column) return { column, descending: column === 'change' };
  if (current.descending === (column === 'change')) return { column, descending: !current.descending };
  return null;
}

// What the trader typed into "Add symbol", checked against the list and the
// venue's catalogue (when it is known): the symbol to add, or why not.
export function symbolToAdd(typed: string, watchlist: readonly string[], catalogue: ReadonlySet<string>):
  { symbol: string } | { error: string } {
  const symbol = typed.trim().toUpperCase();
  if (!symbol) return { error: 'Type the symbol to add, for example EURUSD.' };
  if (!/^[A-Z0-9._\-/#]{1,32}$/.test(symbol)) return { error: `"${typed.trim()}" is not a symbol name.` };
  if (watchlist.includes(symbol)) return { error: `${symbol} is already in the market watch.` };
  if (catalogue.size > 0 && !catalogue.has(symbol)) {
    const near = [...catalogue].filter((c) => c.startsWith(symbol.slice(0, 3))).slice(0, 5);
    const hint = near.length ? ` Similar ones it offers: ${near.join(', ')}.` : ' Check the name as the broker writes it.';
    return { error: `${symbol} is not offered by this broker.${hint}` };
  }
  return { symbol };
}

// The day's change as a trader reads it: signed, two decimals, a percent sign.
export function formatChange(percent: number | undefined): string {
  if (percent === undefined || !Number.isFinite(percent)) return '—';
  const t = Math.abs(percent).toFixed(2);
  return `${percent > 0 && t !== '0.00' ? '+' : percent < 0 && t !== '0.00' ? '−' : ''}${t}%`;
}

// Why a row gets no prices, in the trader's words: the broker refused it, or
// it is not in the broker's catalogue (once that is known); empty otherwise.
export function notStreamed(symbol: string, refused: ReadonlyMap<string, string>, catalogue: ReadonlySet<string>): string {
  const reason = refused.get(symbol);
  if (reason !== undefined) return reason ? `The broker refused ${symbol}: ${reason}` : `The broker refused ${symbol}`;
  if (catalogue.size > 0 && !catalogue.has(symbol)) return `${symbol} is not offered by this broker: no prices will come`;
  return '';
}

// The list with `symbol` moved to position `to` (kept within the list);
// the same list when it is not there or does not move.
export function moveSymbol(list: readonly string[], symbol: string, to: number): readonly string[] {
  const from = list.indexOf(symbol);
  const at = Math.max(0, Math.min(list.length - 1, Math.trunc(to)));
  if (from < 0 || at === from) return list;
  const next = list.filter((s) => s !== symbol);
  next.splice(at, 0, symbol);
  return next;
}

// The catalogue's symbols that match what is typed, best first: names that
// begin with it, then names that hold it, then descriptions that hold it,
// each group in name order; symbols already watched are left out.
export function searchCatalogue(typed: string, catalogue: Iterable<string>, watchlist: readonly string[],
  describe: (symbol: string) => string | undefined = () => undefined, limit = 8): string[] {
  const q = typed.trim().toUpperCase();
  if (!q) return [];
  const watched = new Set(watchlist);
  const groups: string[][] = [[], [], []];
  for (const s of catalogue) {
    if (watched.has(s)) continue;
    const name = s.toUpperCase();
    if (name.startsWith(q)) groups[0].push(s);
    else if (name.includes(q)) groups[1].push(s);
    else if ((describe(s) ?? '').toUpperCase().includes(q)) groups[2].push(s);
  }
  return groups.flatMap((g) => g.sort((a, b) => a.localeCompare(b))).slice(0, limit);
}
