// A broker restart under a chart with an indicator: EURUSD 1m with a 20-bar
// moving average, the demo broker stopped and the link seen lost, the broker
// started again on its port with another seed (another history for the same
// minutes); once the link is back and the chart holds the new candles, every
// value of the average read under the cursor is the mean of the 20 closes
// on screen up to its candle, as it was before the restart, and so is the
// line the chart draws at each of those candles.
import { driver, journey, shot, until, visible } from './lib.mjs';
import { addIndicator, candlesOf, chartState, chip, connect, num, openSymbol, overHistory, setPeriod, sweep } from './chart_steps.mjs';
import { startBroker, status, stopBroker, untilReconnected } from './day_steps.mjs';

const name = 'Moving Average';
const period = 20;

// The newest candles under the cursor; each closed one's average, as read
// and as drawn, is the mean of its `period` closes, within a unit of the
// symbol's last digit (the closes and the read average are each shown rounded).
async function averagesAgree(when) {
  const digits = Number((await chartState()).digits);
  const unit = 10 ** -digits;
  const bars = await sweep(period + 15, true);
  // The points of the average's line as the chart library holds them.
  const id = await driver.executeScript('return document.querySelector(arguments[0])?.dataset.indicator ?? ""', chip(name));
  const line = new Map(JSON.parse((await chartState()).indicatorDrawn || '{}')[id] ?? []);
  let checked = 0;
  // The newest candle is still forming: its close and average move between reads.
  for (let i = period - 1; i < bars.length - 1; i++) {
    const mean = bars.slice(i - period + 1, i + 1).reduce((s, b) => s + num(b.c), 0) / period;
    const text = bars[i].values.find(([n]) => n === name)?.[1][0];
    const drawn = line.get(bars[i].at);
    if (process.env.ZZ_DEBUG)
      console.log(`${when} ${bars[i].time} close ${bars[i].c} average ${text} drawn ${drawn} mean ${mean.toFixed(digits + 1)}`);
    if (!(Math.abs(num(text) - mean) <= unit))
      throw new Error(`${when}: the average at ${bars[i].time} reads ${text}, the mean of the ${period} closes on screen up to it is ${mean.toFixed(digits + 1)}`);
    if (!(Math.abs(drawn - mean) <= unit))
      throw new Error(`${when}: the average's line is drawn at ${drawn === undefined ? 'no point' : drawn.toFixed(digits + 1)} at ${bars[i].time}, ` +
        `the mean of the ${period} closes on screen up to it is ${mean.toFixed(digits + 1)}`);
    checked++;
  }
  if (checked < 10) throw new Error(`${when}: only ${checked} averages could be read under the cursor (${bars.map((b) => b.time).join(', ')})`);
  return bars;
}

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await connect();
  await openSymbol('EURUSD');
  const opened = await candlesOf('EURUSD', 200);
  if (opened.timeframe !== '1m') throw new Error(`EURUSD opens on ${opened.timeframe}, not 1m`);
  await addIndicator(name);
  await setPeriod(name, period);
  await overHistory(name);
  const before = await until('the averages before the restart', () => averagesAgree('before the restart'), 30000);
  const range = await chartState();
  await shot('average-before-restart');

  await stopBroker();
  await until('the window to show the link lost', async () => !/^connected/i.test(await status()), 30000);
  await shot('link-lost');
  // Another seed: another history for the same minutes.
  const seed = 2 + Math.floor(Math.random() * 1_000_000);
  await startBroker(['--seed', String(seed)]);
  await untilReconnected();
  await until('the connected status', async () => /^connected/i.test(await status()), 30000);

  // The chart loads the new broker's candles: the range they span changes
  // on both sides (a live quote moves one side at most).
  await until('the chart to hold the restarted broker\'s candles', async () => {
    const s = await chartState();
    return s.symbol === 'EURUSD' && Number(s.candles) >= 200 && s.low !== range.low && s.high !== range.high;
  }, 60000);
  await overHistory(name);
  // The averages follow the new candles once they are computed again.
  const after = await until('the averages of the new candles', () => averagesAgree(`after the restart (seed ${seed})`), 30000);
  const closes = new Map(before.slice(0, -1).map((b) => [b.time, b.c]));
  const same = after.slice(0, -1).filter((b) => closes.get(b.time) === b.c).length;
  const shared = after.slice(0, -1).filter((b) => closes.has(b.time)).length;
  if (shared < 10 || same > shared / 2)
    throw new Error(`after the restart ${same} of the ${shared} candles read at the same minutes as before keep their close: the chart did not load the new history`);
  await shot('average-after-restart');
  console.log(`${after.length - period} averages, read and drawn, checked against the closes on screen after the restart (seed ${seed}); ${shared - same} of ${shared} candles changed`);
});
