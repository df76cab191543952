// Quit and come back: what the trader left (the watchlist, the chart's
// symbol, timeframe and indicator with its period and line colour and width, a panel's size, the open editor files and
// the active one, the connection form with its password kept sealed, the
// back-test settings) is on screen again after the window is closed and the
// program started again in the same home; the link left connected is offered
// again, never connected without a click; after that one click, the
// account's open position, its pending order and its history are shown again.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Key, choose, click, driver, env, fill, find, journey, noInternalTexts, shot, sleep, textOf, textsOf, until, untilProgramGone, visible } from './lib.mjs';

const watchRow = (s) => `[data-view="market-watch"] tr[data-symbol="${s}"]`;
const positions = '[data-view="positions"] tr[data-position]';
const orders = '[data-view="orders"] tr[data-order]';
const deals = '[data-view="history-deals"] tr[data-deal]';
const value = async (css) => (await visible(css)).getProperty('value');
const leftWidth = () => driver.executeScript(`return Math.round(document.querySelector('aside.left').getBoundingClientRect().width)`);
const watchlist = () => driver.executeScript(`return [...document.querySelectorAll('[data-view="market-watch"] tr[data-symbol]')].map((r) => r.dataset.symbol)`);
// The indicators on the chart by the names their chips show.
const chips = () => driver.executeScript(`return [...document.querySelectorAll('[data-view="chart"] .chip.indicator button.link')].map((b) => b.textContent.trim())`);
// An indicator's settings as its dialog shows them, and the colour its first value is drawn in on the chip.
const bandsChip = '[data-view="chart"] .chip.indicator[data-name="Bollinger Bands"]';
const dialog = '[data-dialog="indicator-settings"]';
const settingsShown = async () => {
  await click(`${bandsChip} button.link`);
  await visible(dialog);
  return Promise.all(['param-period', 'line-0-color', 'line-0-width'].map((n) => value(`${dialog} input[name="${n}"]`)));
};
const chipColour = () => driver.executeScript(`return getComputedStyle(document.querySelector(arguments[0] + ' [data-field="indicator-value"]')).color`, bandsChip);
const rgbOf = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
// Waits for the chip's first value in `hex`; a timeout says the colour it has.
const untilColour = async (hex) => {
  let seen;
  await until(`the middle band's value in ${hex}`, async () => (seen = await chipColour()) === rgbOf(hex), 20000)
    .catch((e) => { throw new Error(`${e.message}; its value is drawn in ${seen}`); });
};
const activeTab = (strip) => driver.executeScript(`return document.querySelector(arguments[0] + ' > nav.tabs > button.active')?.dataset.tab ?? ''`, strip);
const connect = async (button = 'form.connection button[name="connect"]') => {
  await click('button[data-tab="connection"]');
  await click(button);
  await until('the connected status', async () => {
    const error = await textOf('[data-field="connection-error"]');
    if (error) throw new Error(`connection failed: ${error}`);
    return /^connected/i.test(await textOf('[data-field="connection-status"]'));
  }, 30000);
};
const addSymbol = async (s) => {
  await fill(['.market-watch input[name="symbol"]', s]);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  await until(`${s} quoted`, async () => /\d\.\d+/.test(await textOf(`${watchRow(s)} [data-field="bid"]`)), 20000);
};
const expect = (what, shown, left) => {
  if (JSON.stringify(shown) !== JSON.stringify(left)) throw new Error(`${what} reads ${JSON.stringify(shown)}, left as ${JSON.stringify(left)}`);
};

const formFields = ['url', 'history', 'account_number', 'password'].map((n) => `form.connection input[name="${n}"]`);
const password = 'kept-Secret-7001';
// The files below a folder whose bytes hold a text.
const filesHolding = (dir, text) => readdirSync(dir, { recursive: true, withFileTypes: true })
  .filter((e) => e.isFile())
  .map((e) => join(e.parentPath ?? e.path, e.name))
  .filter((f) => { try { return statSync(f).size < 50_000_000 && readFileSync(f).includes(text); } catch { return false; } });

const left = {};

