// A trader's day in the real window, shared by the J13 journey and the
// day-in-the-life tool (tools/day): the steps a trader takes, and what is
// read meanwhile from the screen and from the program's own processes.
//
//   processes()       the program's processes (the main one and WebKit's),
//                     each with RSS and PSS (smaps_rollup), threads,
//                     descriptors and CPU since the last sample
//   frameTimes(ms)    the page's frame times over a window, measured in the
//                     page with requestAnimationFrame
//   recordFrames()    the same recorded in the page all along, read and
//                     cleared by framesSince() at each sample
//   addToWatch(list)  symbols typed into the market watch's Add symbol
//   Orders            every order sent and its fate, in the screen's words
//   newestIsLive()    whether the chart's newest candle holds the market
//                     time shown on screen
//   restartBroker()   the demo broker stopped and started on its ports
//                     (stopBroker() and startBroker() each half)
import { spawn } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Key, all, choose, click, driver, env, fill, found, press, shot, sleep, textOf, toasts, until, visible } from './lib.mjs';
import { candlesOf, chartState, openSymbol } from './chart_steps.mjs';

export { candlesOf, chartState, openSymbol };

// ---- the program's processes ------------------------------------------------

const ticksPerSecond = 100;  // USER_HZ on Linux
const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
};
const field = (text, name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text) ?? [])[1] ?? NaN);

function pids() {
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number);
}
function parentOf(pid) {
  // The command name may hold spaces and parentheses: fields after the last ')'.
  const stat = read(`/proc/${pid}/stat`);
  const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return { ppid: Number(rest[1]), cpu: Number(rest[11]) + Number(rest[12]) };
}

// `roots` and every process below them.
function withChildren(roots) {
  const list = pids();
  const parents = new Map(list.map((p) => [p, parentOf(p).ppid]));
  const out = new Set(roots);
  for (let grew = true; grew;) {
    grew = false;
    for (const [p, pp] of parents) if (!out.has(p) && out.has(pp)) { out.add(p); grew = true; }
  }
  return [...out];
}
// A program file built again while it runs reads as "<path> (deleted)".
const runsFile = (pid, program) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, '') === program;
  } catch {
    return false;
  }
};

// The main process (the one running the program's file in this run's
// isolated home: another run's program may be going beside it) and every
// process below it (WebKitWebProcess, WebKitNetworkProcess, ...).
export function programPids() {
  const program = realpathSync(env('ZZ_PROGRAM'));
  const home = `HOME=${env('ZZ_HOME')}`;
  return withChildren(pids().filter((p) => runsFile(p, program) && read(`/proc/${p}/environ`).split('\0').includes(home)));
}
// The processes running `binary` and every process below them.
export const treeOf = (binary) => withChildren(pids().filter((p) => runsFile(p, realpathSync(binary))));

// CPU time in seconds of each of the processes, summed by name.
export function cpuByName(list) {
  const out = {};
  for (const pid of list) {
    const name = read(`/proc/${pid}/comm`).trim();
    if (name) out[name] = (out[name] ?? 0) + parentOf(pid).cpu / ticksPerSecond;
  }
  return out;
}

let lastCpu = new Map();  // pid -> [ticks, at ms]
export function processes() {
  const now = Date.now();
  const out = [];
  const seen = new Map();
  for (const pid of programPids()) {
    const status = read(`/proc/${pid}/status`);
    if (!status) continue;
    const rollup = read(`/proc/${pid}/smaps_rollup`);
    let fds = NaN;
    try {
      fds = readdirSync(`/proc/${pid}/fd`).length;
    } catch {
      // Gone meanwhile.
    }
    const { cpu } = parentOf(pid);
    const before = lastCpu.get(pid);
    seen.set(pid, [cpu, now]);
    out.push({
      pid,
      name: read(`/proc/${pid}/comm`).trim(),
      rssMB: field(rollup, 'Rss') / 1024,
      pssMB: field(rollup, 'Pss') / 1024,
      threads: field(status, 'Threads'),
      fds,
      // Percent of one core since the last sample of this process.
      cpu: before && now > before[1] ? ((cpu - before[0]) / ticksPerSecond) / ((now - before[1]) / 1000) * 100 : NaN,
    });
  }
  lastCpu = seen;
  return out;
}

export const f1 = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
export function processLines(list) {
  return list.map((p) => `${p.name}[${p.pid}] rss ${f1(p.rssMB)} MB pss ${f1(p.pssMB)} MB threads ${p.threads} fds ${p.fds} cpu ${f1(p.cpu)} %`);
}

