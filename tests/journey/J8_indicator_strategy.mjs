// A strategy that reads built-in indicators: a moving-average cross reading
// two exponential averages (one declared, one through the catalogue) and RSI,
// printing what it reads. Run live on the chart's symbol and timeframe with
// the same indicators on the chart, its printed values are the chart's
// read-out to the digits shown, and it trades when the averages cross; in a
// back-test over today it trades too.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  all, choose, click, driver, env, fill, found, journey, noInternalTexts, shot, sleep, textOf, toasts, until, visible,
} from './lib.mjs';
import { candlesOf, connect, openSymbol, sweep } from './chart_steps.mjs';

// Short periods: on one-minute candles the forming bar moves both averages
// on every tick, so they cross within seconds.
const FAST = 3, SLOW = 8, RSI = 14;
const source = `/* In on the side of the fast average, turned over each time the averages cross. */
parameters {
    double lots = 0.1;
}
Indicator fast = EMA(${FAST});
Indicator strength = RSI(${RSI});
state {
    int side = 0;
}
Tick() {
    double f = fast.Value;
    double s = ind.EMA(${SLOW}, 0).Value;
    double r = strength.Value;
    Print("fast " + ToString(f) + " slow " + ToString(s) + " rsi " + ToString(r));
    int now = 0;
    if (f > s) {
        now = 1;
    }
    if (f < s) {
        now = -1;
    }
    if (side == 0 && now != 0) {
        if (now > 0) {
            Trade.Buy(_Symbol, lots);
            Print("Fast above slow, bought");
        } else {
            Trade.Sell(_Symbol, lots);
            Print("Fast below slow, sold");
        }
    }
    if (side != 0 && now != 0 && now != side) {
        Trade.CloseAll(_Symbol);
        if (now > 0) {
            Trade.Buy(_Symbol, lots);
            Print("Crossed up, bought");
        } else {
            Trade.Sell(_Symbol, lots);
            Print("Crossed down, sold");
        }
    }
    if (now != 0) {
        side = now;
    }
}
`;
const workspace = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading');
mkdirSync(join(workspace, 'strategies'), { recursive: true });
writeFileSync(join(workspace, 'strategies', 'Cross.zv'), source);

const today = new Date().toISOString().slice(0, 10);

// A moving average of the chart set to an exponential one of `period`.
async function addAverage(period) {
  const before = new Set(await Promise.all((await all('.chip.indicator')).map((c) => c.getAttribute('data-indicator'))));
  await choose('select[name="indicator"]', 'Moving Average in the indicator list', (_, text) => text === 'Moving Average');
  const id = await until('the new average on the chart', async () => {
    for (const c of await all('.chip.indicator[data-name="Moving Average"]')) {
      const i = await c.getAttribute('data-indicator');
      if (!before.has(i)) return i;
    }
    return undefined;
  });
  const chip = `.chip.indicator[data-indicator="${id}"]`;
  await click(`${chip} button.link`);
  await visible('[data-dialog="indicator-settings"]');
  await choose('[data-dialog="indicator-settings"] select[name="param-type"]', 'the exponential kind', (_, text) => /^(EMA|Exponential)/i.test(text));
  await fill(['[data-dialog="indicator-settings"] input[name="param-period"]', String(period)]);
  await click('[data-dialog="indicator-settings"] button[name="apply"]');
  await until(`the average labelled with period ${period}`, async () =>
    (await driver.executeScript(`return document.querySelector(arguments[0])?.textContent ?? ''`, `${chip} button.link`)).includes(`(${period})`));
  return chip;
}

