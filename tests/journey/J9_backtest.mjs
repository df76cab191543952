// Back-test: the strategy, its own parameters (an enumeration set to a
// member other than its default), symbol, timeframe, days and balance
// chosen; the spread the symbol's own until one is typed, and no cost the
// run does not charge offered, the form saying what it leaves out; the
// run's progress; the statistics in words with units and the parameters
// used, the trade list at the symbol's digits and in the trader's time
// format, every trade reached page by page, each profit following from its
// prices and all of them adding up to the net profit; the trades marked on
// the run's own candles and the equity over the run, all readable in the
// smallest window and at full screen; kept across a tab switch; a cancel
// said in words.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  driver, Key, all, choose, click, env, fill, find, found, journey, noInternalTexts, press, resize, screenSize, shot, sleep, textOf, textsOf, toasts, until, visible,
} from './lib.mjs';

const sample = `/* Buys (or sells) when flat and closes a few bars later. */
enum Side { Buying = 1, Selling = 2 }
parameters {
    double lots = 0.1;
    int hold = 3;
    Side side = Side.Buying;
}
state {
    int held = 0;
}
Tick() {
    auto ps = Trade.Positions();
    if (len(ps) == 0) {
        if (side == Side.Selling) {
            Trade.Sell(_Symbol, lots);
        } else {
            Trade.Buy(_Symbol, lots);
        }
    } else {
        held = held + 1;
        if (held >= hold) {
            Trade.Close(ps[0].Ticket());
            held = 0;
        }
    }
}
`;
const workspace = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading');
mkdirSync(join(workspace, 'strategies'), { recursive: true });
writeFileSync(join(workspace, 'strategies', 'Swing.zv'), sample);

// The last whole day (UTC): today holds only minutes just after midnight.
const day = new Date(Date.now() - 86_400_000).toISOString().slice(0, 10);
const dayStart = Date.parse(`${day}T00:00:00Z`);
// The rows of the trade list's page shown, as the trader reads them.
const tradeRows = () => driver.executeScript(`return [...document.querySelectorAll('[data-view="backtest-trades"] tbody tr')]
  .map((r) => [...r.cells].map((c) => c.textContent.trim()));`);
const money = (text) => Number(text.replace(/,/g, ''));
const statTable = async () => {
  const out = {};
  for (const r of await all('[data-view="backtest-stats"] tr')) {
    const cells = await r.findElements({ css: 'td' });
    out[(await cells[0].getText()).trim()] = (await cells[1].getText()).trim();
  }
  return out;
};

