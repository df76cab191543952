// Charts of several symbols and timeframes: each symbol's own history on its
// own scale and digits, the forming candle following the quotes, each
// timeframe's candles the aggregate of the smaller ones, the read-out under
// the cursor; after scrolling back and switching timeframes and symbols, the
// newest candle is still the live one and the candles follow each other;
// the live price on the axis while the trader looks back. (The demo broker has history for every symbol it trades: the
// words of an empty chart are shown by the page's own tests.)
import { execFileSync } from 'node:child_process';
import { click, driver, found, journey, noInternalTexts, rightClick, shot, textOf, until, visible } from './lib.mjs';
import { candlesOf, chartState, connect, num, openSymbol, readout, sweep } from './chart_steps.mjs';

const digitsOf = (text) => (text.split('.')[1] ?? '').length;
const minutesOf = { '1m': 1, '5m': 5, '15m': 15, '30m': 30, '1h': 60, '4h': 240, '1d': 1440 };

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
    // A symbol just added shows a dash until its first quote.
    const bid = num(await until(`a bid of ${symbol}`, async () => {
      const b = await bidOf(symbol);
      return num(b) > 0 && b;
    }));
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

  // Scrolled back and switched in the orders a trader takes: after every
  // step, the newest candle drawn is the live one, the candles under the
  // cursor follow each other, and the axis shows the live price.
  // A drag to the right over the chart, by the X server's own pointer (the
  // driver's pointer actions move the cursor, but the chart sees no drag).
  const dragBack = async () => {
    const r = await (await visible('.chart-host')).getRect();
    const w = await driver.manage().window().getRect();
    const y = Math.round(w.y + r.y + r.height / 2);
    const x0 = Math.round(w.x + r.x + 40);
    const x1 = Math.round(w.x + r.x + r.width - 90);
    const moves = ['mousemove', x0, y, 'mousedown', 1];
    for (let i = 1; i <= 10; i++) moves.push('mousemove', Math.round(x0 + ((x1 - x0) * i) / 10), y, 'sleep', 0.03);
    execFileSync('xdotool', [...moves, 'mouseup', 1].map(String));
  };
  const moves = {
    back: async (n) => {
      for (let i = 0; i < n; i++) await dragBack();
      await until('the view away from the newest candle', () => found('button[name="chart-newest"]'));
      const s = await chartState();
      const bid = await bidOf(s.symbol);
      if (num(s.livePrice) !== num(bid) && Math.abs(num(s.livePrice) - num(bid)) > num(bid) * 0.001)
        throw new Error(`scrolled back, the axis shows ${s.livePrice}, the bid is ${bid}`);
    },
    timeframe: (tf) => click(`button[data-timeframe="${tf}"]`),
    symbol: (symbol) => openSymbol(symbol),
  };
  const sequences = [
    [['back', 14], ['timeframe', '5m'], ['timeframe', '1m']],
    [['back', 10], ['symbol', 'GBPUSD'], ['timeframe', '30m'], ['symbol', 'EURUSD'], ['timeframe', '1m']],
  ];
  for (const sequence of sequences) {
    for (const [step, arg] of sequence) {
      await moves[step](arg);
      const where = `after ${step} ${arg}`;
      // The two newest candles drawn are neighbours (a session's break
      // aside), never weeks apart, once the chart has drawn the series.
      let s;
      await until(`the newest two candles drawn ${where} to be neighbours`, async () => {
        s = await chartState();
        const width = minutesOf[s.timeframe] * 60_000;
        return (step !== 'timeframe' || s.timeframe === arg) && (step !== 'symbol' || s.symbol === arg) &&
          Number(s.drawnStep) > 0 && Number(s.drawnStep) <= Math.max(width, 3_600_000);
      }, 30000).catch((e) => {
        throw new Error(`${e.message}: the newest candle drawn is ${Number(s?.drawnStep) / 60_000} minutes after the one before (${JSON.stringify(s)})`);
      });
      const width = minutesOf[s.timeframe] * 60_000;
      if (await found('button[name="chart-newest"]')) await click('button[name="chart-newest"]');
      const at = await until(`the newest candle drawn ${where}`, async () => {
        const c = await chartState();
        return !(await found('button[name="chart-newest"]')) && c.drawnTime === c.lastTime && c;
      });
      const bid = num(await bidOf(at.symbol));
      if (Math.abs(num(at.drawnClose) - bid) > bid * 0.001) throw new Error(`${where}, the newest candle closes at ${at.drawnClose} beside a bid of ${bid}`);
      if (Date.now() - Number(at.drawnTime) > width + 120_000)
        throw new Error(`${where}, the newest candle drawn opened at ${new Date(Number(at.drawnTime)).toISOString()}`);
      // Read from the screen: the newest candles under the cursor, each one bar after the other.
      const read = await sweep(6);
      for (let i = 1; i < read.length; i++)
        if (read[i].at - read[i - 1].at !== width && read[i].at - read[i - 1].at > 3_600_000)
          throw new Error(`${where}, the candle of ${read[i].time} follows that of ${read[i - 1].time}`);
      // Away from the candles, the read-out is the newest one's.
      const newest = await until('the read-out of the newest candle', () => readout());
      if (!read.length || newest.at - read[read.length - 1].at > 12 * width)
        throw new Error(`${where}, the newest candles under the cursor read ${JSON.stringify(read.map((r) => r.time))}, the newest is ${newest.time}`);
    }
    await shot(`after-${sequence.map(([a, b]) => `${a}-${b}`).join('-')}`);
  }

  // The chart's menu starts a limit order at the price under the cursor: the
  // ticket shows it filled in, and nothing reaches the broker until it is sent.
  await rightClick('[data-view="chart"] .chart-host');
  await visible('[data-view="chart-menu"] button[role="menuitem"]');
  await shot('chart-menu');
  const item = await driver.findElement({ css: '[data-view="chart-menu"] button[role="menuitem"]' });
  const label = await item.getText();
  const m = /^(Buy|Sell) limit at (\d+(?:\.\d+)?)$/.exec(label);
  if (!m) throw new Error(`the chart's menu offers "${label}"`);
  await item.click();
  await until('the ticket filled from the chart', async () => {
    const ticket = '[data-view="ticket"]';
    const type = await driver.findElement({ css: `${ticket} select[name="type"]` }).getAttribute('value');
    const side = await driver.findElement({ css: `${ticket} select[name="side"]` }).getAttribute('value');
    const price = await driver.findElement({ css: `${ticket} input[name="price"]` }).getAttribute('value').catch(() => '');
    return type === 'limit' && side === m[1].toLowerCase() && price === m[2];
  });
  await shot('ticket-from-chart');
});
