// A strategy that reads built-in indicators: a moving-average cross reading
// two exponential averages (one declared, one through the catalogue) and RSI,
// printing what it reads. Run live on the chart's symbol and timeframe with
// the same indicators on the chart, its printed values are the chart's
// read-out to the digits shown, and it trades when the averages cross; in a
// back-test over the last whole day it trades too. The chart's lines go on with every new
// bar, still equal to what the strategy prints, and the log names each
// indicator as its label on the chart does and follows its newest line. A
// second strategy, with an enum parameter and a session filter on the hour,
// run from the window as it is: its enum is offered and shown by its
// members' names, its declared default acts and its filter reads the hour it
// runs in.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  all, choose, click, driver, env, fill, found, journey, noInternalTexts, shot, textOf, toasts, until, visible,
} from './lib.mjs';
import { candlesOf, chartState, connect, openSymbol } from './chart_steps.mjs';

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
// In session the hour the journey starts in and the next (it may run across
// an hour's end); outside it every other hour.
const startHour = new Date().getUTCHours();
const session = `enum Side { LongOnly = 1, ShortOnly = 2, Both = 3 }
parameters {
    Side side = Side.Both;
}
Tick() {
    int h = Time.Hour();
    if (side == Side.Both) {
        Print("side Both");
    }
    if (side == Side.LongOnly) {
        Print("side LongOnly");
    }
    if (h == ${startHour} || h == ${(startHour + 1) % 24}) {
        Print("in session at hour " + ToString(h));
    } else {
        Print("outside session at hour " + ToString(h));
    }
}
`;
writeFileSync(join(workspace, 'strategies', 'Session.zv'), session);