// ---- the page's frames --------------------------------------------------------

// Frame times over `ms` of the page's own frames: the median and the worst
// gap between two frames, and how many there were; and the elements the page holds then.
export async function frameTimes(ms = 2000) {
  return driver.executeAsyncScript(`
    const [ms, done] = arguments;
    const times = [];
    const end = performance.now() + ms;
    const frame = (t) => {
      times.push(t);
      if (t < end) requestAnimationFrame(frame);
      else {
        const gaps = times.slice(1).map((x, i) => x - times[i]).sort((a, b) => a - b);
        done({ frames: gaps.length, median: gaps[Math.floor(gaps.length / 2)] ?? NaN, worst: gaps[gaps.length - 1] ?? NaN,
          nodes: document.getElementsByTagName('*').length });
      }
    };
    requestAnimationFrame(frame);`, ms);
}
export const frameLine = (f) => `frames ${f.frames}${f.seconds ? ` over ${f1(f.seconds)} s` : ''} median ${f1(f.median)} ms `
  + `worst ${f1(f.worst)} ms elements ${f.nodes ?? '-'}${f.restarted ? ' (the page started again since the last sample: recorded anew from now)' : ''}`;

// Every gap between two of the page's frames, kept in the page from now on
// (once per page: a page started again starts its own, and says so).
const recorder = `if (!window.__zzFrames) {
    const r = window.__zzFrames = { gaps: [], last: 0 };
    const tick = (t) => {
      if (r.last) r.gaps.push(t - r.last);
      r.last = t;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return true;
  }
  return false;`;
export const recordFrames = (d = driver) => d.executeScript(recorder);
// The frames recorded since the last read (or since recording began): the
// median and the worst gap, how many and over how long; and the elements
// the page holds now.
export async function framesSince(d = driver) {
  const f = await d.executeScript(`
    const r = window.__zzFrames;
    if (!r) return null;
    const gaps = r.gaps.sort((a, b) => a - b);
    r.gaps = [];
    return { frames: gaps.length, median: gaps[Math.floor(gaps.length / 2)] ?? NaN, worst: gaps[gaps.length - 1] ?? NaN,
      seconds: gaps.reduce((a, b) => a + b, 0) / 1000, nodes: document.getElementsByTagName('*').length };`);
  if (f) return f;
  // No recorder: the page was started again since the last read.
  await recordFrames(d);
  return { frames: 0, median: NaN, worst: NaN, seconds: 0, nodes: NaN, restarted: true };
}

// ---- the connection -------------------------------------------------------------

export const status = () => textOf('[data-field="connection-status"]');
export async function connect() {
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await status()), 60000);
}

// ---- the market watch -------------------------------------------------------------

// Symbols added as a trader adds them, each typed into Add symbol and sent
// with its form (the page's own input and submit events, dispatched in the
// page: through the driver each would take a few round trips), the next
// once the field is empty again (the back end took it) or the page says it
// is already listed; any other word of the page's stops it. The rows are
// drawn only in view, so the field is what tells. Each script the driver
// runs adds what it can in about 10 s and says how far it got: with the
// last symbol's wait of up to 60 s it stays well within the driver's wait
// for a script (window.mjs), however slowly the back end takes them.
export async function addToWatch(names) {
  for (let at = 0; at < names.length;) {
    const got = await driver.executeAsyncScript(`
      const [list, from, done] = arguments;
      const input = document.querySelector('.market-watch input[name="symbol"]');
      if (!input) return done({ error: 'no Add symbol field' });
      const type = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      const said = () => document.querySelector('.market-watch [data-field="add-error"]')?.textContent ?? '';
      const began = performance.now();
      const add = (i) => {
        if (i >= list.length || performance.now() - began > 10000) return done({ next: i });
        type.call(input, list[i]);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.form.requestSubmit();
        const sent = performance.now();
        const look = () => {
          // The words of an earlier symbol may still be on screen: only this one's count.
          const words = said();
          if (words.includes(list[i] + ' is already')) return add(i + 1);
          if (words && !words.includes('is already')) return done({ error: list[i] + ': ' + words });
          if (input.value === '') return add(i + 1);
          if (performance.now() - sent > 60000) return done({ error: list[i] + ': still in the field after 60 s' });
          setTimeout(look, 1);
        };
        look();
      };
      add(from);`, names, at);
    if (got.error) throw new Error(`adding to the market watch: ${got.error}`);
    at = got.next;
  }
}