// What of the results cannot be read at this size: each statistic's value,
// the first trade and the two charts, brought into view as the trader
// scrolls, must have room, lie in the window and inside every box that
// clips it, and show its texts (a chart its drawing) with nothing over them.
async function unreadable() {
  return driver.executeScript(`
    const wrong = [];
    const parts = [...document.querySelectorAll('[data-view="backtest-stats"] tr')].map((r) => [r.cells[0].textContent, r.cells[1], 8]);
    // The first trade cell by cell: a narrow window scrolls the list sideways to each.
    const heads = [...document.querySelectorAll('[data-view="backtest-trades"] thead th')].map((h) => h.textContent);
    const trade = document.querySelector('[data-view="backtest-trades"] tbody tr');
    if (trade) parts.push(...[...trade.cells].map((c, i) => ["the first trade's " + heads[i], c, 8]));
    else wrong.push('the trade list is empty');
    const charts = document.querySelectorAll('[data-view="backtest-charts"] > div');
    if (charts.length === 2) parts.push(['the price chart', charts[0], 150], ['the equity curve', charts[1], 100]);
    else wrong.push('the charts are missing');
    for (const [name, el, tall] of parts) {
      el.scrollIntoView({ block: 'center', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      if (r.width < 20 || r.height < tall) { wrong.push(name + ' has ' + Math.round(r.width) + ' × ' + Math.round(r.height) + ' px'); continue; }
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        wrong.push(name + ' lies outside the window at ' + JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round))); continue;
      }
      let cut = '';
      for (let p = el.parentElement; p && p !== document.body && !cut; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const b = p.getBoundingClientRect();
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) cut = p.className || p.tagName;
      }
      if (cut) { wrong.push(name + ' is cut off by ' + cut); continue; }
      if (el.tagName === 'TD' && el.scrollWidth > el.clientWidth + 1) { wrong.push(name + ' cuts its value'); continue; }
      // Where it shows something: the corners and middle of each of its texts; a chart's drawing inside its edges.
      const boxes = [];
      const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = texts.nextNode(); n; n = texts.nextNode()) {
        if (!n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        boxes.push(...[...range.getClientRects()].map((b) => [b.left + 1, b.top + 1, b.right - 1, b.bottom - 1]));
      }
      if (!boxes.length) boxes.push([r.left + 12, r.top + 12, r.right - 12, r.bottom - 12]);
      let covered = '';
      for (const [a, b, c, d] of boxes)
        for (const [x, y] of [[a, b], [c, b], [a, d], [c, d], [(a + c) / 2, (b + d) / 2]]) {
          // The topmost thing there other than the boxes around it (whose overlay scrollbar's reach may take the hit).
          const at = document.elementsFromPoint(x, y).find((e) => e === el || !e.contains(el));
          if (covered || !at || at === el || el.contains(at)) continue;
          covered = ' is covered at ' + JSON.stringify([x, y].map(Math.round)) + ' by '
            + (at ? at.tagName + ' ' + (at.className || at.textContent.slice(0, 20)) + ' ' + JSON.stringify(Object.values(at.getBoundingClientRect().toJSON()).map(Math.round)) : 'nothing');
        }
      if (covered) wrong.push(name + ' at ' + JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round)) + covered);
    }
    return wrong;`);
}

