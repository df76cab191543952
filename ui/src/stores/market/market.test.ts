import { describe, expect, it } from 'vitest';
import { batch, computed, effect } from '@preact/signals';
import { djb2 } from './decode';
import {
  formatChange, MarketStore, moveSymbol, nextSort, notStreamed, searchCatalogue, sortWatchlist, symbolToAdd, type Quote, type WatchColumn, type WatchSort,
} from './market';
import { FrameBatcher, visibleRows } from './frames';

const f64 = (v: number) => [...new Uint8Array(new Float64Array([v]).buffer)];
const u32 = (v: number) => [...new Uint8Array(new Uint32Array([v]).buffer)];
const u64 = (v: number) => [...new Uint8Array(new BigUint64Array([BigInt(v)]).buffer)];
const quote = (s: string, bid: number, ask: number, t: number) => [16, ...u32(djb2(s)), ...f64(bid), ...f64(ask), ...u64(t)];

describe('MarketStore', () => {
  it('routes quotes to the watched symbol and tracks direction and market time', () => {
    const m = new MarketStore();
    m.setWatchlist(['EURUSD', 'abc']);
    m.setDigits('EURUSD', 5);
    m.applyBinary([...quote('EURUSD', 1.1, 1.2, 5000), ...quote('NOTWATCHED', 9, 9, 9000)]);
    m.applyBinary(quote('EURUSD', 1.0, 1.1, 4000));
    const q = m.quote('EURUSD').value;
    expect(q).toMatchObject({ bid: 1.0, ask: 1.1, direction: -1, digits: 5 });
    // An older quote time never moves the market clock back; unknown symbols are ignored.
    expect(m.marketTime.value).toBe(5000);
    expect(m.quote('abc').value.bid).toBeUndefined();
  });

  it('tells a reader of the clock to the second once a second, not with each batch', () => {
    const m = new MarketStore();
    m.setWatchlist(['EURUSD']);
    const seen: number[] = [];
    const stop = effect(() => void seen.push(m.marketSecond.value));
    for (const t of [5000, 5016, 5999, 6000, 6500, 8001]) m.applyBinary(quote('EURUSD', 1.1, 1.2, t));
    stop();
    expect(seen).toEqual([0, 5000, 6000, 8000]);
  });

  it('tells a reader of a symbol\'s digits of a change of them, not of each quote', () => {
    const m = new MarketStore();
    m.setWatchlist(['EURUSD']);
    m.setDigits('EURUSD', 5);
    const seen: number[] = [];
    const stop = effect(() => void seen.push(m.digitsOf('EURUSD').value));
    const prices = [1.1, 1.10002, 1.10005, 1.09998];
    prices.forEach((p, i) => m.applyBinary(quote('EURUSD', p, p + 0.0002, 1000 + i)));
    expect(seen).toEqual([5]);
    m.setDigits('EURUSD', 3);
    expect(seen).toEqual([5, 3]);
    stop();
  });

  it('applies the batches of one frame as one: each symbol once, at its newest quote', () => {
    const m = new MarketStore();
    m.setWatchlist(['EURUSD', 'USDJPY']);
    m.setDigits('EURUSD', 5);
    m.applyBinary(quote('EURUSD', 1.2, 1.3, 1000));
    let writes = 0;
    const stop = effect(() => { void m.quote('EURUSD').value; writes++; });
    writes = 0;
    const failures: unknown[] = [];
    const p1 = (h: string) => [32, ...u32(djb2(h))];
    batch(() => m.applyBatches([
      [...quote('EURUSD', 1.1, 1.2, 2000), ...quote('USDJPY', 150.1, 150.2, 2000), ...p1('p1'), ...f64(5), ...f64(1)],
      [99, 1, 2],
      [...quote('EURUSD', 1.15, 1.25, 3000), ...p1('p1'), ...f64(7), ...f64(2), 48, ...f64(1), ...f64(2), ...f64(3), ...f64(4)],
    ], (e) => failures.push(e)));
    stop();
    expect(writes).toBe(1);
    // The direction is the newest bid against the one shown before the frame.
    expect(m.quote('EURUSD').value).toMatchObject({ bid: 1.15, ask: 1.25, time: 3000, direction: -1 });
    expect(m.quote('USDJPY').value).toMatchObject({ bid: 150.1, time: 2000 });
    expect(m.positionPnl.get(djb2('p1'))).toMatchObject({ profit: 7, percent: 2 });
    expect(m.account.value).toEqual({ balance: 1, equity: 2, freeMargin: 3, marginUsed: 4 });
    expect(m.marketTime.value).toBe(3000);
    expect(failures).toHaveLength(1);
  });

  it('keeps the account and position profits of a batch', () => {
    const m = new MarketStore();
    m.applyBinary([32, ...u32(djb2('p1')), ...f64(15), ...f64(30), 48, ...f64(1), ...f64(2), ...f64(3), ...f64(4)]);
    expect(m.positionPnl.get(djb2('p1'))).toEqual({ hash: djb2('p1'), profit: 15, percent: 30 });
    expect(m.account.value).toEqual({ balance: 1, equity: 2, freeMargin: 3, marginUsed: 4 });
  });

  it('takes change and open from ticker rows and computes later changes from the open', () => {
    const m = new MarketStore();
    m.setWatchlist(['BTCUSDT']);
    m.applyTickers({ tickers: [{ symbol: 'BTCUSDT', bid_price: 100, ask_price: 101, open_price: 80, price_change: 20, price_change_percent: 25 }] });
    expect(m.quote('BTCUSDT').value).toMatchObject({ bid: 100, change: 20, changePercent: 25, digits: 3 });
    m.applyBinary(quote('BTCUSDT', 120, 121, 1));
    expect(m.quote('BTCUSDT').value).toMatchObject({ change: 40, changePercent: 50, direction: 1 });
  });

  it('keeps the quotes\' prices when a later ticker row carries older ones', () => {
    const m = new MarketStore();
    m.setWatchlist(['EURUSD']);
    m.setDigits('EURUSD', 5);
    m.applyBinary(quote('EURUSD', 1.085, 1.08509, 2000));
    // The row was taken a moment before that quote; its open is new.
    m.applyTickers({ tickers: [{ symbol: 'EURUSD', bid_price: 1.08499, ask_price: 1.08507, open_price: 1.08, price_change: 0.00499, price_change_percent: 0.462 }] });
    const q = m.quote('EURUSD').value;
    expect(q).toMatchObject({ bid: 1.085, ask: 1.08509, open: 1.08, time: 2000 });
    expect(q.change).toBeCloseTo(1.085 - 1.08, 10);
    expect(q.changePercent).toBeCloseTo(((1.085 - 1.08) / 1.08) * 100, 10);
    // A batch of rows within a second of the quote, by the market's clock: the quote stands.
    m.applyTickers({ timestamp: 2900, tickers: [{ symbol: 'EURUSD', bid_price: 1.08498, ask_price: 1.08506, open_price: 1.08 }] });
    expect(m.quote('EURUSD').value).toMatchObject({ bid: 1.085, ask: 1.08509 });
    // No quote for longer than that (the quotes stopped, another venue): the row's prices.
    m.applyTickers({ timestamp: 3100, tickers: [{ symbol: 'EURUSD', bid_price: 1.08497, ask_price: 1.08505, open_price: 1.08, price_change: 0.00497 }] });
    expect(m.quote('EURUSD').value).toMatchObject({ bid: 1.08497, ask: 1.08505, change: 0.00497 });
  });

  it('restores the watchlist and last prices of the market state, digits included', () => {
    const m = new MarketStore();
    m.applyState({ watchlist: ['EURUSD', 'XAUUSD'], maxHistory: 50, lastUpdated: 0, lastPrices: {
      EURUSD: { bid: 1.1, ask: 1.1002, open: 0, high: 0, low: 0, change: 0, changePercent: 0, digits: 5, timestamp: 7 },
      XAUUSD: { bid: 2000.5, ask: null, digits: 0, timestamp: 0 } } });
    expect(m.watchlist.value).toEqual(['EURUSD', 'XAUUSD']);
    expect(m.quote('EURUSD').value).toMatchObject({ bid: 1.1, ask: 1.1002, digits: 5, digitsKnown: true, time: 7 });
    // No digits given: the symbol's digits stay to be learned.
    expect(m.quote('XAUUSD').value).toMatchObject({ bid: 2000.5, ask: undefined, digitsKnown: false });
  });
});