// How many symbols the market watch lists: the rows drawn and the room
// kept for those out of view.
export const watchLength = () => driver.executeScript(`
  const rows = [...document.querySelectorAll('[data-view="market-watch"] tr[data-symbol]')];
  const room = [...document.querySelectorAll('[data-view="market-watch"] tr.spacer')].reduce((a, r) => a + r.getBoundingClientRect().height, 0);
  // A row's height: the most rows' (the first one drawn may be a pixel taller).
  const heights = rows.map((r) => r.getBoundingClientRect().height).sort((a, b) => a - b);
  const row = heights[Math.floor(heights.length / 2)] || 1;
  return rows.length + Math.round(room / row);`);

// ---- orders and their fate ------------------------------------------------------

// The open positions as Positions lists them: [{ id, symbol, side, volume }].
export async function positions() {
  await click('button[data-tab="positions"]');
  return driver.executeScript(`return [...document.querySelectorAll('[data-view="positions"] tr[data-position]')].map((r) =>
    ({ id: r.dataset.position, symbol: r.cells[1]?.textContent ?? '', side: r.cells[2]?.textContent ?? '',
       volume: r.querySelector('[data-field="volume"]')?.textContent ?? '' }));`);
}
// The toasts shown now, with their kind: [{ kind, text }].
const shownToasts = () => driver.executeScript(
  `return [...document.querySelectorAll('.toast')].map((t) => ({ kind: t.classList.contains('error') ? 'error' : t.classList.contains('ok') ? 'ok' : 'info', text: t.querySelector('.toast-text')?.textContent ?? '' }));`);

// An order's answer as the screen words it: the broker's text with its code
// or the order's or position's number.
const answer = /\((?:code -?\d+|order \d+|position \d+)\)$|order/i;
const sameOrder = (o) => (p) => p.symbol === o.symbol && p.side.toLowerCase() === o.side && Number(p.volume) === Number(o.quantity);

export class Orders {
  constructor() {
    this.list = [];  // { n, what, symbol, side, quantity, fate, words }
  }

  // The ticket's order on the market watch's row of `symbol`, and its fate
  // as the screen tells it: the ticket's refusal (failed), the broker's
  // refusal in a toast (refused), a new position of that symbol, side and
  // volume in Positions (filled, with the toast's words), or unknown when
  // nothing came back.
  async place(symbol, side, quantity, ms = 15000) {
    const order = { n: this.list.length + 1, what: `${side} ${quantity} ${symbol}`, symbol, side, quantity, fate: 'unknown', words: '' };
    this.list.push(order);
    const before = (await positions()).filter(sameOrder(order)).map((p) => p.id);
    await click(`[data-view="market-watch"] [data-symbol="${symbol}"] td`);
    await visible('.ticket');
    await fill(['.ticket input[name="quantity"]', String(quantity)]);
    const toastsBefore = new Set((await shownToasts()).map((t) => t.text));
    await click(`.ticket button[name="${side}"]`);
    order.sentAt = Date.now();
    let words = '';
    await until(`an answer to order ${order.n}`, async () => {
      const refusal = await textOf('.ticket [data-error="ticket"]');
      if (refusal) {
        order.fate = 'failed';
        order.words = refusal;
        return true;
      }
      // The broker's answers, not the link's own messages (a drop, a retry).
      const shown = (await shownToasts()).filter((t) => !toastsBefore.has(t.text) && answer.test(t.text));
      const refused = shown.find((t) => t.kind === 'error');
      if (refused) {
        order.fate = 'refused';
        order.words = refused.text;
        return true;
      }
      words = shown.find((t) => t.kind === 'ok' && /filled/i.test(t.text))?.text ?? words;
      const opened = (await positions()).filter(sameOrder(order)).find((p) => !before.includes(p.id));
      if (opened) {
        order.fate = 'filled';
        order.position = opened.id;
        order.words = words || `position ${opened.id} in Positions`;
        return true;
      }
      return false;
    }, ms).catch(() => {
      order.words = 'no answer on screen';
    });
    return order;
  }

  // Orders still unknown after a reconnect: filled when Positions shows a
  // position of their symbol, side and volume that was not there before
  // the drop, else not filled.
  async settleAfterReconnect(before) {
    const known = new Set(before.map((p) => p.id));
    const now = await positions();
    for (const o of this.list.filter((x) => x.fate === 'unknown')) {
      const opened = now.filter(sameOrder(o)).find((p) => !known.has(p.id));
      o.fate = opened ? 'filled (settled after the reconnect)' : 'not filled (settled after the reconnect)';
      o.words = opened ? `position ${opened.id} in Positions` : 'no such position in Positions';
      if (opened) known.add(opened.id);
    }
  }

