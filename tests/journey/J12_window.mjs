// Everyday window behaviour: no browser menu on right-click (nothing that
// would reload or leave the page), the program's own menu where it helps;
// Enter submits a form, Escape closes a menu, Ctrl+S saves in the editor; a
// failure said in words with what to do, and when the link tries again;
// usable at 1024 × 640, 1280 × 800 and full screen: every tab and control in
// view, a running strategy's Stop without a sideways scroll, the editor about
// 60 columns wide, History a few rows.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Key, all, choose, click, driver, env, fill, find, found, journey, noInternalTexts, notFitting, press, resize, rightClick,
  screenShot, screenSize, shot, sleep, textOf, toasts, until, viewableWindows, visible,
} from './lib.mjs';

// A strategy with many parameters, so that its row in Strategies is wide.
const wide = `/* Counts its ticks. */
parameters {
    int fastAveragePeriod = 12;
    int slowAveragePeriod = 26;
    int signalAveragePeriod = 9;
    int stopLossDistancePoints = 250;
    int takeProfitDistancePoints = 500;
    double riskPerTradePercent = 1.5;
}
state {
    int ticks = 0;
}
Tick() {
    ticks = ticks + 1;
}
`;
{
  const folder = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading', 'strategies');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'WideRow.zv'), wide);
}

// How many columns of code the editor shows: the width of its text area
// inside the window, less its scroll bar, over the width of a character of
// its font.
const editorColumns = () => driver.executeScript(`
  const box = document.querySelector('.editor .monaco-scrollable-element.editor-scrollable');
  const line = document.querySelector('.editor .view-lines');
  if (!box || !line) return 0;
  const font = getComputedStyle(line);
  const probe = document.createElement('span');
  for (const k of ['fontFamily', 'fontSize', 'fontWeight', 'letterSpacing']) probe.style[k] = font[k];
  probe.style.position = 'absolute';
  probe.style.whiteSpace = 'pre';
  probe.textContent = 'x'.repeat(100);
  document.body.appendChild(probe);
  const char = probe.getBoundingClientRect().width / 100;
  probe.remove();
  const r = box.getBoundingClientRect();
  return Math.floor((Math.min(r.right, innerWidth) - Math.max(r.left, 0) - 14) / char);`);
// The History rows wholly in view, its tab at its top.
const historyRows = () => driver.executeScript(`
  const body = document.querySelector('.bottom .tab-body');
  body.scrollTop = 0;
  const b = body.getBoundingClientRect();
  return [...document.querySelectorAll('[data-view="history-deals"] tr[data-deal]')].filter((tr) => {
    const r = tr.getBoundingClientRect();
    return r.height > 0 && r.top >= b.top - 0.5 && r.bottom <= Math.min(b.bottom, innerHeight) + 0.5;
  }).length;`);

// Right-clicks each place and checks no window (a native menu) opened and
// the page was not reloaded or left.
async function noBrowserMenu(places) {
  const before = viewableWindows().length;
  await driver.executeScript('window.__notReloaded = true');
  for (const [what, css] of places) {
    await rightClick(css);
    await sleep(400);
    const now = viewableWindows().length;
    if (now > before) {
      screenShot(`menu-on-${what}`);
      throw new Error(`a right-click on ${what} opened a window of its own (a browser menu): ${now} windows, ${before} before`);
    }
    await press(Key.ESCAPE);
  }
  if (!(await driver.executeScript('return window.__notReloaded === true'))) throw new Error('the page was reloaded');
}