describe('script output', () => {
  const names = new Map([['ind-a-1', 'Moving Average (5)']]);
  it.each([
    ['plain text', 'hello', 'hello'],
    ['a log record of an engine id by the part the engine shows', { msg: 'Strategy started', lvl: 'info', instance_id: 'chart_1__x' }, 'x: Strategy started'],
    ['an unknown shape', { a: 1 }, '{"a":1}'],
    ['a named instance by its name where the line quotes its id',
      { msg: "Indicator 'ind-a-1' Initialized on EURUSD 1m", instance_id: 'ind-a-1' }, "Indicator 'Moving Average (5)' Initialized on EURUSD 1m"],
    ['a named instance\'s own line with its name in front', { msg: 'crossed up', instance_id: 'ind-a-1' }, 'Moving Average (5): crossed up'],
    ['another instance whose id begins like a named one as it is',
      { msg: "Indicator 'ind-a-10' Removed.", instance_id: 'ind-a-10' }, "ind-a-10: Indicator 'ind-a-10' Removed."],
  ])('shows %s', async (_n, payload, text) => {
    const { logText } = await import('../notices/scripts');
    expect(logText(payload, names)).toBe(text);
  });
  it('calls a running strategy by its name, not its instance id', async () => {
    const { logText } = await import('../notices/scripts');
    const { strategyNames } = await import('../strategies/feed');
    const { instances } = await import('../strategies/strategies');
    instances.value = [{ id: 'chart_1__MaCross_1', name: 'MaCross', path: 'MaCross.tbc', tbcPath: '/w/MaCross.tbc', symbol: 'EURUSD',
      timeframe: '1m', parameters: {}, state: 'running', startedAt: 0 }];
    const line = { msg: 'crossed up at 1.1', lvl: 'info', instance_id: 'chart_1__MaCross_1' };
    expect(logText(line, strategyNames())).toBe('MaCross: crossed up at 1.1');
    expect(logText({ ...line, instance_id: 'ind-a-1' }, strategyNames())).toBe('Moving Average (5): crossed up at 1.1'.replace('Moving Average (5)', 'ind-a-1'));
    instances.value = [];
  });
});