  counts() {
    const c = {};
    for (const o of this.list) c[o.fate] = (c[o.fate] ?? 0) + 1;
    return c;
  }
  lines() {
    return this.list.map((o) => `order ${o.n} ${o.what}: ${o.fate} (${o.words})`);
  }
}

// Closes the open positions from their rows (but those of `except`, a
// strategy's symbol).
export async function closeAll(except = '', ms = 30000) {
  await click('button[data-tab="positions"]');
  await until('the positions closed', async () => {
    const open = (await positions()).filter((p) => p.symbol !== except);
    if (open.length === 0) return true;
    const button = await found(`[data-view="positions"] tr[data-position="${open[0].id}"] button[name="close"]`);
    if (button) await button.click().catch(() => {});
    await sleep(300);
    return false;
  }, ms);
}

// ---- the chart -------------------------------------------------------------------

const timeframeMs = { '1m': 60_000, '5m': 300_000, '15m': 900_000, '30m': 1_800_000, '1h': 3_600_000, '4h': 14_400_000, '1d': 86_400_000 };

// The chart's newest candle against the market time on screen: live when
// that time falls in the candle's bucket. The screen writes the time in the
// trader's locale to the second; the page reads it back the same way.
export async function newestIsLive() {
  return driver.executeScript(`
    const tf = ${JSON.stringify(timeframeMs)};
    const chart = document.querySelector('[data-view="chart"]')?.dataset ?? {};
    const shown = (document.querySelector('[data-field="market-time"]') ?? document.querySelector('[data-field="top-market-time"]'))?.textContent?.trim() ?? '';
    const last = Number(chart.lastTime);
    const length = tf[chart.timeframe] ?? 60000;
    let locale = navigator.language || 'en-US';
    try { new Intl.DateTimeFormat(locale); } catch { locale = 'en-US'; }
    const f = new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' });
    let live = false;
    if (last > 0 && shown) for (let t = last; t < last + length && !live; t += 1000) live = f.format(new Date(t)) === shown;
    return { live, symbol: chart.symbol, timeframe: chart.timeframe, last: last > 0 ? new Date(last).toISOString() : '', market: shown };`);
}
// Waits for the newest candle to be the live one (a new minute may begin
// between the two reads, and a reconnect takes the quotes a moment).
export async function untilLive(where, ms = 30000) {
  let seen;
  try {
    return await until(`the newest candle to be the live one ${where}`, async () => {
      seen = await newestIsLive();
      return seen.live && seen;
    }, ms);
  } catch (e) {
    throw new Error(`${e.message}: ${seen ? `${seen.symbol} ${seen.timeframe} newest candle ${seen.last}, market time "${seen.market}"` : 'no chart'}`);
  }
}

// Back through the history: the chart dragged to the right, as a trader
// pulls older candles into view, until it holds more than before.
// `drags` drags each over `share` of the chart's width; nearing the oldest
// candle held asks for an older page.
export async function scrollBack(drags = 3, share = 0.8) {
  const host = await visible('.chart-host');
  const { width } = await host.getRect();
  const before = Number((await chartState()).candles);
  const reach = Math.floor((width * share) / 2);
  for (let i = 0; i < drags; i++) {
    await driver.actions().move({ origin: host, x: -reach, y: 0 }).press().move({ origin: host, x: 0, y: 0 })
      .move({ origin: host, x: reach, y: 0 }).release().perform();
  }
  await driver.actions().clear();
  // Older pages come in once the oldest candle is in view.
  const after = await until('older candles', async () => {
    const n = Number((await chartState()).candles);
    return n > before && n;
  }, 5000).catch(async () => Number((await chartState()).candles));
  return { before, after };
}

export async function timeframe(tf) {
  await click(`button[data-timeframe="${tf}"]`);
  await until(`the ${tf} chart`, async () => (await chartState()).timeframe === tf && Number((await chartState()).candles) > 0, 60000);
}

export async function addIndicator(name) {
  if (await found(`.chip.indicator[data-name="${name}"]`)) return;
  await choose('select[name="indicator"]', `${name} in the indicator list`, (_, text) => text === name);
  await visible(`.chip.indicator[data-name="${name}"]`);
}

// ---- strategies and back-tests --------------------------------------------------

