// The window measure's step of a trader's working screen: a long chart with
// an indicator, a live strategy writing to the Log a few lines a second and
// the Back-test tab open, against the demo broker's ordinary feed. Taken by
// measure.mjs, which hands in its own ways to run scripts in the page and to
// time frames and CPU; run as its own script by tools that profile it.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { choose, click, env, fill, found, shot, textOf, toasts, until, visible } from './lib.mjs';

export const loadSymbol = 'EURUSD';
export const linesPerSecond = 4;

// Counts ticks and writes a numbered line every `every` of them: the numbers
// tell how many lines it wrote in a stretch.
const source = `/* Writes a numbered line to the log every few ticks. */
parameters {
    int every = 10;
    int run = 1;
}
state {
    int ticks = 0;
    int lines = 0;
}
Tick() {
    ticks = ticks + 1;
    if (ticks >= every) {
        ticks = 0;
        lines = lines + 1;
        Print("line " + ToString(lines) + " of run " + ToString(run));
    }
}
`;

// The strategy's file in the workspace, before the program starts (the
// editor lists the workspace as it is when the window opens).
export function writeLoadStrategy() {
  const folder = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading', 'strategies');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'LogLines.zv'), source);
}

// The newest line number the strategy's run `args[0]` wrote, as the Log shows it.
const newestLine = `const rows = document.querySelectorAll('[data-view="log"] > div');
  for (let i = rows.length - 1; i >= 0; i--) {
    const m = /line (\\d+) of run (\\d+)/.exec(rows[i].textContent);
    if (m && Number(m[2]) === args[0]) return Number(m[1]);
  }
  return 0;`;

// The compiled strategy started on the chart's symbol and timeframe, a line
// every `every` ticks, as the `n`th run from the window; answers its row.
async function start(every, n) {
  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the compiled strategy', (v) => v === 'strategies/LogLines.tbc');
  await fill(['.strategies input[name="param-every"]', String(every)], ['.strategies input[name="param-run"]', String(n)]);
  const run = await visible('.strategies button[name="register"]');
  if (!new RegExp(`${loadSymbol} 1m`).test(await run.getText())) throw new Error(`the run button reads "${await run.getText()}"`);
  await click(run);
  const row = `.strategies [data-strategy$="LogLines_${n}"]`;
  await until('the strategy running', async () => (await textOf(`${row} [data-field="state"]`)) === 'running', 30000);
  return row;
}
async function stop(row) {
  await click('button[data-tab="strategies"]');
  await click(`${row} button[name="stop"]`);
  await until('the strategy stopped', async () => (await textOf(`${row} [data-field="state"]`)) === 'stopped', 30000);
}

// `inPage(body, ...args)` runs a script in the program's page, `measured(run)`
// times the frames `run` gives back and the CPU of the program's processes
// over it. Answers each round's figures and the strategy's setting.
export async function strategyLoad({ inPage, measured, candles, rounds }) {
  // The chart of the symbol, dragged back as a trader does until it holds `candles`.
  if (!(await found(`[data-view="market-watch"] [data-symbol="${loadSymbol}"]`))) {
    await fill(['.market-watch input[name="symbol"]', loadSymbol]);
    await click('.market-watch form button');
  }
  await visible(`[data-view="market-watch"] [data-symbol="${loadSymbol}"]`);
  await click('button[data-tab="chart"]');
  const held = await inPage(`
    const [symbol, least] = args;
    const chart = () => document.querySelector('[data-view="chart"]');
    document.querySelector('[data-view="market-watch"] [data-symbol="' + symbol + '"] td').click();
    const t0 = performance.now();
    for (;;) {
      const c = chart();
      const n = c && c.dataset.symbol === symbol ? Number(c.dataset.candles) : 0;
      if (n >= least) return n;
      if (c && c.dataset.historyComplete && c.dataset.symbol === symbol) throw new Error('the history of ' + symbol + ' ended at ' + n + ' candles');
      if (performance.now() - t0 > 300000) throw new Error('after 300 s the chart of ' + symbol + ' holds ' + n + ' candles');
      if (n > 1) {
        const g = grab(c.querySelector('.chart-host'));
        g.move(10);
        g.move(20);
        g.move(1e6);
        g.release(1e6);
      }
      await frame();
    }`, loadSymbol, candles);
  console.log(`chart ${loadSymbol}: ${held} candles`);
  const newest = await found('button[name="chart-newest"]');
  if (newest) await click('button[name="chart-newest"]');
  await until('the chart at its newest bar', async () => !(await found('button[name="chart-newest"]')), 30000);

  // RSI (14, its default) on it.
  const rsi = 'Relative Strength Index';
  await choose('select[name="indicator"]', `${rsi} in the indicator list`, (_, text) => text === rsi);
  await visible(`.chip.indicator[data-name="${rsi}"]`);
  await until(`${rsi} drawn over the history`, async () => {
    const v = await textOf(`.chip.indicator[data-name="${rsi}"] [data-field="indicator-value"]`);
    return /^\d+(\.\d+)?$/.test(v.trim());
  }, 120000);
  await shot('load-chart-rsi');

  // The strategy compiled in the editor and started on the chart's symbol,
  // a line every `every` ticks of its quotes.
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/LogLines.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled strategy', async () => {
    const problems = await textOf('.editor .problems');
    if (problems) throw new Error(`the compile found: ${problems}`);
    return (await toasts()).some((t) => t === 'Compiled strategies/LogLines.zv');
  }, 180000);
  // Its ticks come as the broker quotes the symbol: it writes a line on each
  // for a while, then runs again writing one every so many as make about
  // `linesPerSecond` lines a second.
  await click('button[data-tab="log"]');
  const counted = await start(1, 1);
  const at = await until('the strategy\'s lines in the Log', async () => (await inPage(newestLine, 1)) > 1 && [await inPage(newestLine, 1), performance.now()], 60000);
  await inPage('await frames(args[0]); return 0;', 5000);
  const rate = (((await inPage(newestLine, 1)) - at[0]) * 1000) / (performance.now() - at[1]);
  await stop(counted);
  const every = Math.max(1, Math.round(rate / linesPerSecond));
  const row = await start(every, 2);

  // The Back-test tab in the work area, the Log below.
  await click('button[data-tab="backtest"]');
  await visible('[data-view="backtest"]');
  await until('the strategy\'s lines in the Log', async () => (await inPage(newestLine, 2)) > 1, 60000);
  await shot('load-backtest-tab');

  const out = [];
  for (let i = 0; i < rounds; i++) {
    const first = await inPage(newestLine, 2);
    const t0 = performance.now();
    const figures = await measured(() => inPage('return frames(args[0]);', 4000));
    const last = await inPage(newestLine, 2);
    out.push({ ...figures, log_lines_per_second: Math.round(((last - first) * 10000) / (performance.now() - t0)) / 10 });
  }
  // Every line the strategy wrote is still there to read, the newest last.
  const shownLast = await inPage(newestLine, 2);
  if (!(shownLast > 0)) throw new Error('no line of the strategy in the Log after the rounds');
  return { rounds: out, every, ticks_per_second: Math.round(rate * 10) / 10, candles: held };
}