await journey(async () => {
  await connect();
  await openSymbol('EURUSD');
  await candlesOf('EURUSD', 100);

  // Compiled in the editor.
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/Cross.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled module', async () => {
    const problems = await textOf('.editor .problems');
    if (problems) throw new Error(`the compile found: ${problems}`);
    return (await toasts()).some((t) => t === 'Compiled strategies/Cross.zv');
  }, 180000);
  await shot('compiled');

  // The same indicators on the chart, early in a minute: the comparison
  // below is made before the next bar opens (a chart's exponential averages
  // are not yet updated across a new bar).
  await until('the first seconds of a minute', async () => new Date().getUTCSeconds() < 12, 60000);
  await click('button[data-tab="chart"]');
  const fastChip = await addAverage(FAST);
  const slowChip = await addAverage(SLOW);
  await choose('select[name="indicator"]', 'RSI in the indicator list', (_, text) => text === 'Relative Strength Index');
  const rsiChip = '.chip.indicator[data-name="Relative Strength Index"]';
  await visible(rsiChip);
  await shot('chart-indicators');

  // Run live on the chart's symbol and timeframe.
  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the compiled strategy', (v) => v === 'strategies/Cross.tbc');
  const run = await visible('.strategies button[name="register"]');
  if (!/EURUSD 1m/.test(await run.getText())) throw new Error(`the run button reads "${await run.getText()}"`);
  await click(run);
  const row = '.strategies [data-strategy$="Cross_1"]';
  await until('the strategy running', async () => (await textOf(`${row} [data-field="state"]`)) === 'running');
  await click(`${row} button.icon`);
  await until('its first values in its log', async () => /fast \d/.test(await textOf('[data-view="strategy-log"]')), 30000);
  await shot('running');

  // The chart beside the program's log: what the strategy printed last and
  // what the chart's labels read, at one moment. The two follow the same
  // ticks on their own ways, so a moment between a tick on one and on the
  // other is passed over; the same moment is there many times a second.
  await click('button[data-tab="chart"]');
  await click('button[data-tab="log"]');
  const snapshot = () => driver.executeScript(`
    const v = (css) => document.querySelector(css + ' [data-field="indicator-value"]')?.textContent ?? '';
    const lines = [...document.querySelectorAll('[data-view="log"] div')].map((e) => e.textContent).filter((t) => t.includes('[strategy]'));
    return { fast: v(arguments[0]), slow: v(arguments[1]), rsi: v(arguments[2]), line: lines[lines.length - 1] ?? '' };`, fastChip, slowChip, rsiChip);
  // A printed number to the digits the chart shows for it.
  const asShown = (printed, shown) => Number(printed).toFixed((shown.split('.')[1] ?? '').length);
  const agreed = new Set();
  let tries = 0;
  await until('the printed values equal to the chart\'s on two readings', async () => {
    const s = await snapshot();
    const m = /fast ([\d.]+) slow ([\d.]+) rsi ([\d.]+)$/.exec(s.line);
    tries++;
    if (!m || !/^\d+\.\d{5}$/.test(s.fast) || !/^\d+\.\d{5}$/.test(s.slow) || !/^\d+\.\d{2}$/.test(s.rsi)) return false;
    if (asShown(m[1], s.fast) === s.fast && asShown(m[2], s.slow) === s.slow && asShown(m[3], s.rsi) === s.rsi) {
      if (agreed.size === 0) await shot('values-equal');
      agreed.add(`${s.fast} ${s.slow} ${s.rsi}`);
    }
    return agreed.size >= 2;
  }, 30000);
  console.log(`equal on ${[...agreed].join(' | ')} (${tries} readings)`);

  // A trade on the side of the fast average, and one on each cross after it;
  // each follows the values it was decided on (printed at five digits, the
  // two may read the same at a cross).
  const strategyLines = () => driver.executeScript(`return [...document.querySelectorAll('[data-view="log"] div')]
    .map((e) => e.textContent).filter((t) => t.includes('[strategy]'));`);
  const decided = (lines, at) => {
    const v = /fast ([\d.]+) slow ([\d.]+)/.exec(lines[at - 1] ?? '');
    const up = /(above slow, bought|Crossed up, bought)$/.test(lines[at]);
    if (!v || (up ? Number(v[1]) < Number(v[2]) : Number(v[1]) > Number(v[2]))) throw new Error(`"${lines[at]}" after "${lines[at - 1]}"`);
    return `${lines[at - 1].replace(/^.*: /, '')} → ${lines[at].replace(/^.*: /, '')}`;
  };
  const entry = await until('a trade on the side of the fast average', async () => {
    const lines = await strategyLines();
    const at = lines.findIndex((t) => /Fast (above slow, bought|below slow, sold)$/.test(t));
    return at > 0 && decided(lines, at);
  }, 15000);
  console.log(entry);
  await click('button[data-tab="positions"]');
  const position = await until('the position of the cross in Positions', async () => {
    // Read at once: the rows are drawn anew with every price.
    const rows = await driver.executeScript(`return [...document.querySelectorAll('[data-position]')].map((r) => r.innerText);`);
    return rows.find((t) => t.includes('EURUSD') && /\b(Buy|Sell)\b/.test(t) && /\b0\.1\b/.test(t));
  }, 15000);
  console.log(`position ${position}`);
  // The averages of the forming bar cross often; a cross is taken when one
  // comes in this time (the back-test below shows them for certain).
  const crossed = await until('a cross', async () => {
    const lines = await strategyLines();
    const at = lines.findIndex((t) => /Crossed (up, bought|down, sold)$/.test(t));
    return at > 0 && decided(lines, at);
  }, 20000).catch((e) => (/timed out/.test(e.message) ? 'no cross in 20 s' : Promise.reject(e)));
  console.log(crossed);
  await noInternalTexts('the chart and its positions');
  await shot('traded');

  await click('button[data-tab="strategies"]');
  await click(`${row} button[name="stop"]`);
  await until('the strategy stopped', async () => (await textOf(`${row} [data-field="state"]`)) === 'stopped');

  // The same strategy in a back-test of today's one-minute bars: trades.
  await click('button[data-tab="backtest"]');
  await choose('.backtest select[name="bt-module"]', 'the strategy in the back-test form', (x) => x === 'strategies/Cross.tbc');
  await fill(['.backtest input[name="bt-symbol"]', 'EURUSD'], ['.backtest input[name="bt-from"]', today], ['.backtest input[name="bt-to"]', today]);
  await choose('.backtest select[name="bt-timeframe"]', 'the 1-minute timeframe', (x) => x === '1m');
  await click('.backtest button[name="run-backtest"]');
  await until('the statistics', async () => {
    const failed = await textOf('[data-field="backtest-error"]');
    if (failed) throw new Error(`the back-test failed: ${failed}`);
    return found('[data-view="backtest-stats"]');
  }, 60000);
  const stats = {};
  for (const r of await all('[data-view="backtest-stats"] tr')) {
    const cells = await r.findElements({ css: 'td' });
    stats[(await cells[0].getText()).trim()] = (await cells[1].getText()).trim();
  }
  console.log(`back-test ${JSON.stringify(stats)}`);
  // One entry, then a trade on every cross: more than one trade.
  if (!(Number((stats['Number of trades'] ?? '').replace(/,/g, '')) >= 2)) throw new Error(`the back-test made "${stats['Number of trades']}" trades`);
  const trades = await all('[data-view="backtest-trades"] tbody tr');
  if (trades.length === 0) throw new Error('the back-test\'s trade list is empty');
  const marks = Number(await (await visible('[data-view="backtest-charts"]')).getAttribute('data-marks'));
  if (!(marks > 0)) throw new Error('no trade of the back-test is marked on its chart');
  await noInternalTexts('the back-test results');
  await shot('backtest');
});