// A strategy that trades on every few ticks: in when flat, out a few ticks later.
export const swing = `/* Buys when flat and closes a few ticks later. */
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
        Print("Bought");
    } else {
        held = held + 1;
        if (held >= hold) {
            Trade.Close(ps[0].Ticket());
            Print("Closed");
            held = 0;
        }
    }
}
`;

// The strategy's file in the workspace, before the program starts.
export function writeStrategy() {
  const folder = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading', 'strategies');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'DaySwing.zv'), swing);
}

export async function compileStrategy() {
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/DaySwing.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled strategy', async () => {
    const problems = await textOf('.editor .problems');
    if (problems) throw new Error(`the compile found: ${problems}`);
    return (await toasts()).some((t) => t === 'Compiled strategies/DaySwing.zv');
  }, 180000);
}

let runs = 0;
// Runs the strategy on the chart's symbol, closing after `hold` ticks;
// returns its row.
export async function startStrategy(hold) {
  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the compiled strategy', (v) => v === 'strategies/DaySwing.tbc');
  if (hold) await fill(['.strategies input[name="param-hold"]', String(hold)]);
  await click(await visible('.strategies button[name="register"]'));
  runs += 1;
  const row = `.strategies [data-strategy$="DaySwing_${runs}"]`;
  await until('the strategy running', async () => (await textOf(`${row} [data-field="state"]`)) === 'running', 30000);
  return row;
}
export async function strategyTraded(row, ms = 60000) {
  await click('button[data-tab="strategies"]');
  await click(`${row} button.icon`);
  return until('the strategy\'s trades in its log', async () => /\bBought\b/.test(await textOf('[data-view="strategy-log"]')), ms);
}
export async function stopStrategy(row) {
  await click('button[data-tab="strategies"]');
  await click(`${row} button[name="stop"]`);
  await until('the strategy stopped', async () => (await textOf(`${row} [data-field="state"]`)) === 'stopped', 30000);
}

// A back-test of the strategy over the last two days, cancelled while it runs.
export async function backtestCancelled(symbol) {
  await click('button[data-tab="backtest"]');
  await choose('.backtest select[name="bt-module"]', 'the strategy in the back-test form', (v) => v === 'strategies/DaySwing.tbc');
  const day = (n) => new Date(Date.now() - n * 86_400_000).toISOString().slice(0, 10);
  await fill(['.backtest input[name="bt-symbol"]', symbol], ['.backtest input[name="bt-from"]', day(2)], ['.backtest input[name="bt-to"]', day(1)],
    ['.backtest input[name="bt-balance"]', '5000']);
  await click('.backtest button[name="run-backtest"]');
  await click('.backtest button[name="cancel-backtest"]');
  return until('the cancel said', async () => {
    const said = await textOf('[data-field="backtest-cancelled"]');
    if (said) return said;
    // Done before the cancel reached it: the statistics say so.
    return (await found('[data-view="backtest-stats"]')) && 'finished before the cancel';
  }, 60000);
}

// ---- the broker -----------------------------------------------------------------

// The demo broker stopped (its connections drop), and after `downMs` started
// again on the same ports with the same options; its pid is kept in the
// home so that the run's cleanup stops it.
// The demo broker stopped (the one started last).
export async function stopBroker() {
  const pid = Number(read(join(env('ZZ_HOME'), 'broker.pid')).trim() || env('ZZ_BROKER_PID'));
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    // Gone already.
  }
  await until('the demo broker to stop', () => !read(`/proc/${pid}/stat`) || /\) Z /.test(read(`/proc/${pid}/stat`)), 10000);
}

// The demo broker started again on its ports, with its options and `extra`
// ones (a later option wins); its pid.
export async function startBroker(extra = []) {
  const started = () => read(env('ZZ_BROKER_LOG')).split('\n').filter((l) => l === env('ZZ_BROKER')).length;
  const before = started();
  const port = env('ZZ_BROKER').split(':').pop();
  const historyPort = env('ZZ_HISTORY').split(':').pop();
  const args = ['--port', port, '--history-port', historyPort, ...(process.env.ZZ_BROKER_ARGS ?? '').split(' ').filter(Boolean), ...extra];
  const log = openSync(env('ZZ_BROKER_LOG'), 'a');
  const child = spawn(env('ZZ_BROKER_BIN'), args, { stdio: ['ignore', log, log], detached: true });
  closeSync(log);
  child.unref();
  writeFileSync(join(env('ZZ_HOME'), 'broker.pid'), String(child.pid));
  await until('the demo broker to listen again', () => started() > before, 10000);
  return child.pid;
}

