// What the chart journeys share: connecting to the demo broker, opening a
// symbol's chart from the market watch, and reading the chart as a trader
// does (the read-out under the cursor, the indicator labels), and putting an
// indicator on it.
import { By, choose, click, driver, fill, found, textOf, until, visible } from './lib.mjs';

export async function connect() {
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 30000);
}

// What the chart holds, as the page marks it for tools.
export const chartState = () => driver.executeScript(`return { ...document.querySelector('[data-view="chart"]').dataset };`);

// The symbol from the market watch (added first when it is not listed).
export async function openSymbol(symbol) {
  if (!(await found(`[data-view="market-watch"] [data-symbol="${symbol}"]`))) {
    await fill(['.market-watch input[name="symbol"]', symbol]);
    await click('.market-watch form button');
  }
  // The row's symbol cell, as a trader clicks it.
  await click(`[data-view="market-watch"] [data-symbol="${symbol}"] td`);
  await until(`the chart of ${symbol}`, async () => (await textOf('[data-field="chart-symbol"]')) === symbol);
}

export async function candlesOf(symbol, least, ms = 30000) {
  return until(`at least ${least} ${symbol} candles`, async () => {
    const s = await chartState();
    return s.symbol === symbol && Number(s.candles) >= least && s;
  }, ms);
}

export const num = (t) => Number(String(t).replace(/[^\d.-]/g, ''));

// The read-out line: "2026-12-16 08:44 O 1.10042 H 1.10066 L 1.10042 C 1.10066".
export async function readout() {
  const text = await textOf('[data-field="readout"]');
  const m = /^(\d{4}-\d\d-\d\d \d\d:\d\d)\s*O\s+([\d.]+)\s*H\s+([\d.]+)\s*L\s+([\d.]+)\s*C\s+([\d.]+)/.exec(text);
  if (!m) {
    if (process.env.ZZ_DEBUG) console.log(`read-out: ${JSON.stringify(text)}`);
    return undefined;
  }
  return { time: m[1], at: new Date(m[1].replace(' ', 'T')).getTime(), o: m[2], h: m[3], l: m[4], c: m[5] };
}

// Moves the cursor right to left over the newest `count` bars, reading the
// read-out (and the indicator values) of each.
export async function sweep(count, values = false) {
  const host = await visible('.chart-host');
  const { width } = await host.getRect();
  const seen = new Map();
  for (let dx = Math.floor(width / 2) - 80; dx > -width / 2 + 10 && seen.size < count; dx -= 4) {
    await driver.actions().move({ origin: host, x: dx, y: 10 }).perform();
    const r = await readout();
    if (!r || seen.has(r.time)) continue;
    if (values) r.values = await driver.executeScript(`return [...document.querySelectorAll('.chip.indicator')].map((c) =>
      [c.dataset.name, [...c.querySelectorAll('[data-field="indicator-value"]')].map((v) => v.textContent)]);`);
    seen.set(r.time, r);
  }
  await driver.actions().move({ origin: await visible('[data-view="market-watch"]'), x: 0, y: 0 }).perform();
  return [...seen.values()].sort((a, b) => a.at - b.at);
}

// ---- indicators ----

export const chip = (name) => `.chip.indicator[data-name="${name}"]`;

// An indicator from the chart's "Add indicator..." list; its label.
export async function addIndicator(name) {
  await choose('select[name="indicator"]', `${name} in the indicator list`, (_, text) => text === name);
  return visible(chip(name));
}

// Every candle of the chart has a point of the indicator.
export async function overHistory(name) {
  return until(`${name} over every candle`, async () => {
    const [points, s] = await Promise.all([(await visible(chip(name))).getAttribute('data-points'), chartState()]);
    if (process.env.ZZ_DEBUG) console.log(`${name}: ${points} points, ${s.candles} candles`);
    return Number(points) > 0 && Number(points) === Number(s.candles) && points;
  }, 30000);
}

export async function setPeriod(name, period) {
  await click(`${chip(name)} button.link`);
  await visible('[data-dialog="indicator-settings"]');
  await fill(['[data-dialog="indicator-settings"] input[name="param-period"]', String(period)]);
  await click('[data-dialog="indicator-settings"] button[name="apply"]');
  await until(`${name} labelled with period ${period}`, async () => {
    const label = await driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? ''`, chip(name));
    return label.includes(`(${period}`);
  });
}

export { By };