// The last whole day (UTC): today holds only minutes just after midnight.
const day = new Date(Date.now() - 86_400_000).toISOString().slice(0, 10);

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

  // The same indicators on the chart first: the bar that is forming now is
  // the last one they were drawn with, and the journey ends on a later one.
  const fastChip = await addAverage(FAST);
  const slowChip = await addAverage(SLOW);
  await choose('select[name="indicator"]', 'RSI in the indicator list', (_, text) => text === 'Relative Strength Index');
  const rsiChip = '.chip.indicator[data-name="Relative Strength Index"]';
  await visible(rsiChip);
  const drawnOn = Number((await chartState()).lastTime);
  await shot('chart-indicators');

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
    return { fast: v(arguments[0]), slow: v(arguments[1]), rsi: v(arguments[2]), line: lines[lines.length - 1] ?? '',
      bar: document.querySelector('[data-view="chart"]').dataset.lastTime };`, fastChip, slowChip, rsiChip);
  // A printed number to the digits the chart shows for it.
  const asShown = (printed, shown) => Number(printed).toFixed((shown.split('.')[1] ?? '').length);
  // The labels read numbers equal to the printed ones on two readings of
  // bars from `from` (ms) on.
  // On a busy machine a reading can fall between a tick on one and on the
  // other for a while: the wait is long, and one that ends says what it read.
  const equalValues = async (what, from, step) => {
    const agreed = new Set();
    let tries = 0;
    let last;
    await until(what, async () => {
      const s = await snapshot();
      last = s;
      const m = /fast ([\d.]+) slow ([\d.]+) rsi ([\d.]+)$/.exec(s.line);
      tries++;
      if (!m || Number(s.bar) < from || !/^\d+\.\d{5}$/.test(s.fast) || !/^\d+\.\d{5}$/.test(s.slow) || !/^\d+\.\d{2}$/.test(s.rsi)) return false;
      if (asShown(m[1], s.fast) === s.fast && asShown(m[2], s.slow) === s.slow && asShown(m[3], s.rsi) === s.rsi) {
        if (agreed.size === 0) await shot(step);
        agreed.add(`${s.fast} ${s.slow} ${s.rsi}`);
      }
      return agreed.size >= 2;
    }, 90000).catch((e) => {
      throw new Error(`${e.message}: ${tries} readings, equal on ${agreed.size ? [...agreed].join(' | ') : 'none'}; the last `
        + `read the labels ${last?.fast} ${last?.slow} ${last?.rsi} on the bar of ${last?.bar} (from ${from} wanted) and "${last?.line}"`);
    });
    console.log(`equal on ${[...agreed].join(' | ')} (${tries} readings)`);
  };

  // The log names the indicators by their labels, never by an inner id.
  const logLines = () => driver.executeScript(`return [...document.querySelectorAll('[data-view="log"] div')].map((e) => e.textContent);`);
  const labels = await driver.executeScript(`return arguments[0].map((c) => document.querySelector(c + ' button.link').textContent);`,
    [fastChip, slowChip, rsiChip]);
  await until('each indicator named by its label in the log', async () => {
    const lines = (await logLines()).filter((t) => t.includes('[indicator]'));
    const raw = lines.find((t) => /\bind-[a-z0-9]+-\d+/.test(t));
    if (raw) throw new Error(`the log reads "${raw}"`);
    return labels.every((l) => lines.some((t) => t.endsWith(`Indicator '${l}' Initialized on EURUSD 1m`)));
  });

  await equalValues('the printed values equal to the chart\'s on two readings', 0, 'values-equal');

  // The log follows its newest line while it is scrolled to its end, and
  // stays where the trader scrolled up to while they read.
  const logView = () => driver.executeScript(`const l = document.querySelector('[data-view="log"]');
    const read = [...l.children].find((e) => e.offsetTop + e.offsetHeight > l.scrollTop);
    return { gap: l.scrollHeight - l.scrollTop - l.clientHeight, read: read?.textContent ?? '', last: l.lastElementChild?.textContent ?? '' };`);
  const before = await logView();
  await until('the log at a newer line, scrolled to it', async () => {
    const v = await logView();
    return v.last !== before.last && v.gap < 8;
  });
  // Scrolled as a wheel does (the driver has no wheel).
  const wheel = (dy) => driver.executeScript('document.querySelector(\'[data-view="log"]\').scrollBy(0, arguments[0]);', dy);
  await wheel(-300);
  const reading = await until('the log scrolled up', async () => {
    const v = await logView();
    return v.gap > 50 && v;
  });
  await until('newer lines while the trader reads', async () => (await logView()).last !== reading.last);
  const kept = await logView();
  if (kept.read !== reading.read) throw new Error(`the log moved from "${reading.read}" to "${kept.read}" while scrolled up`);
  await wheel(100000);
  const back = await until('the log back at its end', async () => {
    const v = await logView();
    return v.gap < 8 && v;
  });
  await until('the log following again', async () => {
    const v = await logView();
    return v.last !== back.last && v.gap < 8;
  });

  // A trade on the side of the fast average, and one on each cross after it;
  // each follows the values it was decided on (printed at five digits, the
  // two may read the same at a cross).
  const strategyLines = async () => (await logLines()).filter((t) => t.includes('[strategy]'));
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
  await noInternalTexts('the chart and its positions');
  await shot('traded');

  // The same strategy in a back-test of the last whole day's one-minute bars: trades.
  // The live run goes on meanwhile.
  await click('button[data-tab="backtest"]');
  await choose('.backtest select[name="bt-module"]', 'the strategy in the back-test form', (x) => x === 'strategies/Cross.tbc');
  await fill(['.backtest input[name="bt-symbol"]', 'EURUSD'], ['.backtest input[name="bt-from"]', day], ['.backtest input[name="bt-to"]', day]);
  await choose('.backtest select[name="bt-timeframe"]', 'the 1-minute timeframe', (x) => x === '1m');
  await click('.backtest button[name="run-backtest"]');
  await until('the statistics', async () => {
    const failed = await textOf('[data-field="backtest-error"]');
    if (failed) throw new Error(`the back-test failed: ${failed}`);
    return found('[data-view="backtest-stats"]');
  }, 60000);
  // Read at once, as the table shows it.
  const stats = Object.fromEntries(await driver.executeScript(`return [...document.querySelectorAll('[data-view="backtest-stats"] tr')]
    .map((r) => [...r.querySelectorAll('td')].map((c) => c.innerText.trim())).filter((c) => c.length >= 2);`));
  console.log(`back-test ${JSON.stringify(stats)}`);
  // One entry, then a trade on every cross: more than one trade.
  if (!(Number((stats['Number of trades'] ?? '').replace(/,/g, '')) >= 2)) throw new Error(`the back-test made "${stats['Number of trades']}" trades`);
  const trades = await all('[data-view="backtest-trades"] tbody tr');
  if (trades.length === 0) throw new Error('the back-test\'s trade list is empty');
  const marks = Number(await (await visible('[data-view="backtest-charts"]')).getAttribute('data-marks'));
  if (!(marks > 0)) throw new Error('no trade of the back-test is marked on its chart');
  await noInternalTexts('the back-test results');
  await shot('backtest');

  // A bar after the one the indicators were drawn on: their lines reach it,
  // their labels read its values and these are still the ones the strategy
  // prints.
  await click('button[data-tab="chart"]');
  await click('button[data-tab="log"]');
  await until('a new bar on the chart', async () => Number((await chartState()).lastTime) > drawnOn, 65000);
  await equalValues('the printed values equal to the chart\'s on the new bar', drawnOn + 60000, 'new-bar');
  // A cross, when one came while it ran (the back-test shows them for certain).
  const lines = await strategyLines();
  const at = lines.findIndex((t) => /Crossed (up, bought|down, sold)$/.test(t));
  console.log(at > 0 ? decided(lines, at) : 'no cross while it ran live');
  await noInternalTexts('the chart and its log');

  await click('button[data-tab="strategies"]');
  await click(`${row} button[name="stop"]`);
  await until('the strategy stopped', async () => (await textOf(`${row} [data-field="state"]`)) === 'stopped');

  // The enum parameter and the session filter, run as the window runs it
  // (no parameters sent).
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/Session.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled session strategy', async () => {
    const problems = await textOf('.editor .problems');
    if (problems) throw new Error(`the compile found: ${problems}`);
    return (await toasts()).some((t) => t === 'Compiled strategies/Session.zv');
  }, 180000);
  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the session strategy', (v) => v === 'strategies/Session.tbc');
  // The enum parameter offered by its members' names, its default chosen.
  const sides = await until('the side offered by name', async () => {
    const o = await driver.executeScript(`const s = document.querySelector('.strategies select[name="param-side"]');
      return s && [[...s.options].map((o) => o.textContent), s.options[s.selectedIndex]?.textContent];`);
    return o && o[0].length > 0 && o;
  });
  if (sides[0].join(',') !== 'LongOnly,ShortOnly,Both' || sides[1] !== 'Both') throw new Error(`the side offered as ${JSON.stringify(sides)}`);
  await click(await visible('.strategies button[name="register"]'));
  const sessionRow = '.strategies [data-strategy$="Session_1"]';
  await until('the session strategy running', async () => (await textOf(`${sessionRow} [data-field="state"]`)) === 'running');
  const shownParams = await textOf(`${sessionRow} [data-field="parameters"]`);
  if (shownParams !== 'side Both') throw new Error(`its parameters shown as "${shownParams}"`);
  await click(`${sessionRow} button.icon`);
  const said = await until('its side and session in its log', async () => {
    // Line by line: each starts with its time.
    const t = (await driver.executeScript(`return [...document.querySelectorAll('[data-view="strategy-log"] div')]
      .map((e) => e.textContent).join('\\n');`));
    return /side \w+/.test(t) && /session at hour \d+/.test(t) && t;
  }, 30000);
  if (!/side Both/.test(said) || /side LongOnly/.test(said)) throw new Error(`the enum's default did not act: "${said}"`);
  const hours = [...said.matchAll(/(in|outside) session at hour (\d+)$/gm)];
  const now = new Date().getUTCHours();
  const wrong = hours.find(([, where, h]) => where !== 'in' || ![startHour, now].includes(Number(h)));
  if (wrong) throw new Error(`the session filter read "${wrong[0]}" at ${now}:00 UTC`);
  console.log(`session: ${hours.length} lines in session at hour ${hours[0][2]}`);
  await noInternalTexts('the session strategy and its log');
  await shot('session');
  await click(`${sessionRow} button[name="stop"]`);
  await until('the session strategy stopped', async () => (await textOf(`${sessionRow} [data-field="state"]`)) === 'stopped');
});
