// One long session through every panel of the real window: connect, watch
// prices, open a chart that follows live candles, buy from the ticket and see
// the position, write a strategy in the editor, compile and run it and read
// its log, and back-test it to its statistics. A screenshot after each step;
// the page's start and frame times in ZZ_OUT/measurements.txt and .json.
// ZZ_SAMPLE names the strategy source to type.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key, choose, click, driver, env, fill, find, found, journey, press, shot, textOf, toasts, until, visible } from './lib.mjs';

// The page's script errors from here on. The web view's "ResizeObserver loop
// completed with undelivered notifications" is no script error: some size
// notices wait for the next frame.
const recordPageErrors = () => driver.executeScript(`
  window.__pageErrors = [];
  addEventListener('error', (e) => { if (!e.error && /^ResizeObserver loop/.test(e.message)) return; __pageErrors.push(e.message); });
  addEventListener('unhandledrejection', (e) => __pageErrors.push(String(e.reason)));`);

// Frame times over a second while the page renders live quotes, measured in the page.
const frameTimes = () => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  let frames = 0, worst = 0, last = performance.now();
  const end = last + 1000;
  const tick = (t) => {
    worst = Math.max(worst, t - last);
    last = t;
    frames++;
    if (t < end) requestAnimationFrame(tick);
    else done({ frames, worst: Math.round(worst) });
  };
  requestAnimationFrame(tick);`);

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

async function session() {
  await visible('[data-view="market-watch"]');
  // From the start of the page load, which begins as the window is shown: an
  // upper bound, as the page is looked at every tenth of a second.
  const interactive = await driver.executeScript('return Math.round(performance.now())');
  await recordPageErrors();
  await shot('loaded');

  // A broker of the trader's own, typed in (the demo broker offered first is
  // another choice).
  await choose('form.connection select', 'the TCP broker provider', (v) => v === 'tcp');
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
    return /^connected/i.test(await textOf('[data-field="connection-status"]'));
  });
  await shot('connected');

  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  const bid = () => textOf('[data-symbol="EURUSD"] [data-field="bid"]');
  const first = await until('a quote with five digits', async () => { const t = await bid(); return /^\d+\.\d{5}$/.test(t) && t; });
  const next = await until('a newer quote', async () => { const t = await bid(); return t !== first && /^\d+\.\d{5}$/.test(t) && t; });
  await shot('prices');
  console.log(`prices ${first} ${next}`);
  const frames = await frameTimes();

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

  // A built-in indicator from the chart's list, drawn from its batches.
  const chosen = await choose('select[name="indicator"]', 'the RSI in the indicator list', (_, text) => /relative strength|RSI/i.test(text));
  await until('indicator lines on the chart', async () => Number(await chart.getAttribute('data-indicator-lines')) > 0, 30000);
  await shot('indicator');
  console.log(`indicator ${chosen}`);

  await fill(['.ticket input[name="quantity"]', '0.5']);
  await click('.ticket button[name="buy"]');
  const row = await until('the bought position in the terminal', async () => {
    for (const r of await driver.findElements(By.css('[data-position]'))) {
      const t = await r.getText();
      if (t.includes('EURUSD') && t.includes('Buy')) return r;
    }
    return undefined;
  });
  const id = await row.getAttribute('data-position');
  if (id !== '7001') throw new Error(`the bought position is ${id}, not the broker's 7001`);
  console.log(`position ${id}`);
  await shot('position');
  await until('the broker\'s order answer', async () => (await toasts()).some((t) => t.includes('Order filled')));
  await shot('order-answer');

  await click('button[data-tab="editor"]');
  await click('.editor button[title="New file"]');
  await fill(['.editor input[name="item-name"]', 'strategies/WdTrend.zv']);
  await click('.editor button[name="confirm"]');
  await until('the new file open in the editor', async () => (await textOf('.editor nav.tabs')).includes('WdTrend.zv'));
  // The language services behind the editor: hover on a global, a lexical
  // fault underlined and listed, and the members of a namespace.
  if (await found('.editor [data-testid="source-editor"]')) {
    await typeSource('int x = 5;\ndouble g(double p) { return p + x; }');
    // On the last "x", and the hover of the word there (Ctrl+K Ctrl+I).
    await press(Key.CONTROL, Key.END);
    await press(Key.ARROW_LEFT, Key.ARROW_LEFT, Key.ARROW_LEFT, Key.ARROW_LEFT);
    // The editor keeps more than one hover box; the one shown holds the text.
    const hovers = () => driver.executeScript(`return [...document.querySelectorAll('.monaco-hover-content')].map((h) => h.textContent).join(' | ')`);
    // A hover asked for before the language service has read the new text
    // stays empty: it is asked for again until it answers.
    await until('the hover of the global', async () => {
      await press(Key.ESCAPE);
      await press(Key.CONTROL, 'k');
      await press(Key.CONTROL, 'i');
      for (let i = 0; i < 30; i++) {
        if (/int x/.test(await hovers())) return true;
        await new Promise((r) => setTimeout(r, 100));
      }
      return false;
    }, 60000).catch(async (e) => { throw new Error(`${e.message}: the hovers read "${await hovers()}"`); });
    await press(Key.ESCAPE);
    await press(Key.CONTROL, Key.END);
    await press(Key.ENTER, 'int $ = 1;', Key.ENTER, 'Trade.');
    await until('the members of Trade offered', async () => {
      const rows = await driver.findElements(By.css('.suggest-widget .monaco-list-row .label-name'));
      return (await Promise.all(rows.map((r) => r.getText()))).includes('Buy');
    });
    await press(Key.ESCAPE);
    await until('the lexical fault listed and underlined', async () =>
      (await found('.editor .problems [data-line="3"]')) && (await found('.editor [data-testid="source-editor"] .squiggly-error')));
    await shot('editor-services');
  }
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

  const errors = await driver.executeScript('return window.__pageErrors');
  if (errors.length) throw new Error(`script errors in the page: ${errors.join(' | ')}`);
  const measured = { interactive_ms: interactive, frames_per_second: frames.frames, worst_frame_ms: frames.worst };
  writeFileSync(join(env('ZZ_OUT'), 'measurements.txt'), `interactive_ms ${interactive}\nframes_per_second ${frames.frames} worst_frame_ms ${frames.worst}\n`);
  writeFileSync(join(env('ZZ_OUT'), 'measurements.json'), `${JSON.stringify(measured)}\n`);
  console.log(`measurements ${JSON.stringify(measured)}`);
}

await journey(session);