// The first run: the trader sets up, trades, and closes the window.
await journey(async () => {
  await visible('[data-view="market-watch"]');
  // The broker typed in as a TCP server, its password kept for the next start.
  await choose('form.connection select', 'the TCP broker provider', (v) => v === 'tcp');
  left.form = [env('ZZ_BROKER'), env('ZZ_HISTORY'), '7001', password];
  await fill(...formFields.map((f, i) => [f, left.form[i]]));
  await click('form.connection input[name="keep-password"]');
  await connect();
  await addSymbol('EURUSD');
  await addSymbol('GBPUSD');
  left.watchlist = await watchlist();

  // A position of 0.20, half of it closed into the history, and a limit order below the market.
  await click(`${watchRow('EURUSD')} td:first-child`);
  await fill(['.ticket input[name="quantity"]', '0.20']);
  await click('.ticket button[name="buy"]');
  await click('button[data-tab="positions"]');
  await until('the position in Positions', async () => (await textsOf(positions)).length === 1, 10000);
  await fill([`${positions} input[name="part"]`, '0.10']);
  await click(`${positions} button[name="close-part"]`);
  await until('half the position left', async () => Number(await textOf(`${positions} [data-field="volume"]`)) === 0.1, 10000);
  left.position = await textOf(`${positions} [data-field="entry"]`);
  const ask = Number(await textOf(`${watchRow('EURUSD')} [data-field="ask"]`));
  left.limit = (ask - 0.01).toFixed(5);
  await click('.ticket select[name="type"]');
  await click('.ticket select[name="type"] option[value="limit"]');
  await fill(['.ticket input[name="quantity"]', '0.10'], ['.ticket input[name="price"]', left.limit]);
  await click('.ticket button[name="buy"]');
  await click('button[data-tab="orders"]');
  await until('the limit order in Orders', async () => (await textsOf(orders)).length === 1, 10000);
  await click('button[data-tab="history"]');
  await until('the closed half in History', async () => (await textsOf(deals)).length >= 1, 15000);
  left.deals = (await textsOf(deals)).length;
  await shot('traded');

  // The chart: GBPUSD on 5m with the bands at period 30, their middle line orange and 3 pixels wide.
  await click(`${watchRow('GBPUSD')} td:first-child`);
  await click('[data-view="chart"] button[data-timeframe="5m"]');
  await choose('[data-view="chart"] select[name="indicator"]', 'Bollinger Bands in the indicator list', (_, text) => text === 'Bollinger Bands', 20000);
  await until('the bands on the chart', async () => (await chips()).length === 1, 20000);
  const shownBefore = await settingsShown();
  await fill([`${dialog} input[name="param-period"]`, '30'], [`${dialog} input[name="line-0-width"]`, '3']);
  // The colour field opens the system's colour chooser, outside the page:
  // the colour is handed to the field as the chooser hands it.
  left.colour = '#ff8800';
  await driver.executeScript(`const el = document.querySelector(arguments[0]); el.value = arguments[1];
    el.dispatchEvent(new Event('input', { bubbles: true }));`, `${dialog} input[name="line-0-color"]`, left.colour);
  await shot('bands-settings');
  await click(`${dialog} button[name="apply"]`);
  left.indicators = await until('the bands at period 30', async () => { const c = await chips(); return c.length === 1 && c[0] === 'Bollinger Bands (30, 2)' && c; }, 20000);
  left.settings = ['30', left.colour, '3'];
  if (JSON.stringify(shownBefore) === JSON.stringify(left.settings)) throw new Error(`the bands' settings read ${JSON.stringify(shownBefore)} before they were changed`);
  await untilColour(left.colour);

  // The market watch wider by dragging its edge.
  const before = await leftWidth();
  const at = await driver.executeScript(`const r = document.querySelector('.splitter-left').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height }`);
  const x = Math.round(at.x + at.width / 2);
  const y = Math.round(at.y + at.height / 2);
  try {
    await driver.actions().move({ x, y }).press().move({ x: x + 40, y }).move({ x: x + 80, y }).release().perform();
  } catch (e) {
    throw new Error(`dragging the market watch's edge at ${JSON.stringify(at)}: ${e.name} ${e.message}`);
  }
  await until('the wider market watch', async () => (await leftWidth()) > before + 40);
  left.width = await leftWidth();
  await shot('chart-set');

  // Two new files in the editor, the first one left active.
  await click('button[data-tab="editor"]');
  for (const name of ['strategies/KeptA.zv', 'strategies/KeptB.zv']) {
    await click('.editor button[title="New file"]');
    await fill(['.editor input[name="item-name"]', name]);
    await click('.editor button[name="confirm"]');
    await until(`${name} open`, async () => (await textOf('.editor nav.tabs')).includes(name.split('/')[1]), 10000);
  }
  await click(await until('the first file\'s tab', async () => {
    for (const t of await driver.findElements({ css: '.editor nav.tabs > *' })) if ((await t.getText()).includes('KeptA.zv')) return t;
    return undefined;
  }));
  // The click reaches the page on its own time: the tab is waited for.
  left.editorActive = await until('the first file\'s tab active', async () => {
    const active = await textOf('.editor nav.tabs .active');
    return active.includes('KeptA.zv') && active;
  }, 10000);
  left.editorTabs = await textOf('.editor nav.tabs');
  await shot('editor-set');

  // The back-test's balance, leverage and start day.
  await click('button[data-tab="backtest"]');
  await fill(['.backtest input[name="bt-balance"]', '25000'], ['.backtest input[name="bt-leverage"]', '50'],
    ['.backtest input[name="bt-from"]', '2026-01-05']);
  left.backtest = ['25000', '50', '2026-01-05'];
  await click('button[data-tab="positions"]');
  left.work = await activeTab('main.work');
  left.terminal = await activeTab('section.bottom');
  await shot('left-as-is');
  // The last change is kept a moment after it stops (the page waits for typing to end).
  await sleep(1200);
});

