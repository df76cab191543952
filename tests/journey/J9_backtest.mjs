// Back-test: the strategy, symbol, timeframe, days and balance chosen; the
// run's progress; the statistics in words with units, the trade list at the
// symbol's digits and in the trader's time format, the trades marked on the
// run's own candles and the equity over the run; kept across a tab switch;
// a cancel said in words.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { driver, Key, all, choose, click, env, fill, found, journey, noInternalTexts, press, shot, textOf, textsOf, toasts, until, visible } from './lib.mjs';

const sample = `/* Buys when flat and closes a few bars later. */
parameters {
    double lots = 0.1;
    int hold = 3;
}
state {
    int held = 0;
}
Tick() {
    auto ps = Trade.Positions();
    if (len(ps) == 0) {
        Trade.Buy(_Symbol, lots);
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
const statTable = async () => {
  const out = {};
  for (const r of await all('[data-view="backtest-stats"] tr')) {
    const cells = await r.findElements({ css: 'td' });
    out[(await cells[0].getText()).trim()] = (await cells[1].getText()).trim();
  }
  return out;
};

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
  await choose('.backtest select[name="bt-module"]', 'the strategy in the back-test form', (v) => v === 'strategies/Swing.tbc');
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
  // Readable where they stand, not pushed out of their panel by the trade list beside them.
  const hidden = await driver.executeScript(`const box = document.querySelector('.bt-results').getBoundingClientRect();
    return [...document.querySelectorAll('[data-view="backtest-stats"] tr')].slice(0, 6)
      .filter((r) => { const b = r.getBoundingClientRect(); return b.top < box.top || b.bottom > box.bottom; })
      .map((r) => r.cells[0].textContent);`);
  if (hidden.length) throw new Error(`the statistics ${hidden.join(', ')} lie outside their panel`);

  // The trade list: times as the trader reads them, prices at five digits.
  const trades = await all('[data-view="backtest-trades"] tbody tr');
  if (trades.length === 0) throw new Error('the trade list is empty');
  const cells = await textsOf('[data-view="backtest-trades"] tbody tr:first-child td');
  // The program's own date-time form, as the terminal shows it.
  if (!/^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}|\d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2}\s?[AP]M)$/.test(cells[0])) throw new Error(`a trade's time reads "${cells[0]}"`);
  if (!/^(buy|sell)$/.test(cells[2])) throw new Error(`a trade's side reads "${cells[2]}"`);
  if (!/^1\.\d{5}$/.test(cells[4])) throw new Error(`a trade's entry reads "${cells[4]}"`);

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

  // A look at another tab and back: the settings and the results are still there.
  await click('button[data-tab="chart"]');
  await visible('[data-view="chart"]');
  await click('button[data-tab="backtest"]');
  await visible('[data-view="backtest-stats"]');
  const kept = await (await visible('.backtest input[name="bt-balance"]')).getProperty('value');
  if (kept !== '5000') throw new Error(`after a tab switch the balance reads "${kept}"`);
  if ((await statTable())['Number of trades'] !== s['Number of trades']) throw new Error('after a tab switch the statistics changed');
  await shot('kept');

  // A run cancelled says so.
  await fill(['.backtest input[name="bt-from"]', new Date(Date.now() - 2 * 86_400_000).toISOString().slice(0, 10)]);
  await click('.backtest button[name="run-backtest"]');
  await click('.backtest button[name="cancel-backtest"]');
  const said = await until('the cancel said', () => textOf('[data-field="backtest-cancelled"]'), 60000);
  if (!/cancelled/i.test(said)) throw new Error(`after the cancel the view reads "${said}"`);
  await shot('cancelled');
});
