// Indicators on the chart: a moving average over the whole history that
// follows the forming candle, its period changed from the chart, RSI in a
// pane of its own with its levels, one removed, the rest kept through
// timeframe and symbol switches, and every indicator of the list drawn
// over every candle.
import { all, click, journey, noInternalTexts, shot, textOf, until, visible } from './lib.mjs';
import { addIndicator as add, candlesOf, chartState, chip, connect, num, openSymbol, overHistory, setPeriod, sweep } from './chart_steps.mjs';

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await connect();
  await openSymbol('EURUSD');
  await candlesOf('EURUSD', 200);

  // A moving average, period 20: a line over the whole history.
  await add('Moving Average');
  await setPeriod('Moving Average', 20);
  await overHistory('Moving Average');
  const value = () => textOf(`${chip('Moving Average')} [data-field="indicator-value"]`);
  await until('the average\'s value', async () => /^\d+\.\d{5}$/.test(await value()));
  await shot('moving-average-20');
  // It follows the candles: the candle forming when the average was read
  // closes, the next one gets its point, and the average at the closed
  // candle is the mean of the 20 closes up to its final close. (Its shown
  // value need not change: in a quiet market a candle may move it by less
  // than its last digit.)
  const forming = Number((await chartState()).lastTime);
  await until('a new candle', async () => Number((await chartState()).lastTime) !== forming, 75000);
  await overHistory('Moving Average');

  // Its values are those of the whole history: each the mean of the last 20 closes.
  const bars = await sweep(30, true);
  const checked = [];
  for (let i = 19; i < bars.length - 1; i++) {
    const mean = bars.slice(i - 19, i + 1).reduce((s, b) => s + num(b.c), 0) / 20;
    const shown = num(bars[i].values.find(([n]) => n === 'Moving Average')?.[1][0]);
    if (Math.abs(mean - shown) > 1.5e-5) throw new Error(`the average at ${bars[i].time} reads ${shown}, the mean of its 20 closes is ${mean.toFixed(6)}`);
    checked.push(bars[i].at);
  }
  if (checked.length < 5) throw new Error(`only ${checked.length} average values could be read under the cursor`);
  if (!checked.includes(forming))
    throw new Error(`the candle that was forming at ${new Date(forming).toISOString()} was not among the averages read (${bars.map((b) => b.time).join(', ')})`);
  if (!/^\d+\.\d{5}$/.test(await value())) throw new Error(`the average reads "${await value()}" after the new candle`);

  // Period 50 from the chart: redrawn.
  await setPeriod('Moving Average', 50);
  await overHistory('Moving Average');
  await shot('moving-average-50');

  // RSI 14: a pane of its own, 0-100, levels 30 and 70, over the history.
  const rsi = await add('Relative Strength Index');
  await overHistory('Relative Strength Index');
  const [pane, levels, scale] = await Promise.all(['data-pane', 'data-levels', 'data-scale'].map((a) => rsi.getAttribute(a)));
  if (pane !== 'own' || levels !== '30,70' || scale !== '0-100') throw new Error(`RSI drawn in pane "${pane}", levels "${levels}", scale "${scale}"`);
  const r = num(await textOf(`${chip('Relative Strength Index')} [data-field="indicator-value"]`));
  if (!(r >= 0 && r <= 100)) throw new Error(`RSI reads ${r}`);
  await shot('rsi');

  // Remove the average: its label and lines go.
  await click(`${chip('Moving Average')} button.icon`);
  await until('the average removed', async () => (await all(chip('Moving Average'))).length === 0);
  await shot('average-removed');

  // RSI stays through a timeframe and a symbol switch, over the new history.
  await click('button[data-timeframe="5m"]');
  await until('the 5m chart', async () => (await chartState()).timeframe === '5m');
  await overHistory('Relative Strength Index');
  await openSymbol('USDJPY');
  await candlesOf('USDJPY', 100);
  await overHistory('Relative Strength Index');
  const u = num(await textOf(`${chip('Relative Strength Index')} [data-field="indicator-value"]`));
  if (!(u >= 0 && u <= 100)) throw new Error(`RSI reads ${u} on USDJPY 5m`);
  await shot('rsi-USDJPY-5m');
  await click(`${chip('Relative Strength Index')} button.icon`);

  // Every indicator of the list draws a point for every candle.
  const names = (await Promise.all((await all('select[name="indicator"] option')).map((o) => o.getText()))).filter((n) => n !== 'Add indicator…');
  if (names.length < 24) throw new Error(`the indicator list holds ${names.length} entries`);
  for (const name of names) {
    await add(name);
    await overHistory(name);
    await click(`${chip(name)} button.icon`);
    await until(`${name} removed`, async () => (await all(chip(name))).length === 0);
  }
  console.log(`${names.length} indicators each drawn over every candle`);
  await noInternalTexts('the chart');
});