await journey(async () => {
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 30000);
  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await press(Key.ENTER);
  await click('[data-symbol="EURUSD"] td:first-child');

  // The strategy compiled in the editor.
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/Swing.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled module', async () => (await toasts()).some((t) => t === 'Compiled strategies/Swing.zv'), 180000);

  await click('button[data-tab="backtest"]');
  // Before any run: words where the results go, no empty chart frames.
  await visible('.backtest [data-field="bt-charts-empty"]');
  if (await found('[data-view="backtest-charts"]')) throw new Error('the back-test shows empty result charts before any run');
  await choose('.backtest select[name="bt-module"]', 'the strategy in the back-test form', (v) => v === 'strategies/Swing.tbc');
  // No cost the run leaves out is offered; the form says in words what it does not model.
  for (const name of ['bt-commission', 'bt-commissionValue', 'bt-sizing', 'bt-sizingValue', 'bt-slippage'])
    if (await found(`.backtest [name="${name}"]`)) throw new Error(`the form offers ${name}, which the run does not apply`);
  // The strategy's own parameters, its enumeration by its members' names at its default.
  const sides = await until('the side offered by name', async () => {
    const o = await driver.executeScript(`const s = document.querySelector('.backtest select[name="bt-param-side"]');
      return s && [[...s.options].map((o) => o.textContent), s.options[s.selectedIndex]?.textContent];`);
    return o && o[0].length > 0 && o;
  });
  if (sides[0].join(',') !== 'Buying,Selling' || sides[1] !== 'Buying') throw new Error(`the side offered as ${JSON.stringify(sides)}`);
  const lots = await (await visible('.backtest input[name="bt-param-lots"]')).getProperty('value');
  if (lots !== '0.1') throw new Error(`the lots field reads "${lots}", not its default 0.1`);
  await choose('.backtest select[name="bt-param-side"]', 'Selling in the side field', (_, text) => text === 'Selling');
  // A trade every other bar: more trades than a page of the list holds.
  await fill(['.backtest input[name="bt-param-hold"]', 'x']);
  await until('a hold in letters refused', async () => /must be a number/.test(await textOf('.backtest [data-field="bt-param-error-hold"]')));
  if (await (await visible('.backtest button[name="run-backtest"]')).isEnabled()) throw new Error('Run can be pressed with a hold in letters');
  await fill(['.backtest input[name="bt-param-hold"]', '1']);
  const plain = await textOf('.backtest [data-field="bt-not-modelled"]');
  if (!/commission/.test(plain) || !/slippage/.test(plain)) throw new Error(`the form says of what it leaves out: "${plain}"`);

  // The spread: the chosen symbol's own, in points, until one is typed.
  if (!(await found('[data-symbol="XAUUSD"]'))) {
    await fill(['.market-watch input[name="symbol"]', 'XAUUSD']);
    await press(Key.ENTER);
  }
  await until('XAUUSD quoted in the market watch', async () => /^\d+$/.test(await textOf('[data-symbol="XAUUSD"] [data-field="spread"]')), 20000);
  const spreadOf = async (symbol) => {
    const field = await visible('.backtest input[name="bt-spreadPoints"]');
    const [value, title] = [await field.getProperty('value'), await field.getAttribute('title')];
    const watch = Number(await textOf(`[data-symbol="${symbol}"] [data-field="spread"]`));
    // Taken once when the symbol was chosen: the watch's spread has moved a little since, by a tick's widening at most.
    return /^[1-9]\d*$/.test(value) && title.includes(symbol) && Number(value) >= watch * 0.3 && Number(value) <= watch * 3.5 && Number(value);
  };
  await fill(['.backtest input[name="bt-symbol"]', 'XAUUSD']);
  const gold = await until('the spread field on XAUUSD\'s spread', () => spreadOf('XAUUSD'));
  await fill(['.backtest input[name="bt-symbol"]', 'EURUSD']);
  const euro = await until('the spread field on EURUSD\'s spread', () => spreadOf('EURUSD'));
  console.log(`spread XAUUSD ${gold} points, EURUSD ${euro} points`);
  await fill(['.backtest input[name="bt-spreadPoints"]', '7'], ['.backtest input[name="bt-symbol"]', 'XAUUSD']);
  await fill(['.backtest input[name="bt-symbol"]', 'EURUSD']);
  const typed = await (await find('.backtest input[name="bt-spreadPoints"]')).getProperty('value');
  if (typed !== '7') throw new Error(`a typed spread of 7 reads "${typed}" after another symbol was chosen`);

  await fill(['.backtest input[name="bt-symbol"]', 'EURUSD'], ['.backtest input[name="bt-from"]', day], ['.backtest input[name="bt-to"]', day],
    ['.backtest input[name="bt-balance"]', 'lots']);
  await until('a balance in letters refused', async () => /positive number/.test(await textOf('[data-field="bt-problem-balance"]')));
  if (await (await visible('.backtest button[name="run-backtest"]')).isEnabled()) throw new Error('Run can be pressed with a balance in letters');
  await fill(['.backtest input[name="bt-balance"]', '5000']);
  await choose('.backtest select[name="bt-timeframe"]', 'the 5-minute timeframe', (v) => v === '5m');
  await shot('settings');

  await click('.backtest button[name="run-backtest"]');
  await until('the progress bar', async () => (await found('[data-field="backtest-progress"] progress')) || (await found('[data-view="backtest-stats"]')));
  await shot('progress');
  await until('the statistics', async () => {
    const failed = await textOf('[data-field="backtest-error"]');
    if (failed) throw new Error(`the back-test failed: ${failed}`);
    return found('[data-view="backtest-stats"]');
  }, 120000);
  const s = await statTable();
  console.log(`statistics ${JSON.stringify(s)}`);
  const expect = { 'Total return': /^-?\d+\.\d{2} %$/, 'Maximum drawdown': /^\d+\.\d{2} %$/, 'Sharpe ratio': /^-?\d+\.\d{2}$|^—$/,
    'Profit factor': /^\d+\.\d{2}$|^—$/, 'Win rate': /^\d+\.\d{2} %$/, 'Number of trades': /^[1-9][\d,]*$/ };
  for (const [name, form] of Object.entries(expect))
    if (!form.test(s[name] ?? '')) throw new Error(`the statistic "${name}" reads "${s[name]}"`);
  // The trade list: times as the trader reads them, prices at five digits.
  const trades = await all('[data-view="backtest-trades"] tbody tr');
  if (trades.length === 0) throw new Error('the trade list is empty');
  const cells = await textsOf('[data-view="backtest-trades"] tbody tr:first-child td');
  // The program's own date-time form, as the terminal shows it.
  if (!/^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}|\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}\s?[AP]M)$/.test(cells[0])) throw new Error(`a trade's time reads "${cells[0]}"`);
  if (!/^(buy|sell)$/.test(cells[2])) throw new Error(`a trade's side reads "${cells[2]}"`);
  // At the symbol's five digits, or with the digits more a fill between its price steps has.
  if (!/^1\.\d{5,8}$/.test(cells[4])) throw new Error(`a trade's entry reads "${cells[4]}"`);

  // The parameters the run was given, the side chosen among them and acting.
  const used = await textOf('.backtest [data-field="bt-parameters-used"]');
  if (used !== 'Parameters: lots 0.1, hold 1, side Selling') throw new Error(`the results name the parameters used as "${used}"`);

  // Every trade, page by page to the last: each profit follows from its
  // prices (a lot is 100,000 euros, the profit in dollars), and all of them
  // add up to the net profit shown, each rounded to the cent.
  const listed = [];
  let shownFirst = '';
  for (let page = 1; ; page++) {
    const rows = await until(`page ${page} of the trade list`, async () => {
      const r = await tradeRows();
      return r.length > 0 && JSON.stringify(r[0]) !== shownFirst && r;
    });
    shownFirst = JSON.stringify(rows[0]);
    listed.push(...rows);
    const next = await found('.backtest button[name="trades-next"]');
    if (!next || !(await next.isEnabled())) break;
    if (page === 1) await shot('trades-first-page');
    await click('.backtest button[name="trades-next"]');
  }
  await shot('trades-last-page');
  const count = Number(s['Number of trades'].replace(/,/g, ''));
  if (listed.length !== count) throw new Error(`the trade list reaches ${listed.length} trades of the ${count} counted`);
  if (!(count > 100)) throw new Error(`the run made ${count} trades: too few to need a second page`);
  let sum = 0;
  for (const [opened, , side, size, entry, exit, profit] of listed) {
    if (side !== 'sell') throw new Error(`a ${side} on ${opened} though the side chosen was Selling`);
    const fromPrices = (Number(entry) - Number(exit)) * Number(size) * 100_000;
    // The prices are shown to a thousandth of a point, the profit to the cent.
    if (!(Math.abs(fromPrices - money(profit)) <= 0.005 + Number(size) * 100_000 * 1e-8 + 1e-6))
      throw new Error(`the trade opened ${opened} sold at ${entry} and bought back at ${exit} (${size} lots) shows a profit of ${profit}, not ${fromPrices.toFixed(4)}`);
    sum += money(profit);
  }
  const net = money(s['Net profit'] ?? 'NaN');
  console.log(`${listed.length} trades listed, profits adding to ${sum.toFixed(2)}, net profit shown ${s['Net profit']}`);
  if (!(Math.abs(sum - net) <= 0.005 * (listed.length + 1) + 1e-6))
    throw new Error(`the profits listed add up to ${sum.toFixed(2)}, the net profit reads ${s['Net profit']}`);
  const last = (await tradeRows()).pop();
  await click('.backtest button[name="trades-first"]');
  await until('the first page again', async () => JSON.stringify((await tradeRows())[0]) === JSON.stringify(listed[0]));
  await click('.backtest button[name="trades-last"]');
  await until('the last trade again', async () => JSON.stringify((await tradeRows()).pop()) === JSON.stringify(last));
  await click('.backtest button[name="trades-first"]');
  await until('the first page again', async () => JSON.stringify((await tradeRows())[0]) === JSON.stringify(listed[0]));

  // The run's own candles, its trades marked on them, and the equity over the run.
  const charts = await visible('[data-view="backtest-charts"]');
  const candles = Number(await charts.getAttribute('data-candles'));
  const marks = Number(await charts.getAttribute('data-marks'));
  const firstCandle = Number(await charts.getAttribute('data-first-candle'));
  const points = Number(await charts.getAttribute('data-equity-points'));
  console.log(`candles ${candles} marks ${marks} first ${new Date(firstCandle).toISOString()} equity points ${points}`);
  if (!(candles > 10)) throw new Error(`the price chart has ${candles} candles`);
  if (firstCandle < dayStart) throw new Error(`the price chart starts at ${new Date(firstCandle).toISOString()}, before the run`);
  if (!(marks > 0)) throw new Error('no trade is marked on the price chart');
  if (!(points > 1)) throw new Error(`the equity curve has ${points} points`);
  await noInternalTexts('the back-test results');
  await shot('results');
  if (s['Commission paid'] !== undefined) throw new Error(`the results report a commission the run never charges: ${s['Commission paid']}`);

  // Readable at the size it opened at, in the smallest window and at full screen.
  const opened = await driver.manage().window().getRect();
  for (const [w, h] of [[opened.width, opened.height], [1024, 640], await screenSize()]) {
    if (w !== opened.width || h !== opened.height) await resize(w, h);
    // The charts follow their boxes' size a frame later.
    let wrong = await unreadable();
    if (wrong.length) wrong = await sleep(500).then(unreadable);
    if (wrong.length) throw new Error(`at ${w} × ${h}: ${wrong.slice(0, 6).join('; ')}`);
    if (JSON.stringify(await statTable()) !== JSON.stringify(s)) throw new Error(`at ${w} × ${h} the statistics read ${JSON.stringify(await statTable())}`);
    await driver.executeScript(`document.querySelector('.backtest').scrollTop = 0;`);
    await shot(`results-${w}x${h}`);
    await driver.executeScript(`document.querySelector('[data-view="backtest-charts"]').scrollIntoView({ block: 'end' });`);
    await shot(`results-${w}x${h}-charts`);
  }
  await resize(opened.width, opened.height);

  // A look at another tab and back: the settings and the results are still there.
  await click('button[data-tab="chart"]');
  await visible('[data-view="chart"]');
  await click('button[data-tab="backtest"]');
  await visible('[data-view="backtest-stats"]');
  const kept = await (await visible('.backtest input[name="bt-balance"]')).getProperty('value');
  if (kept !== '5000') throw new Error(`after a tab switch the balance reads "${kept}"`);
  if ((await statTable())['Number of trades'] !== s['Number of trades']) throw new Error('after a tab switch the statistics changed');
  const keptSide = await driver.executeScript(`const s = document.querySelector('.backtest select[name="bt-param-side"]'); return s && s.options[s.selectedIndex]?.textContent;`);
  if (keptSide !== 'Selling') throw new Error(`after a tab switch the side reads "${keptSide}"`);
  if ((await textOf('.backtest [data-field="bt-parameters-used"]')) !== used) throw new Error('after a tab switch the parameters used are gone');
  // Kept for the next start whole: every trade with the parameters used.
  const saved = await until('the results saved', async () => {
    const v = JSON.parse(await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      window.__ZZ__.invoke('get_backtest_state', {}).then((v) => done(JSON.stringify(v)), (e) => done(JSON.stringify({ refused: String(e) })));`));
    const summary = v?.results_summary;
    return summary?.result && [summary.result.trades?.length, summary.parameters?.map((p) => `${p.label} ${p.text}`).join(', ')];
  });
  if (saved[0] !== count || `Parameters: ${saved[1]}` !== used) throw new Error(`the results saved hold ${saved[0]} trades and the parameters ${saved[1]}`);
  await shot('kept');

  // A run cancelled says so.
  await fill(['.backtest input[name="bt-from"]', new Date(Date.now() - 2 * 86_400_000).toISOString().slice(0, 10)]);
  await click('.backtest button[name="run-backtest"]');
  await click('.backtest button[name="cancel-backtest"]');
  const said = await until('the cancel said', () => textOf('[data-field="backtest-cancelled"]'), 60000);
  if (!/cancelled/i.test(said)) throw new Error(`after the cancel the view reads "${said}"`);
  await shot('cancelled');
});