// The second run in the same home, the demo broker still running, once the
// first has saved what it holds and ended.
if (!process.exitCode) await untilProgramGone();
if (!process.exitCode) await journey(async () => {
  await visible('[data-view="market-watch"]');
  await shot('started-again');
  expect('the market watch\'s width', await leftWidth(), left.width);
  expect('the work tab', await activeTab('main.work'), left.work);
  expect('the terminal tab', await activeTab('section.bottom'), left.terminal);

  await click('button[data-tab="connection"]');
  const offer = await until('the offer to connect again', () => textOf('[data-field="reconnect-offer"]'));
  if (!new RegExp(`connected to TCP broker server, account ${left.form[2]}\\.`).test(offer)) throw new Error(`the offer to connect again reads "${offer}"`);
  const again = await (await visible('[data-field="connection-status"] button[name="status-reconnect"]')).getProperty('textContent');
  if (again !== 'Reconnect') throw new Error(`the status bar's offer to connect again reads "${again}"`);
  expect('the provider', await value('form.connection select'), 'tcp');
  expect('the connection form', await Promise.all(formFields.map(value)), left.form);
  if (!(await (await visible('form.connection input[name="keep-password"]')).isSelected())) throw new Error('"Keep the password" is not ticked');
  // Kept sealed: no file of the home holds it as typed.
  const clear = filesHolding(env('ZZ_HOME'), password);
  if (clear.length) throw new Error(`the password is stored as typed in ${clear.join(', ')}`);
  await shot('form-restored');

  await click('button[data-tab="chart"]');
  expect('the chart\'s symbol', await textOf('[data-field="chart-symbol"]'), 'GBPUSD');
  expect('the chart\'s timeframe', await textOf('[data-view="chart"] button.tf.active'), '5m');

  await click('button[data-tab="editor"]');
  await until('the editor files open again', async () => (await textOf('.editor nav.tabs')) === left.editorTabs, 10000);
  expect('the active editor tab', await textOf('.editor nav.tabs .active'), left.editorActive);

  await click('button[data-tab="backtest"]');
  expect('the back-test settings', [await value('.backtest input[name="bt-balance"]'), await value('.backtest input[name="bt-leverage"]'),
    await value('.backtest input[name="bt-from"]')], left.backtest);
  await shot('restored');

  // Still not connected without the trader's word.
  if (!/^Not connected/.test(await textOf('[data-field="connection-status"]'))) throw new Error(`the link came up on its own: ${await textOf('[data-field="connection-status"]')}`);
  // Connected with one click: the watchlist's prices, the indicator on the chart, the position, the pending order and the history.
  await connect('[data-field="reconnect-offer"] button[name="reconnect"]');
  if (await textOf('[data-field="reconnect-offer"]')) throw new Error('the offer to connect again stays once connected');
  expect('the watchlist', await until('the watchlist back', async () => { const w = await watchlist(); return w.length && w; }), left.watchlist);
  await click('button[data-tab="chart"]');
  expect('the chart\'s indicators', await until('the indicator back', async () => { const c = await chips(); return c.length && c; }, 20000),
    left.indicators);
  await untilColour(left.colour);
  await shot('chart-again');
  expect('the bands\' settings', await settingsShown(), left.settings);
  await shot('bands-settings-again');
  await click(`${dialog} button[name="cancel"]`);
  await click('button[data-tab="positions"]');
  await until('the open position shown again', async () => (await textsOf(positions)).length === 1, 15000);
  expect('the position\'s entry', await textOf(`${positions} [data-field="entry"]`), left.position);
  expect('the position\'s volume', Number(await textOf(`${positions} [data-field="volume"]`)), 0.1);
  await shot('position-again');
  await click('button[data-tab="orders"]');
  await until('the pending order shown again', async () => (await textsOf(orders)).length === 1, 15000);
  await shot('order-again');
  await click('button[data-tab="history"]');
  await until('the history shown again', async () => (await textsOf(deals)).length >= left.deals, 15000);
  await shot('history-again');
  await noInternalTexts('the terminal');
});