describe('the market watch', () => {
  const quotes: Record<string, Partial<Quote>> = {
    EURUSD: { bid: 1.1, ask: 1.10012, changePercent: 0.12 },
    USDJPY: { bid: 157.2, ask: 157.215, changePercent: -0.4 },
    XAUUSD: { bid: 2345.5, ask: 2345.85, changePercent: 1.5 },
    GBPUSD: {},
    BTCUSD: { bid: 43000, ask: 43010, changePercent: 0.12 },
  };
  const list = ['EURUSD', 'USDJPY', 'XAUUSD', 'GBPUSD', 'BTCUSD'];
  const quoteOf = (s: string) => ({ digits: 5, digitsKnown: true, direction: 0, ...quotes[s] }) as Quote;

  it.each([
    [null, ['EURUSD', 'USDJPY', 'XAUUSD', 'GBPUSD', 'BTCUSD']],
    [{ column: 'symbol', descending: false }, ['BTCUSD', 'EURUSD', 'GBPUSD', 'USDJPY', 'XAUUSD']],
    [{ column: 'symbol', descending: true }, ['XAUUSD', 'USDJPY', 'GBPUSD', 'EURUSD', 'BTCUSD']],
    // No quote yet: last whichever way.
    [{ column: 'bid', descending: false }, ['EURUSD', 'USDJPY', 'XAUUSD', 'BTCUSD', 'GBPUSD']],
    [{ column: 'bid', descending: true }, ['BTCUSD', 'XAUUSD', 'USDJPY', 'EURUSD', 'GBPUSD']],
    [{ column: 'spread', descending: false }, ['EURUSD', 'USDJPY', 'XAUUSD', 'BTCUSD', 'GBPUSD']],
    // Equal changes keep the list's own order.
    [{ column: 'change', descending: true }, ['XAUUSD', 'EURUSD', 'BTCUSD', 'USDJPY', 'GBPUSD']],
  ] as [WatchSort | null, string[]][])('sorted by %j', (sort, want) => {
    expect(sortWatchlist(list, sort, quoteOf)).toEqual(want);
  });

  it('turns a heading through ascending, descending and the own order (the change column biggest first)', () => {
    const seen: (WatchSort | null)[] = [];
    let s: WatchSort | null = null;
    for (const c of ['bid', 'bid', 'bid', 'change', 'change', 'change', 'symbol', 'ask'] as WatchColumn[]) seen.push((s = nextSort(s, c)));
    expect(seen).toEqual([
      { column: 'bid', descending: false }, { column: 'bid', descending: true }, null,
      { column: 'change', descending: true }, { column: 'change', descending: false }, null,
      { column: 'symbol', descending: false }, { column: 'ask', descending: false }]);
  });

  const offered = new Set(['EURUSD', 'EURGBP', 'EURCHF', 'USDJPY', 'XAUUSD']);
  it.each([
    ['eurgbp', [], offered, { symbol: 'EURGBP' }],
    ['  usdjpy ', [], offered, { symbol: 'USDJPY' }],
    // The catalogue not known yet (not connected): the venue decides later.
    ['ABCDEF', [], new Set<string>(), { symbol: 'ABCDEF' }],
    ['EURXYZ', [], offered, { error: 'EURXYZ is not offered by this broker. Similar ones it offers: EURUSD, EURGBP, EURCHF.' }],
    ['QQQQ', [], offered, { error: 'QQQQ is not offered by this broker. Check the name as the broker writes it.' }],
    ['EURUSD', ['EURUSD'], offered, { error: 'EURUSD is already in the market watch.' }],
    ['', [], offered, { error: 'Type the symbol to add, for example EURUSD.' }],
    ['EUR USD', [], offered, { error: '"EUR USD" is not a symbol name.' }],
    ['<b>', [], new Set<string>(), { error: '"<b>" is not a symbol name.' }],
  ] as [string, string[], Set<string>, unknown][])('adding %j', (typed, watchlist, catalogue, want) => {
    expect(symbolToAdd(typed, watchlist, catalogue)).toEqual(want);
  });

  it.each([
    [0.1234, '+0.12%'], [-1.5, '−1.50%'], [0, '0.00%'], [-0.001, '0.00%'], [undefined, '—'], [NaN, '—'],
  ])('a change of %s reads %s', (v, want) => expect(formatChange(v)).toBe(want));

  it('learns the venue\'s catalogue from its symbol settings', () => {
    const m = new MarketStore();
    m.offer(['EURUSD', 'USDJPY']);
    m.offer(['USDJPY', 'XAUUSD']);
    expect([...m.catalogue.value].sort()).toEqual(['EURUSD', 'USDJPY', 'XAUUSD']);
  });
});