await journey(async () => {
  await visible('form.connection');
  // A failure in words: nothing answers at the address typed, submitted with Enter.
  await choose('form.connection select', 'the TCP broker provider', (v) => v === 'tcp');
  await fill(['form.connection input[name="url"]', '127.0.0.1:1'], ['form.connection input[name="account_number"]', '1001'],
    ['form.connection input[name="password"]', 'secret']);
  await (await find('form.connection input[name="password"]')).sendKeys(Key.ENTER);
  const error = await until('the connection failure in words', () => textOf('[data-field="connection-error"]'), 30000);
  console.log(`failure: ${error}`);
  if (!/^Could not connect: /.test(error) || !/Check the address/.test(error))
    throw new Error(`the failure reads "${error}": not what failed and what to do`);
  const status = await textOf('[data-field="connection-status"]');
  if (!/^Not connected/.test(status)) throw new Error(`the status bar reads "${status}" after the failure`);
  // The link tries again by itself, and says when.
  await until('the status bar to say when the link tries again', async () =>
    /^Not connected: the connection failed · retrying (in \d+ s|now)$/.test(await textOf('[data-field="connection-status"]')), 15000)
    .catch(async () => { throw new Error(`while the link retries the status bar reads "${await textOf('[data-field="connection-status"]')}"`); });
  // The link keeps retrying: its repeated failure is one message, not a pile.
  await sleep(2500);
  const shown = await toasts();
  if (shown.length > 1) throw new Error(`the failure stacks ${shown.length} messages: ${shown.join(' | ')}`);
  await noInternalTexts('the screen after a failed connection');
  await shot('connect-failed');
  await click('button[data-tab="log"]');
  await noInternalTexts('the log');
  await shot('log');
  await click('form.connection button[name="disconnect"]');

  // Enter in the demo broker's form connects.
  await choose('form.connection select', 'the demo broker', (v) => v === 'demo');
  await until('the demo broker\'s address', async () => (await (await find('form.connection input[name="url"]')).getProperty('value')) === env('ZZ_BROKER'));
  await (await visible('form.connection input[name="account_number"]')).sendKeys(Key.ENTER);
  await until('connected after Enter', async () => /^Connected/.test(await textOf('[data-field="connection-status"]')), 30000);
  await until('a quoted row', async () => (await all('.market-watch tr[data-symbol] [data-field="bid"]')).length > 0, 30000);
  await shot('connected-by-enter');

  // Four closed positions for History, bought and closed together (typed
  // before any pointer action, see below).
  if (!(await found('[data-view="market-watch"] [data-symbol="EURUSD"]'))) {
    await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
    await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  }
  await until('EURUSD quoted', async () => /\d\.\d{5}/.test(await textOf('[data-symbol="EURUSD"] [data-field="bid"]')), 20000);
  await click('[data-symbol="EURUSD"] td:first-child');
  await until('the ticket on EURUSD', async () => /EURUSD/.test(await textOf('.ticket header')));
  await fill(['.ticket input[name="quantity"]', '0.10']);
  await click('button[data-tab="positions"]');
  const positions = '[data-view="positions"] tr[data-position]';
  for (let n = 1; n <= 4; n++) {
    await click('.ticket button[name="buy"]');
    await until(`${n} positions`, async () => (await all(positions)).length === n, 10000);
  }
  await click('[data-view="close-many"] button[name="close-many"]');
  await click('[data-view="close-many"] button[name="confirm-close"]');
  await until('every position closed', async () => (await all(positions)).length === 0, 15000);
  await click('button[data-tab="history"]');
  const deals = '[data-view="history-deals"] tr[data-deal]';
  await until('four deals in History', async () => (await all(deals)).length >= 4, 15000);

  // The wide strategy compiled and running on EURUSD.
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/WideRow.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled strategy', async () => {
    const problems = await textOf('.editor .problems');
    if (problems) throw new Error(`the compile found: ${problems}`);
    return (await toasts()).some((t) => t === 'Compiled strategies/WideRow.zv');
  }, 180000);
  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the compiled strategy', (v) => v === 'strategies/WideRow.tbc');
  await click(await visible('.strategies button[name="register"]'));
  const strategy = '.strategies [data-strategy$="WideRow_1"]';
  await until('the strategy running', async () => (await textOf(`${strategy} [data-field="state"]`)) === 'running', 30000);
  const params = await textOf(`${strategy} [data-field="parameters"]`);
  if (!/takeProfitDistancePoints 500/.test(params)) throw new Error(`the strategy's parameters read "${params}"`);


  // No browser menu anywhere on the page (right-clicks come after the typing:
  // the driver's pointer actions make it type ";" for ":" afterwards).
  await noBrowserMenu([['the work area', '.work .tab-body:not([style*="none"])'], ['the market watch heading', '.market-watch > header'],
    ['the status bar', '[data-field="connection-status"]'], ['the order ticket', '[data-view="ticket"] header'],
    ['a tab', 'button[data-tab="chart"]'], ['the terminal', 'button[data-tab="positions"]']]);
  screenShot('right-clicked');

  // The program's own menu on a row, closed by Escape; no browser menu beside it.
  const row = '.market-watch tbody tr[data-symbol] [data-field="symbol"]';
  const before = viewableWindows().length;
  await rightClick(row);
  await visible('[data-view="row-menu"]');
  if (viewableWindows().length > before) throw new Error('a browser menu opened beside the row\'s own');
  await shot('own-menu');
  await press(Key.ESCAPE);
  await until('the menu closed by Escape', async () => (await all('[data-view="row-menu"]')).length === 0);

  // Ctrl+S saves the file being edited: its tab's unsaved mark goes.
  await click('button[data-tab="editor"]');
  await click('.editor button[title="New file"]');
  await fill(['.editor input[name="item-name"]', 'strategies/keys.zv']);
  await click('.editor button[name="confirm"]');
  const tab = '.editor nav.tabs button[data-tab-file$="keys.zv"]';
  await visible(tab);
  await click(await visible('.editor [data-testid="source-editor"] .view-lines'));
  await driver.actions().sendKeys('// saved with the keyboard').perform();
  await until('the unsaved mark on the tab', async () => (await textOf(tab)).includes('●'));
  await shot('edited');
  await press(Key.CONTROL, 's');
  await until('the unsaved mark gone after Ctrl+S', async () => !(await textOf(tab)).includes('●'));
  await shot('saved');

  // Usable in the smallest window, at 1280 × 800 and at full screen: every
  // tab, the ticket's buttons and the connection form's controls in view;
  // the running strategy's Stop inside the window with nothing scrolled
  // sideways; the editor about 60 columns wide (its file list, folded away
  // in a narrow window, a click away); History at least four rows.
  const controls = '.work > .tabs button, .bottom .tabs button, .ticket button[name="buy"], .ticket button[name="sell"], '
    + '.market-watch input[name="symbol"], .market-watch th, [data-field="connection-status"]';
  for (const [w, h] of [[1024, 640], [1280, 800], await screenSize()]) {
    await resize(w, h);
    const wrong = await notFitting(controls);
    if (wrong.length) throw new Error(`at ${w} × ${h}: ${wrong.slice(0, 5).join('; ')}`);

    await click('button[data-tab="editor"]');
    const columns = await until('the editor laid out', async () => (await editorColumns()) || false);
    if (columns < 60) throw new Error(`at ${w} × ${h} the editor shows ${columns} columns`);
    if (await found('.editor button[name="files"]')) {
      await click('.editor button[name="files"]');
      const tree = await notFitting('.editor [data-view="workspace"] .tree-tools button, .editor [data-file="strategies/WideRow.zv"]');
      if (tree.length) throw new Error(`at ${w} × ${h} the unfolded file list: ${tree.slice(0, 5).join('; ')}`);
      await shot(`files-${w}x${h}`);
      await click('.editor [data-file="strategies/WideRow.zv"]');
      await until('the file list folded after a file was opened from it', async () => !(await (await find('.editor [data-view="workspace"]')).isDisplayed()));
    }
    await click('button[data-tab="history"]');
    const rows = await historyRows();
    if (rows < 4) throw new Error(`at ${w} × ${h} History shows ${rows} rows of its ${(await all(deals)).length}`);
    await shot(`editor-history-${w}x${h}`);

    await click('button[data-tab="strategies"]');
    const stop = await notFitting('.strategies tr[data-strategy] button[name="stop"]');
    if (stop.length) throw new Error(`at ${w} × ${h} a strategy's Stop: ${stop.join('; ')}`);
    const sideways = await driver.executeScript(`const b = document.querySelector('.work .tab-body:not([style*="none"])');
      return b.scrollWidth > b.clientWidth + 1 ? b.scrollWidth + ' > ' + b.clientWidth : '';`);
    if (sideways) throw new Error(`at ${w} × ${h} Strategies scrolls sideways (${sideways})`);
    await shot(`strategies-${w}x${h}`);

    await click('button[data-tab="connection"]');
    const form = await notFitting('form.connection button, form.connection input, form.connection select');
    if (form.length) throw new Error(`at ${w} × ${h} the connection form: ${form.slice(0, 5).join('; ')}`);
    await shot(`usable-${w}x${h}`);
  }
  await click('button[data-tab="strategies"]');
  await click(`${strategy} button[name="stop"]`);
  await until('the strategy stopped', async () => (await textOf(`${strategy} [data-field="state"]`)) === 'stopped', 30000);
});