export async function restartBroker(downMs = 3000) {
  await stopBroker();
  await sleep(downMs);
  return startBroker();
}

// ---- the day --------------------------------------------------------------------

const clock = (start) => {
  const s = Math.floor((Date.now() - start) / 1000);
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
};

// Reconnected after the broker came back: the program retries by itself;
// Connect is pressed when it has given up.
export async function untilReconnected(ms = 90000) {
  const end = Date.now() + ms;
  await until('the link to drop', async () => !/^connected/i.test(await status()), 15000).catch(() => {});
  for (;;) {
    if (/^connected/i.test(await status())) return;
    if (Date.now() > end) throw new Error(`not connected again ${ms / 1000} s after the broker came back (status "${await status()}")`);
    if (/disconnected|error|failed/i.test(await status())) await click('form.connection button[name="connect"]').catch(() => {});
    await sleep(1000);
  }
}

// A trader's day for `minutes`: rounds of the market watch, three charts with
// indicators, scroll-back and timeframe switches, orders and closes, a live
// strategy, back-tests started and cancelled, and every `restartEvery`
// rounds the broker stopped and started again (in the first round too for a
// day of 5 minutes or less); `scroll` is [drags, share of the width] of
// each scroll-back; with `firstRoundWhole` the first round (the warm-up)
// is done whole whatever the time, and the day goes on for at least
// `afterWarmUp` ms after it; the processes and frames
// sampled every `sampleEvery` ms. `say` gets every line (the summary too
// unless `summarize` is false). When `strict`, a chart whose newest candle
// is not the live one ends the day.
export async function runDay({ minutes, symbols, extra = [], hold = 20, scroll = [3, 0.8], restartEvery = 3, sampleEvery = 30000,
  afterWarmUp = 0, firstRoundWhole = false, strict = false, summarize = true, say = console.log }) {
  const start = Date.now();
  let deadline = start + minutes * 60_000;
  const log = (line) => say(`[${clock(start)}] ${line}`);
  const orders = new Orders();
  const samples = [];
  const frames = [];
  const live = [];
  const events = { backtests: [], restarts: 0, rounds: 0, strategyTraded: false, failures: [] };
  let lastSample = 0;

  const sample = async (why) => {
    const p = processes();
    const f = await framesSince();
    samples.push({ at: Date.now() - start, why, processes: p });
    frames.push(f);
    for (const line of processLines(p)) log(`sample ${line}`);
    log(`sample ${frameLine(f)}`);
    lastSample = Date.now();
  };
  const maybeSample = async () => {
    if (Date.now() - lastSample >= sampleEvery) await sample('periodic');
  };
  const checkLive = async (where) => {
    let r;
    try {
      r = await untilLive(where, 30000);
    } catch (e) {
      r = { ...(await newestIsLive()), live: false };
      live.push({ where, ...r });
      log(`live ${where}: NO (${e.message})`);
      if (strict) throw e;
      return;
    }
    live.push({ where, ...r });
    log(`live ${where}: yes (${r.symbol} ${r.timeframe} newest ${r.last}, market time ${r.market})`);
  };

  // The page's frames from here on, each sample's since the one before.
  await recordFrames();
  await connect();
  log('connected');
  // The market watch: the charts' symbols, then the extra ones of a busy feed.
  for (const s of symbols) {
    if (await found(`[data-view="market-watch"] [data-symbol="${s}"]`)) continue;
    await fill(['.market-watch input[name="symbol"]', s]);
    await click('.market-watch form button');
    await visible(`[data-view="market-watch"] [data-symbol="${s}"]`);
  }
  const adding = Date.now();
  await addToWatch(extra);
  // The field empties when the back end has taken the last symbol; its row
  // comes with the list the back end sends after.
  const wanted = symbols.length + extra.length;
  let listed = 0;
  await until(`the market watch to list the ${wanted} symbols added`, async () => (listed = await watchLength()) >= wanted, 30000)
    .catch((e) => { throw new Error(`${e.message}: it lists ${listed}`); });
  log(`market watch: ${listed} symbols (${extra.length} more added in ${((Date.now() - adding) / 1000).toFixed(1)} s)`);
  await openSymbol(symbols[0]);
  await candlesOf(symbols[0], 50, 60000);
  await compileStrategy();
  log('strategy compiled');
  await click('button[data-tab="chart"]');
  await sample('start');

  const indicators = ['Moving Average', 'Relative Strength Index', 'Moving Average'];
  let strategy;
  for (let round = 1; Date.now() < deadline; round++) {
    events.rounds = round;
    log(`round ${round}`);
    // A step that goes wrong ends a strict day; otherwise it is told and
    // the next round begins.
    // Time is up (the first round is done whole when asked).
    const over = () => (round > 1 || !firstRoundWhole) && Date.now() >= deadline;
    const oneRound = async () => {
      // Three charts, each with its indicator, scrolled back and switched.
      for (const [i, s] of symbols.entries()) {
        await click('button[data-tab="chart"]');
        await openSymbol(s);
        await candlesOf(s, 50, 60000);
        await addIndicator(indicators[i % indicators.length]);
        await checkLive(`${s} opened`);
        const scrolled = await scrollBack(...scroll);
        log(`${s} scrolled back: ${scrolled.before} -> ${scrolled.after} candles`);
        await checkLive(`${s} after scroll-back`);
        const tf = ['5m', '15m', '1h'][(round + i) % 3];
        await timeframe(tf);
        await checkLive(`${s} ${tf} after the switch`);
        await timeframe('1m');
        await checkLive(`${s} 1m after the switch back`);
        await maybeSample();
        if (over()) break;
      }
      if (over()) return;

      // Orders: a buy and a sell filled and closed, one too large refused.
      // The strategy trades the first symbol, the ticket the others.
      for (const [side, qty, s] of [['buy', '0.10', symbols[1]], ['sell', '0.20', symbols[2]]]) {
        const o = await orders.place(s, side, qty);
        log(`order ${o.n} ${o.what}: ${o.fate} (${o.words})`);
      }
      const big = await orders.place(symbols[1], 'buy', '90');
      log(`order ${big.n} ${big.what}: ${big.fate} (${big.words})`);
      if (!strategy) {
        await click('button[data-tab="chart"]');
        await openSymbol(symbols[0]);
        strategy = await startStrategy(hold);
        log(`strategy started on ${symbols[0]} (closes after ${hold} ticks)`);
      }
      await closeAll(symbols[0]);
      log('positions closed');
      await maybeSample();
      if (over()) return;

      // The live strategy trades on its own; a back-test beside it, cancelled.
      if (!events.strategyTraded) {
        await strategyTraded(strategy, 90000).then(() => { events.strategyTraded = true; log('strategy traded'); })
          .catch((e) => log(`strategy: ${e.message}`));
      }
      if (round % 2 === 1) {
        const said = await backtestCancelled(symbols[0]);
        events.backtests.push(said);
        log(`back-test: ${said}`);
      }
      await maybeSample();
      if (over()) return;

      // The broker stopped and started again: an order sent into the drop,
      // its fate settled once the link is back; the chart live again.
      if (round % restartEvery === 0 || (minutes <= 5 && round === 1)) {
        const before = await positions();
        const placing = orders.place(symbols[2], 'buy', '0.30', 8000);
        placing.catch(() => {});  // awaited below
        const into = orders.list[orders.list.length - 1];
        await Promise.race([placing, until('the order into the drop sent', () => into.sentAt, 120000)]);
        const pid = await restartBroker(3000);
        events.restarts += 1;
        log(`broker restarted (pid ${pid})`);
        await placing;
        log(`order ${into.n} ${into.what} sent as the broker stopped: ${into.fate} (${into.words})`);
        await untilReconnected();
        log('reconnected');
        await orders.settleAfterReconnect(before);
        if (/settled/.test(into.fate)) log(`order ${into.n}: ${into.fate} (${into.words})`);
        await closeAll(symbols[0]);
        await click('button[data-tab="chart"]');
        await checkLive(`${(await chartState()).symbol} after the broker restart`);
        await maybeSample();
      }
    };
    try {
      await oneRound();
    } catch (e) {
      if (strict) throw e;
      events.failures.push(`round ${round}: ${e.message}`);
      log(`round ${round} stopped: ${e.message}`);
      await driver.actions().clear().catch(() => {});
      await press(Key.ESCAPE).catch(() => {});
    }
    await shot(`round-${round}`).catch(() => {});
    if (round === 1) {
      await sample('warmed up');
      deadline = Math.max(deadline, Date.now() + afterWarmUp);
    }
  }
  if (strategy) {
    await stopStrategy(strategy);
    log('strategy stopped');
  }
  await closeAll().catch(() => {});
  await sample('end');

  const summary = { orders, samples, frames, live, events };
  if (summarize) for (const line of summaryLines(summary)) say(line);
  return summary;
}