describe('the watchlist\'s own order', () => {
  const list = ['A', 'B', 'C', 'D'];
  it.each([
    // symbol, to -> list
    ['A', 2, ['B', 'C', 'A', 'D']],
    ['D', 0, ['D', 'A', 'B', 'C']],
    ['B', 1, list],
    ['C', 9, ['A', 'B', 'D', 'C']],
    ['B', -3, ['B', 'A', 'C', 'D']],
    ['X', 1, list],
  ] as [string, number, string[]][])('%s moved to %d', (symbol, to, want) => {
    const got = moveSymbol(list, symbol, to);
    expect(got).toEqual(want);
    expect(list).toEqual(['A', 'B', 'C', 'D']);  // the list itself is left as it was
  });

  it('moves a row one up or down from where it is, any number of times', () => {
    let l: readonly string[] = list;
    const by = (s: string, d: number) => (l = moveSymbol(l, s, l.indexOf(s) + d));
    by('C', -1);
    by('C', -1);
    by('C', -1);  // already first
    by('A', 1);
    expect(l).toEqual(['C', 'B', 'A', 'D']);
  });
});

describe('the catalogue search', () => {
  const catalogue = ['EURUSD', 'EURJPY', 'GBPUSD', 'USDJPY', 'XAUUSD', 'US500', 'BTCUSD'];
  const descriptions: Record<string, string> = { XAUUSD: 'Gold vs US Dollar', US500: 'US 500 index', EURJPY: 'Euro vs Yen' };
  it.each([
    // typed, watched -> found
    ['eur', [], ['EURJPY', 'EURUSD']],
    ['usd', [], ['USDJPY', 'BTCUSD', 'EURUSD', 'GBPUSD', 'XAUUSD']],
    ['usd', ['EURUSD', 'USDJPY'], ['BTCUSD', 'GBPUSD', 'XAUUSD']],
    ['gold', [], ['XAUUSD']],
    ['  jpy ', [], ['EURJPY', 'USDJPY']],
    ['', [], []],
    ['zzz', [], []],
  ] as [string, string[], string[]][])('%j with %j watched finds %j', (typed, watched, want) =>
    expect(searchCatalogue(typed, catalogue, watched, (s) => descriptions[s])).toEqual(want));

  it('offers at most the limit', () => expect(searchCatalogue('u', catalogue, [], () => undefined, 3)).toHaveLength(3));
});

