// Charts of several symbols and timeframes: each symbol's own history on its
// own scale and digits, the forming candle following the quotes, each
// timeframe's candles the aggregate of the smaller ones, the read-out under
// the cursor. (The demo broker has history for every symbol it trades: the
// words of an empty chart are shown by the page's own tests.)
import { click, journey, noInternalTexts, shot, textOf, until, visible } from './lib.mjs';
import { candlesOf, chartState, connect, num, openSymbol, sweep } from './chart_steps.mjs';

const digitsOf = (text) => (text.split('.')[1] ?? '').length;

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await connect();
  await shot('connected');

  // EURUSD 1m: hundreds of candles, the last one closing at the latest bid.
  await openSymbol('EURUSD');
  await candlesOf('EURUSD', 200);
  await shot('EURUSD-1m');
  const bidOf = (s) => textOf(`[data-view="market-watch"] [data-symbol="${s}"] [data-field="bid"]`);
  const first = await textOf('[data-field="readout-close"]');
  await until('the last candle to move with the quotes', async () => (await textOf('[data-field="readout-close"]')) !== first, 15000);
  for (let i = 0; i < 3; i++) {
    const bid = await until('a new EURUSD bid', async () => {
      const b = await bidOf('EURUSD');
      return b !== (await textOf('[data-field="readout-close"]')) && b;
    }, 10000).catch(() => bidOf('EURUSD'));
    // Within a second of a bid, the close shows it (or a newer one).
    await until(`the close to show the bid ${bid}`, async () => {
      const [b, c] = await Promise.all([bidOf('EURUSD'), textOf('[data-field="readout-close"]')]);
      return c === bid || c === b;
    }, 1000);
  }

  // Each symbol its own history, price scale and digits; nothing of another.
  for (const [symbol, digits] of [['GBPUSD', 5], ['USDJPY', 3], ['XAUUSD', 2], ['EURUSD', 5]]) {
    await openSymbol(symbol);
    const bid = num(await until(`a bid of ${symbol}`, () => bidOf(symbol)));
    const s = await candlesOf(symbol, 200);
    const low = Number(s.low);
    const high = Number(s.high);
    if (!(low > bid * 0.8 && high < bid * 1.25)) throw new Error(`${symbol}'s candles span ${low} to ${high} beside a bid of ${bid}`);
    if (Number(s.digits) !== digits) throw new Error(`${symbol}'s price axis shows ${s.digits} digits, not ${digits}`);
    const close = await until(`${symbol}'s read-out`, () => textOf('[data-field="readout-close"]'));
    if (digitsOf(close) !== digits || Math.abs(num(close) - bid) > bid * 0.01)
      throw new Error(`${symbol}'s last close reads "${close}" beside a bid of ${bid} (${digits} digits)`);
    await shot(`${symbol}-1m`);
  }

  // Hovering a candle shows its time, open, high, low and close.
  let smaller = await sweep(70);
  if (smaller.length < 60) throw new Error(`only ${smaller.length} one-minute candles could be read under the cursor`);
  await sweep(1);
  await shot('EURUSD-read-out');
  // The newest one was still forming when read; a bucket holding it is not compared.
  smaller = smaller.slice(0, -1);

  // 1m -> 5m -> 1h -> 1d: every candle whose smaller ones were all read is
  // their aggregate (first open, highest high, lowest low, last close).
  // Each chart is looked at once its older pages have filled it (a longer
  // timeframe first shows the candles already held, then the pages asked for
  // to fill it).
  const steps = [['5m', 5, 30, 120], ['1h', 60, 50, 120], ['1d', 1440, 6, 100]];
  for (const [tf, minutes, read, least] of steps) {
    await click(`button[data-timeframe="${tf}"]`);
    await until(`the ${tf} chart to hold ${least} candles`, async () => {
      const s = await chartState();
      return s.timeframe === tf && Number(s.candles) >= least && s;
    }, 60000);
    await shot(`EURUSD-${tf}`);
    const bars = await sweep(read);
    const width = minutes * 60_000;
    const bucket = (t) => Math.floor(t / width) * width;
    let compared = 0;
    for (const b of bars.slice(0, -1)) {
      const parts = smaller.filter((x) => bucket(x.at) === bucket(b.at));
      // The smaller candles cover the whole bucket: from its start to its end.
      const step = smaller.length > 1 ? smaller[1].at - smaller[0].at : 0;
      if (!parts.length || parts[0].at !== bucket(b.at) || parts[parts.length - 1].at !== bucket(b.at) + width - step) continue;
      const agg = { o: parts[0].o, h: Math.max(...parts.map((p) => num(p.h))), l: Math.min(...parts.map((p) => num(p.l))), c: parts[parts.length - 1].c };
      if (agg.o !== b.o || agg.h !== num(b.h) || agg.l !== num(b.l) || agg.c !== b.c)
        throw new Error(`the ${tf} candle of ${b.time} reads O ${b.o} H ${b.h} L ${b.l} C ${b.c}; its ${parts.length} smaller ones make O ${agg.o} H ${agg.h} L ${agg.l} C ${agg.c}`);
      compared++;
    }
    console.log(`${tf}: ${compared} candles equal the aggregate of the smaller ones`);
    if (compared === 0) throw new Error(`no ${tf} candle had all its smaller candles on screen to compare with`);
    smaller = bars;
  }
  await click('button[data-timeframe="1m"]');
  await noInternalTexts('the chart');
});
