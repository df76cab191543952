// A trader's journey through the real window, driven from outside through
// WebKitGTK's WebDriver: connect, watch prices, open a chart that follows live
// candles, buy from the ticket and see the position, write a strategy in the
// editor, compile and run it and read its log, and back-test it to its
// statistics. A screenshot is saved after each step.
//
// Environment: ZZ_DRIVER (the driver's URL), ZZ_PROGRAM (the program), ZZ_BROKER
// and ZZ_HISTORY (the local broker and candle server), ZZ_SAMPLE (the strategy
// source to type), ZZ_OUT (the screenshot folder).
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Capabilities, Key, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};
const out = env('ZZ_OUT');
mkdirSync(out, { recursive: true });

let driver;
let current = 'start';

async function shot(step) {
  writeFileSync(join(out, `${step}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  console.log(`step ${step}`);
}

// Waits for a condition the page must reach; a miss names what did not happen.
async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch (e) {
      // The page re-renders: an element can go between finding and reading it.
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const find = (css) => driver.findElement(By.css(css));
const found = async (css) => (await driver.findElements(By.css(css)))[0];
const visible = (css) => until(css, async () => {
  const el = await found(css);
  return el && (await el.isDisplayed()) && el;
});
// Types into fields once, as a user does (select all, type over it); each
// must then read what was typed and keep it.
async function fill(...pairs) {
  for (const [css, text] of pairs) {
    const el = await visible(css);
    try {
      // Apart: WebKit's driver types nothing that follows a chord in one call.
      await el.sendKeys(Key.chord(Key.CONTROL, 'a'));
      await el.sendKeys(text);
    } catch (e) {
      throw new Error(`typing into ${css} at ${JSON.stringify(await el.getRect())}: ${e.name} ${e.message}`);
    }
  }
  // A moment for the page to render what it was told, then nothing typed may be gone.
  await new Promise((r) => setTimeout(r, 300));
  const shown = await Promise.all(pairs.map(async ([css]) => (await find(css)).getProperty('value')));
  if (!shown.every((v, i) => v === pairs[i][1]))
    throw new Error(`typed ${JSON.stringify(pairs.map(([, t]) => t))} but the fields read ${JSON.stringify(shown)}`);
}
async function click(css) {
  const el = await visible(css);
  await until(`${css} enabled`, () => el.isEnabled());
  try {
    await el.click();
  } catch (e) {
    throw new Error(`clicking ${css} at ${JSON.stringify(await el.getRect())}: ${e.name} ${e.message}`);
  }
}
async function choose(selectCss, what, pick, ms) {
  const option = await until(what, async () => {
    for (const o of await driver.findElements(By.css(`${selectCss} option`)))
      if (pick(await o.getAttribute('value'), await o.getText())) return o;
    return undefined;
  }, ms);
  await option.click();
  return option.getText();
}
const toasts = async () => Promise.all((await driver.findElements(By.css('.toast'))).map((t) => t.getText()));
const textOf = async (css) => {
  const el = await found(css);
  return el ? el.getText() : '';
};

// The strategy's source, typed as a user types it. Today's editor is a text
// area. The code editor that may replace it (its host marked
// data-testid="source-editor") takes keys on a hidden input of its own, so
// the keys go to whatever has the focus after a click into its lines; it
// closes brackets and indents by itself, so each line is typed bare in front
// of a "@" that keeps it from closing anything, Escape shuts an open
// completion list before Enter, and the "@" is deleted at the end.
async function typeSource(source) {
  const lines = source.split('\n');
  const area = await found('.editor textarea[name="source"]');
  if (area) {
    await area.sendKeys(Key.chord(Key.CONTROL, 'a'));
    // Line breaks are typed as the Enter key; a "\n" in the text is not.
    await area.sendKeys(lines.join(Key.ENTER));
    await until('the typed source in the editor', async () => (await area.getProperty('value')) === source);
    return;
  }
  const view = await visible('.editor [data-testid="source-editor"] .monaco-editor .view-lines');
  await view.click();
  const keys = (...k) => driver.actions().sendKeys(...k).perform();
  await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(Key.DELETE).perform();
  await keys('@', Key.ARROW_LEFT);
  for (const [i, line] of lines.entries()) {
    if (line.trim()) await keys(line.trim());
    if (i < lines.length - 1) await keys(Key.ESCAPE, Key.ENTER);
  }
  await keys(Key.DELETE);
  // The editor draws its lines out of order: they are read by their place.
  const shown = async () => {
    const rows = await driver.findElements(By.css('.editor [data-testid="source-editor"] .view-lines .view-line'));
    const read = await Promise.all(rows.map(async (r) => [(await r.getRect()).y, (await r.getText()).replace(/\u00a0/g, ' ').trim()]));
    return read.sort((a, b) => a[0] - b[0]).map(([, t]) => t).join('\n').trim();
  };
  const want = lines.map((l) => l.trim()).join('\n').trim();
  await until('the typed source in the code editor', async () => (await shown()) === want);
}

async function journey() {
  await visible('[data-view="market-watch"]');
  await shot('loaded');

  const form = [['form.connection input[name="url"]', env('ZZ_BROKER')],
    ['form.connection input[name="history"]', env('ZZ_HISTORY')],
    ['form.connection input[name="account_number"]', '1001'],
    ['form.connection input[name="password"]', 'demo-password']];
  await fill(...form);
  // A look at another tab and back: the form still holds what was typed.
  await click('button[data-tab="chart"]');
  await visible('[data-view="chart"]');
  await click('button[data-tab="connection"]');
  const kept = await Promise.all(form.map(async ([css]) => (await visible(css)).getProperty('value')));
  if (!kept.every((v, i) => v === form[i][1])) throw new Error(`after a tab switch the form reads ${JSON.stringify(kept)}`);
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => {
    const error = await textOf('[data-field="connection-error"]');
    if (error) throw new Error(`connection failed: ${error}`);
    return /^connected/.test((await textOf('[data-field="connection-status"]')).trim());
  });
  await shot('connected');

  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  const bid = () => textOf('[data-symbol="EURUSD"] [data-field="bid"]');
  const first = await until('a quote with five digits', async () => { const t = await bid(); return /^\d+\.\d{5}$/.test(t) && t; });
  const next = await until('a newer quote', async () => { const t = await bid(); return t !== first && /^\d+\.\d{5}$/.test(t) && t; });
  await shot('prices');
  console.log(`prices ${first} ${next}`);

  // The symbol's name in its row, as a user clicks it (the row is wider than its panel).
  await click('[data-symbol="EURUSD"] td:first-child');
  const chart = await visible('[data-view="chart"]');
  const candles = await until('candles on the chart', async () => Number(await chart.getAttribute('data-candles')) > 0 && chart.getAttribute('data-candles'), 30000);
  await until('the chart drawn', async () => (await driver.findElements(By.css('[data-view="chart"] canvas'))).length > 0);
  await shot('chart');
  console.log(`chart ${candles} candles`);
  const close = await chart.getAttribute('data-last-close');
  await until('a live candle', async () => (await chart.getAttribute('data-last-close')) !== close, 30000);
  await shot('chart-live');

  await fill(['.ticket input[name="quantity"]', '0.5']);
  await click('.ticket button[name="buy"]');
  const row = await until('the bought position in the terminal', async () => {
    for (const r of await driver.findElements(By.css('[data-position]'))) {
      const t = await r.getText();
      if (t.includes('EURUSD') && t.includes('long')) return r;
    }
    return undefined;
  });
  console.log(`position ${await row.getAttribute('data-position')}`);
  await shot('position');
  await until('the broker\'s order answer', async () => (await toasts()).some((t) => t.includes('Order filled')));
  await shot('order-answer');

  await click('button[data-tab="editor"]');
  await click('.editor button[title="New file"]');
  await fill(['.editor input[name="item-name"]', 'strategies/WdTrend.zv']);
  await click('.editor button[name="confirm"]');
  await until('the new file open in the editor', async () => (await textOf('.editor nav.tabs')).includes('WdTrend.zv'));
  await typeSource(readFileSync(env('ZZ_SAMPLE'), 'utf8'));
  await shot('written');
  await click('.editor button[name="compile"]');
  await until('the compiled module', async () => {
    const problems = await driver.findElements(By.css('.problems .error'));
    if (problems.length > 0 && (await toasts()).some((t) => t.includes('Compilation failed')))
      throw new Error(`compilation failed: ${await textOf('.problems')}`);
    return (await toasts()).some((t) => t.includes('Compiled strategies/WdTrend.zv'));
  }, 180000);
  await shot('compiled');

  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the compiled strategy in the list', (v) => v.endsWith('WdTrend.tbc'));
  const period = await visible('.strategies input[name="param-period"]');
  const periodShown = await period.getProperty('value');
  if (periodShown !== '14') throw new Error(`the period parameter shows ${periodShown}, not its default 14`);
  await click('.strategies button[name="register"]');
  await visible('.strategies [data-strategy]');
  await click('button[data-tab="log"]');
  const line = await until('the strategy\'s log line', async () => {
    for (const d of await driver.findElements(By.css('.log div'))) {
      const t = await d.getText();
      if (t.includes('Executed Successfully')) return t;
    }
    return undefined;
  }, 30000);
  if (!line.includes('EURUSD')) throw new Error(`the log line does not name the chart's symbol: ${line}`);
  await shot('strategy-log');

  await click('button[data-tab="backtest"]');
  await choose('.backtest select[name="bt-module"]', 'the strategy in the back-test form', (v) => v.endsWith('WdTrend.tbc'));
  await fill(['.backtest input[name="bt-from"]', new Date().toISOString().slice(0, 10)]);
  await click('.backtest button[name="run-backtest"]');
  const stats = await until('the back-test statistics', async () => {
    const failed = await textOf('[data-field="backtest-error"]');
    if (failed) throw new Error(`back-test failed: ${failed}`);
    return found('[data-view="backtest-stats"]');
  }, 60000);
  const names = await Promise.all((await stats.findElements(By.css('tr > :first-child'))).map((c) => c.getText()));
  if (!names.includes('Number of trades')) throw new Error(`the statistics do not name the number of trades: ${names.join(', ')}`);
  await shot('backtest');
}

async function main() {
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary: env('ZZ_PROGRAM'), args: ['--automation'] });
  driver = WebDriver.createSession(new Executor(new HttpClient(env('ZZ_DRIVER'))), caps);
  await driver.getSession();
  current = 'journey';
  try {
    await journey();
    console.log('journey passed');
  } catch (e) {
    const shown = await toasts().catch(() => []);
    // Where in the journey: the first frame of this script.
    const at = (e.stack ?? '').split('\n').find((l) => l.includes('journey.mjs'))?.trim() ?? '';
    console.error(`FAIL: ${e.name}: ${e.message} ${at}${shown.length ? ` (shown: ${shown.join(' | ')})` : ''}`);
    await shot('failure').catch(() => {});
    process.exitCode = 1;
  } finally {
    await driver.quit().catch(() => {});
  }
}

main().catch((e) => {
  console.error(`FAIL at ${current}: ${e.message}`);
  process.exitCode = 1;
});