describe('a symbol that gets no prices', () => {
  it.each([
    [new Map([['EURXYZ', 'Unknown symbol EURXYZ']]), new Set<string>(), 'The broker refused EURXYZ: Unknown symbol EURXYZ'],
    [new Map([['EURXYZ', '']]), new Set<string>(), 'The broker refused EURXYZ'],
    [new Map<string, string>(), new Set(['EURUSD']), 'EURXYZ is not offered by this broker: no prices will come'],
    [new Map<string, string>(), new Set<string>(), ''],  // the catalogue is not known yet
    [new Map<string, string>(), new Set(['EURXYZ']), ''],
  ])('refused %j, offered %j: %j', (refused, catalogue, want) => expect(notStreamed('EURXYZ', refused, catalogue)).toBe(want));

  it('is no longer refused once a price of it arrives', () => {
    const m = new MarketStore();
    m.setWatchlist(['EURUSD', 'USDJPY']);
    m.refuse(['EURUSD', 'USDJPY'], 'not now');
    m.applyBinary(quote('EURUSD', 1.1, 1.2, 1000));
    expect([...m.refused.value.keys()]).toEqual(['USDJPY']);
  });
});

// What the rows of a long market watch see: quote batches arriving faster
// than frames reach each row once a frame, at the newest price, and of 1,000
// symbols only the rows in view are drawn.
describe('a market watch of 1,000 streaming symbols', () => {
  const symbols = Array.from({ length: 1000 }, (_, i) => `S${String(i).padStart(4, '0')}`);
  const rowHeight = 24;

  it('draws only the rows in view, and each of them once a frame at its last price', () => {
    const m = new MarketStore();
    m.setWatchlist(symbols);
    for (const s of symbols) m.setDigits(s, 2);
    const frames: (() => void)[] = [];
    const quotes = new FrameBatcher<unknown>((items) => batch(() => m.applyBatches(items, (e) => { throw e; })), (run) => frames.push(run));

    // 400 px of rows scrolled to row 500: the rows drawn are those in view and a few either side.
    const { first, last } = visibleRows(500 * rowHeight, 400, m.watchlist.value.length, rowHeight);
    const shown = m.watchlist.value.slice(first, last);
    expect(shown.length).toBeLessThanOrEqual(Math.ceil(400 / rowHeight) + 2 * 8 + 1);
    expect(shown).toContain('S0500');
    expect(shown).not.toContain('S0000');
    expect(shown).not.toContain('S0999');

    // A row renders when its symbol's quote changes: count them.
    const renders = new Map<string, number>();
    const stops = shown.map((s) => effect(() => { void m.quote(s).value; renders.set(s, (renders.get(s) ?? 0) + 1); }));
    renders.clear();
    // Five batches within one frame, each quoting every symbol at a new price.
    const priceOf = (i: number, k: number) => 100 + i / 10 + k;
    for (let k = 0; k < 5; k++) quotes.push(symbols.flatMap((s, i) => quote(s, priceOf(i, k), priceOf(i, k) + 0.5, 1000 + k)));
    expect(frames).toHaveLength(1);
    expect(renders.size).toBe(0);  // nothing reaches a row before the frame
    frames.shift()!();
    for (const s of shown) expect(renders.get(s)).toBe(1);
    const i = symbols.indexOf('S0500');
    expect(m.quote('S0500').value).toMatchObject({ bid: priceOf(i, 4), ask: priceOf(i, 4) + 0.5, time: 1004, direction: 0 });

    // The next frame's batch: once more each, the direction from the last price shown.
    quotes.push(symbols.flatMap((s, j) => quote(s, priceOf(j, 3), priceOf(j, 3) + 0.5, 2000)));
    frames.shift()!();
    for (const s of shown) expect(renders.get(s)).toBe(2);
    expect(m.quote('S0500').value).toMatchObject({ bid: priceOf(i, 3), direction: -1 });
    for (const stop of stops) stop();
  });

  // Many quotes in one frame, some symbols quoted twice in one batch: a row in
  // view shows its symbol's newest price, with the direction and the day's
  // change from it; the signal of a row out of view is not written at all, and
  // asked for (the row scrolled into view) it has the same newest figures.
  it.each([0, 500 * rowHeight, 1000 * rowHeight])('at scroll %i px only the rows in view are written, each at its newest quote', (scrollTop) => {
    const m = new MarketStore();
    m.setWatchlist(symbols);
    const open = (i: number) => 50 + i;
    m.applyState({ lastPrices: Object.fromEntries(symbols.map((s, i) => [s, { bid: open(i), ask: open(i) + 1, open: open(i), digits: 2 }])) });
    const frames: (() => void)[] = [];
    const quotes = new FrameBatcher<unknown>((items) => batch(() => m.applyBatches(items, (e) => { throw e; })), (run) => frames.push(run));
    const { first, last } = visibleRows(scrollTop, 400, symbols.length, rowHeight);
    const inView = new Set(symbols.slice(first, last));
    expect(inView.size).toBeGreaterThan(0);
    expect(inView.size).toBeLessThan(symbols.length / 10);

    // The rows in view read their cells as the market watch's rows do, through
    // computed texts; what each cell was given is kept.
    const written = new Map<string, string[]>();
    const stops = [...inView].map((s) => {
      const q = m.quote(s);
      const cell = computed(() => `${q.value.bid}/${q.value.ask}/${q.value.direction}/${q.value.change}`);
      return effect(() => { const text = cell.value; written.set(s, [...(written.get(s) ?? []), text]); });
    });
    written.clear();
    // Every symbol's signal and its value before the frame.
    const held = new Map(symbols.map((s) => [s, m.quote(s)]));
    const before = new Map(symbols.map((s) => [s, held.get(s)!.peek()]));

    // Five batches in the frame; in each, every symbol is quoted, then the
    // even ones again at a second price.
    const price = (i: number, k: number, again: boolean) => open(i) + k + (again ? 0.25 : 0) - (i % 3);
    const sent = new Map<string, { bid: number; ask: number; time: number }>();
    for (let k = 0; k < 5; k++) {
      const bytes: number[] = [];
      symbols.forEach((s, i) => {
        const bid = price(i, k, false);
        bytes.push(...quote(s, bid, bid + 0.5, 1000 + k));
        sent.set(s, { bid, ask: bid + 0.5, time: 1000 + k });
      });
      symbols.forEach((s, i) => {
        if (i % 2) return;
        const bid = price(i, k, true);
        bytes.push(...quote(s, bid, bid + 0.75, 1000 + k));
        sent.set(s, { bid, ask: bid + 0.75, time: 1000 + k });
      });
      quotes.push(bytes);
    }
    frames.shift()!();

    symbols.forEach((s, i) => {
      const { bid, ask, time } = sent.get(s)!;
      // The price before the frame was the open: the direction is from it.
      const direction = bid > open(i) ? 1 : bid < open(i) ? -1 : 0;
      const want = { bid, ask, time, direction, change: bid - open(i), changePercent: ((bid - open(i)) / open(i)) * 100 };
      if (inView.has(s)) {
        expect(written.get(s), s).toEqual([`${bid}/${ask}/${direction}/${bid - open(i)}`]);
      } else {
        expect(written.has(s), s).toBe(false);
        expect(held.get(s)!.peek(), `${s} out of view is not written`).toBe(before.get(s));
      }
      expect(m.quote(s).value, s).toMatchObject(want);
    });
    for (const stop of stops) stop();
  });
});
