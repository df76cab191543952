// Market watch store: the watchlist and one signal per symbol, so a quote
// re-renders only its own row.
import { signal, type Signal } from '@preact/signals';
import { decodeMarketBatch, djb2, type AccountRecord, type PositionPnlRecord } from './decode';
import { guessDigits } from './format';
import type { VolumeSpec } from './orders';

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
    const batch = decodeMarketBatch(payload);
    for (const r of batch.quotes) {
      const symbol = this.byHash.get(r.hash);
      if (!symbol) continue;
      const q = this.quotes.get(symbol)!;
      const prev = q.value;
      const digits = prev.digitsKnown ? prev.digits : guessDigits(r.bid);
      const direction = prev.bid === undefined ? 0 : r.bid > prev.bid ? 1 : r.bid < prev.bid ? -1 : prev.direction;
      const change = prev.open ? r.bid - prev.open : prev.change;
      const changePercent = prev.open ? ((r.bid - prev.open) / prev.open) * 100 : prev.changePercent;
      q.value = { ...prev, bid: r.bid, ask: r.ask, time: r.time, digits, direction, change, changePercent };
      if (r.time > this.marketTime.value) this.marketTime.value = r.time;
    }
    if (batch.positions.length) {
      for (const p of batch.positions) this.positionPnl.set(p.hash, p);
      this.pnlVersion.value++;
    }
    if (batch.account) this.account.value = batch.account;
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
