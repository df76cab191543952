// Market watch store: the watchlist and one signal per symbol, so a quote
// re-renders only its own row.
import { computed, signal, type ReadonlySignal, type Signal } from '@preact/signals';
import { djb2, visitMarketBatch, type AccountRecord, type MarketRecordVisitor, type PositionPnlRecord } from './decode';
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

// A symbol's prices as the store holds them. `latest` is the store's own,
// changed in place by each quote; the signal gets a copy of it, at once
// while something on screen reads the signal (a row in view, the ticket, a
// position), otherwise when it is next asked for: quotes of rows out of view
// cost no write and no allocation.
interface Entry {
  readonly symbol: string;
  readonly signal: Signal<Quote>;
  latest: Quote;
  watched: boolean;
  stale: boolean;
  // The newest record of the batch being applied, and that batch's number.
  batch: number;
  bid: number;
  ask: number;
  time: number;
}

export class MarketStore {
  readonly watchlist = signal<string[]>([]);
  // The symbols the connected venue offers (its catalogue); empty until it is known.
  readonly catalogue = signal<ReadonlySet<string>>(new Set());
  readonly marketTime = signal<number>(0);
  // The market's clock to the second, as it is shown: what reads it runs
  // again once a second, not with every quote batch.
  readonly marketSecond = computed(() => Math.floor(this.marketTime.value / 1000) * 1000);
  readonly account = signal<AccountRecord | undefined>(undefined);
  readonly lastError = signal<string>('');
  private entries = new Map<string, Entry>();
  private byHash = new Map<number, Entry>();
  private batches = 0;
  private touched: Entry[] = [];
  // Position profits from the quote batches, by position id hash.
  readonly positionPnl = new Map<number, PositionPnlRecord>();
  readonly pnlVersion = signal(0);

  private entry(symbol: string): Entry {
    let e = this.entries.get(symbol);
    if (!e) {
      const latest: Quote = { digits: 5, digitsKnown: false, direction: 0 };
      const made: Entry = {
        signal: signal<Quote>({ ...latest }, {
          watched: () => {
            made.watched = true;
            // A reader that kept the signal from before: it gets the newest prices.
            if (made.stale) queueMicrotask(() => { if (made.stale) this.publish(made); });
          },
          unwatched: () => { made.watched = false; },
        }),
        symbol, latest, watched: false, stale: false, batch: 0, bid: 0, ask: 0, time: 0,
      };
      e = made;
      this.entries.set(symbol, e);
      this.byHash.set(djb2(symbol), e);
    }
    return e;
  }

  private publish(e: Entry): void {
    e.stale = false;
    e.signal.value = { ...e.latest };
  }

  // After a change of `latest`: shown at once where it is read, else on the next ask.
  private changed(e: Entry): void {
    if (e.watched) this.publish(e);
    else e.stale = true;
  }

  quote(symbol: string): Signal<Quote> {
    const e = this.entry(symbol);
    if (e.stale) this.publish(e);
    return e.signal;
  }

