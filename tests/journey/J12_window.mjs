// Everyday window behaviour: no browser menu on right-click (nothing that
// would reload or leave the page), the program's own menu where it helps;
// Enter submits a form, Escape closes a menu, Ctrl+S saves in the editor; a
// failure said in words with what to do, and when the link tries again;
// usable at 1024 × 640 and full screen.
import {
  Key, all, choose, click, driver, env, fill, find, journey, noInternalTexts, notFitting, press, resize, rightClick,
  screenShot, screenSize, shot, sleep, textOf, toasts, until, viewableWindows, visible,
} from './lib.mjs';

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

  // No browser menu anywhere on the page (right-clicks come after the typing:
  // the driver's pointer actions make it type ";" for ":" afterwards).
  await noBrowserMenu([['the work area', '.work .tab-body'], ['the market watch heading', '.market-watch > header'],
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

  // Usable in the smallest window and at full screen: every tab, the
  // ticket's buttons and the connection form's controls in view.
  const controls = '.work > .tabs button, .bottom .tabs button, .ticket button[name="buy"], .ticket button[name="sell"], '
    + '.market-watch input[name="symbol"], [data-field="connection-status"]';
  for (const [w, h] of [[1024, 640], await screenSize()]) {
    await resize(w, h);
    const wrong = await notFitting(controls);
    if (wrong.length) throw new Error(`at ${w} × ${h}: ${wrong.slice(0, 5).join('; ')}`);
    await click('button[data-tab="connection"]');
    const form = await notFitting('form.connection button, form.connection input, form.connection select');
    if (form.length) throw new Error(`at ${w} × ${h} the connection form: ${form.slice(0, 5).join('; ')}`);
    await shot(`usable-${w}x${h}`);
  }
});