const mean = (xs) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : NaN);
const ratio = (a, b) => (Number.isFinite(a / b) ? (a / b).toFixed(2) : '-');
// A process's name is the first 15 characters of its file's.
export const isWeb = (p) => p.name.startsWith('WebKitWebProc');

// What the day came to: each process's memory from the first sample to
// the last and its highest, frames, orders and live candles.
// With `bare`, the page's CPU beside a bare page's of the same rows.
export function summaryLines({ orders, samples, frames, live, events }, bare) {
  const out = ['--- summary'];
  const byPid = new Map();
  for (const s of samples) for (const p of s.processes) {
    const e = byPid.get(p.pid) ?? { name: p.name, first: p, last: p, peakRss: 0, cpu: [] };
    e.last = p;
    e.peakRss = Math.max(e.peakRss, p.rssMB);
    if (Number.isFinite(p.cpu)) e.cpu.push(p.cpu);
    byPid.set(p.pid, e);
  }
  for (const [pid, e] of byPid) {
    const cpu = e.cpu.length ? e.cpu.reduce((a, b) => a + b, 0) / e.cpu.length : NaN;
    out.push(`process ${e.name}[${pid}] rss ${f1(e.first.rssMB)} -> ${f1(e.last.rssMB)} MB (peak ${f1(e.peakRss)}) `
      + `pss ${f1(e.first.pssMB)} -> ${f1(e.last.pssMB)} MB threads ${e.first.threads} -> ${e.last.threads} `
      + `fds ${e.first.fds} -> ${e.last.fds} cpu mean ${f1(cpu)} %`);
  }
  // The page's process: its CPU in each sample (all of them, should the page have more than one).
  const web = samples.map((x) => x.processes.filter(isWeb).reduce((a, p) => a + p.cpu, 0)).filter(Number.isFinite);
  const sorted = [...web].sort((a, b) => a - b);
  out.push(`web process (WebKitWebProcess) cpu: mean ${f1(mean(web))} % of one core over ${web.length} samples `
    + `(least ${f1(sorted[0])}, median ${f1(sorted[Math.floor(sorted.length / 2)])}, most ${f1(sorted[sorted.length - 1])})`);
  if (bare) {
    out.push(`  the program's page at rest for ${f1(bare.seconds)} s after the day (${bare.rows} rows in the market watch, the busy feed on): `
      + `cpu ${f1(bare.programCpu)} %, ${frameLine(bare.programFrames)}`);
    out.push(`  a bare page of ${bare.rows} rows quoted ${bare.rate} times a second in the bare window, for ${f1(bare.seconds)} s: `
      + `cpu ${f1(bare.bareCpu)} %, ${frameLine(bare.bareFrames)}`);
    out.push(`  web process cpu against the bare page's: the day's mean ${ratio(mean(web), bare.bareCpu)}, at rest ${ratio(bare.programCpu, bare.bareCpu)}`);
  }
  const medians = frames.map((f) => f.median).filter(Number.isFinite).sort((a, b) => a - b);
  const worst = Math.max(...frames.map((f) => f.worst).filter(Number.isFinite));
  const seconds = frames.reduce((a, f) => a + (f.seconds || 0), 0);
  const count = frames.reduce((a, f) => a + f.frames, 0);
  out.push(`frames: ${frames.length} samples covering ${f1(seconds)} s, ${count} frames (${f1(count / seconds)} a second), `
    + `median of medians ${f1(medians[Math.floor(medians.length / 2)])} ms, worst gap ${f1(worst)} ms`);
  out.push(`orders: ${orders.list.length} (${Object.entries(orders.counts()).map(([k, v]) => `${v} ${k}`).join(', ')})`);
  for (const l of orders.lines()) out.push(`  ${l}`);
  const missed = live.filter((l) => !l.live);
  out.push(`newest candle live: ${live.length - missed.length} of ${live.length} checks`);
  for (const m of missed) out.push(`  not live ${m.where}: ${m.symbol} ${m.timeframe} newest ${m.last}, market time ${m.market}`);
  out.push(`rounds ${events.rounds}, broker restarts ${events.restarts}, back-tests ${events.backtests.length} (${events.backtests.join('; ')}), `
    + `strategy traded: ${events.strategyTraded ? 'yes' : 'no'}`);
  out.push(`steps that went wrong: ${events.failures.length}`);
  for (const f of events.failures) out.push(`  ${f}`);
  return out;
}