  setWatchlist(symbols: string[]): void {
    for (const s of symbols) this.entry(s);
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

  // A symbol's digits alone: what reads them runs again when they change,
  // not with every quote of the symbol.
  private digitSignals = new Map<string, ReadonlySignal<number>>();
  digitsOf(symbol: string): ReadonlySignal<number> {
    let d = this.digitSignals.get(symbol);
    if (!d) this.digitSignals.set(symbol, (d = computed(() => this.entry(symbol).signal.value.digits)));
    return d;
  }

  setDigits(symbol: string, digits: number): void {
    const e = this.entry(symbol);
    e.latest.digits = digits;
    e.latest.digitsKnown = true;
    this.changed(e);
  }

  applyBinary(payload: unknown): void {
    this.applyBatches([payload], (e) => { throw e; });
  }

  // The quote batches that came since the last frame, as one: each symbol,
  // position and the account take their newest record, and each symbol's
  // prices change once. A batch that cannot be read goes to `failed` and
  // the others still count. Quotes are read straight from the bytes into
  // their symbols' entries: no object is made for a quote.
  applyBatches(payloads: unknown[], failed: (e: unknown) => void): void {
    const number = ++this.batches;
    const touched = this.touched;
    touched.length = 0;
    let profits: Map<number, PositionPnlRecord> | undefined;
    let account: AccountRecord | undefined;
    const visit: MarketRecordVisitor = {
      quote: (hash, bid, ask, time) => {
        const e = this.byHash.get(hash);
        if (!e) return;
        e.bid = bid;
        e.ask = ask;
        e.time = time;
        if (e.batch !== number) {
          e.batch = number;
          touched.push(e);
        }
      },
      profit: (hash, profit, percent) => { (profits ??= new Map()).set(hash, { hash, profit, percent }); },
      account: (record) => { account = record; },
    };
    for (const payload of payloads) {
      try {
        visitMarketBatch(payload, visit);
      } catch (e) {
        failed(e);
      }
    }
    let newest = this.marketTime.value;
    let priced: string[] | undefined;
    const refused = this.refused.value;
    for (const e of touched) {
      const q = e.latest;
      const bid = e.bid;
      if (refused.size && refused.has(e.symbol)) (priced ??= []).push(e.symbol);
      if (!q.digitsKnown) q.digits = guessDigits(bid);
      q.direction = q.bid === undefined ? 0 : bid > q.bid ? 1 : bid < q.bid ? -1 : q.direction;
      if (q.open) {
        q.change = bid - q.open;
        q.changePercent = ((bid - q.open) / q.open) * 100;
      }
      q.bid = bid;
      q.ask = e.ask;
      q.time = e.time;
      this.changed(e);
      if (e.time > newest) newest = e.time;
    }
    touched.length = 0;
    this.marketTime.value = newest;
    if (priced) {
      const next = new Map(this.refused.value);
      for (const s of priced) next.delete(s);
      this.refused.value = next;
    }
    if (profits) {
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
      const e = this.entry(symbol);
      const q = e.latest;
      const n = (k: string) => (typeof p[k] === 'number' && Number.isFinite(p[k]) ? (p[k] as number) : undefined);
      const digits = n('digits');
      const known = q.digitsKnown || digits !== undefined && digits > 0;
      e.latest = { ...q, bid: n('bid') || q.bid, ask: n('ask') || q.ask, open: n('open') || q.open,
        change: n('change') ?? q.change, changePercent: n('changePercent') ?? q.changePercent,
        time: n('timestamp') || q.time, digits: q.digitsKnown ? q.digits : digits || q.digits, digitsKnown: known };
      this.changed(e);
    }
  }

  // `market_data_batch`: ticker rows once a second (open, change, volume).
  applyTickers(payload: unknown): void {
    const rows = (payload as { tickers?: unknown[] })?.tickers;
    if (!Array.isArray(rows)) return;
    // The batch's time (the market's clock): its rows came within the second before it.
    const at = (payload as { timestamp?: unknown }).timestamp;
    const since = typeof at === 'number' && Number.isFinite(at) ? at - 1000 : -Infinity;
    for (const raw of rows) {
      const t = raw as Record<string, unknown>;
      if (typeof t.symbol !== 'string') continue;
      const e = this.entry(t.symbol);
      const q = e.latest;
      const num = (k: string) => (typeof t[k] === 'number' ? (t[k] as number) : undefined);
      // A row is up to a second old when it comes: a symbol the quotes
      // priced within that second keeps their bid and ask (and its change
      // follows them from the row's open); the row's prices stand where no
      // quote came yet, or none since the second before the batch.
      const live = e.batch > 0 && e.time >= since;
      const quoted = (v: number | undefined): v is number => live && v !== undefined && v > 0;
      const bid = quoted(q.bid) ? q.bid : num('bid_price') || q.bid;
      const ask = quoted(q.ask) ? q.ask : num('ask_price') || q.ask;
      const open = num('open_price') || q.open;
      const fromOpen = quoted(q.bid) && open !== undefined && open !== 0 && bid !== undefined;
      e.latest = { ...q, bid, ask, open,
        change: fromOpen ? bid - open : num('price_change') ?? q.change,
        changePercent: fromOpen ? ((bid - open) / open) * 100 : num('price_change_percent') ?? q.changePercent,
        digits: q.digitsKnown ? q.digits : guessDigits(bid ?? 0) };
      this.changed(e);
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
