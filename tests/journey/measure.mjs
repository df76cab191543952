// The window measure: the program beside bare pages of a bare WebKitGTK
// window program (its own process), both driven from outside through
// WebDriver the same way. Frame times are requestAnimationFrame timestamps
// read by scripts the driver runs in the page; CPU and PSS come from /proc of
// each one's processes (the program or the bare window, and the WebKit
// processes below it). Each figure is taken in several rounds; min and median
// of each pair go to ZZ_OUT/measurements.json and to the output as a table.
// Only a broken run fails (a step that did not happen, a page error), never a
// figure.
//
// Environment beyond run.sh's: ZZ_BARE_WINDOW (the bare window program),
// ZZ_CHART_LIBRARY (the chart library's standalone script, the version the
// interface is built with), ZZ_SYMBOLS and ZZ_CHART_QUOTE_RATE (what the demo
// broker of run.sh was started with: generated symbols, quotes a second),
// ZZ_BROKER_BIN and ZZ_QUOTE_RATE (the demo broker and the rate of the busy
// one started here for the market watch, which the program connects to).
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { choose, click, driver, env, fill, found, journey, shot, textOf, until, untilProgramGone, visible } from './lib.mjs';
import { strategyLoad, writeLoadStrategy } from './strategy_load_steps.mjs';
import { watchPage } from './bare_pages.mjs';

const candles = 100000;
const rounds = 3;
const symbolCount = Number(env('ZZ_SYMBOLS'));
const quoteRate = Number(env('ZZ_QUOTE_RATE'));
const chartQuoteRate = Number(env('ZZ_CHART_QUOTE_RATE'));
// The demo broker's generated symbols: FX0001, MT0002, IX0003, CR0004, ...
const width = Math.max(4, String(symbolCount).length);
const kinds = [['FX', 5], ['MT', 2], ['IX', 2], ['CR', 2]];
const generated = Array.from({ length: symbolCount }, (_, i) => {
  const [prefix, digits] = kinds[i % kinds.length];
  return { name: prefix + String(i + 1).padStart(width, '0'), digits };
});
// Forex pairs for the charts, a new one each round (no candle cache of an earlier round).
const chartSymbols = generated.filter((s) => s.name.startsWith('FX')).slice(0, rounds).map((s) => s.name);

// ---- in the page (both pages, sent by the driver) ----

// Installed once a page is loaded: animation frame intervals over a time,
// with a step run each frame, and a mouse drag on an element as the chart
// library reads it (the pointer events beside the mouse ones, as the
// window sends both).
const pageTools = `
  if (!window.__zzm) {
    const frames = (ms, each) => new Promise((done) => {
      const deltas = [];
      let start = -1, last = 0;
      const tick = (t) => {
        if (start < 0) start = t; else deltas.push(t - last);
        last = t;
        if (t - start >= ms) return done(deltas);
        if (each) each(t - start);
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const mouse = (el, type, x, y, buttons) => {
      const init = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, button: 0, buttons, view: window };
      el.dispatchEvent(new PointerEvent('pointer' + type, { ...init, pointerId: 1, pointerType: 'mouse', isPrimary: true }));
      el.dispatchEvent(new MouseEvent('mouse' + type, init));
    };
    const grab = (host) => {
      const r = host.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const el = document.elementFromPoint(x, y);
      mouse(el, 'down', x, y, 1);
      return { move: (dx) => mouse(el, 'move', x + dx, y, 1), release: (dx) => mouse(el, 'up', x + dx, y, 0) };
    };
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    window.__zzm = { frames, grab, frame };
  }`;

// Runs `body` (an async function body, its arguments `args`) in the page of
// `d`; its value comes back, a failure as an Error here.
async function inPage(d, body, ...args) {
  const got = await d.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const args = [...arguments].slice(0, -1);
    ${pageTools}
    const { frames, grab, frame } = window.__zzm;
    (async () => { ${body} })().then((v) => done({ v }), (e) => done({ e: String(e) + (e && e.stack ? ' at ' + e.stack : '') }));`, ...args);
  if (got && got.e) throw new Error(`in the page: ${got.e}`);
  return got?.v;
}

// A pan: the view dragged towards older bars, `px` a frame, for `ms`.
const panBody = (host) => `
  const g = grab(document.querySelector(${JSON.stringify(host)}));
  let dx = 0;
  const deltas = await frames(args[0], () => g.move(dx += args[1]));
  g.release(dx);
  return deltas;`;

// The frames of a market watch round, the batches a second the page was
// handed over them left in window.__zzRate; `count` reads the page's count.
const watchBody = (count) => `
  const b0 = ${count}, t0 = performance.now();
  const deltas = await frames(args[0]);
  window.__zzRate = ((${count}) - b0) * 1000 / (performance.now() - t0);
  return deltas;`;
async function watchRound(d, binary, count) {
  const r = await withCpu(binary, () => inPage(d, watchBody(count), 4000));
  return { ...r, batches_per_second: round1(await inPage(d, 'return window.__zzRate;')) };
}

// ---- figures ----

const round1 = (v) => Math.round(v * 10) / 10;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
// Median and worst frame and frame rate of one round's intervals.
function frameFigures(deltas) {
  if (deltas.length === 0) throw new Error('no animation frame in the round');
  const total = deltas.reduce((a, b) => a + b, 0);
  return { frames: deltas.length, median_ms: round1(median(deltas)), worst_ms: round1(Math.max(...deltas)),
    fps: round1((deltas.length * 1000) / total) };
}

// ---- processes ----

const hz = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
const pids = () => readdirSync('/proc').filter((d) => /^\d+$/.test(d));
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The name may hold spaces and brackets: the fields follow its last ')'.
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return undefined;
  }
}
// The process running `binary` and every process below it (its WebKit processes).
function tree(binary) {
  const exe = realpathSync(binary);
  const all = new Map(pids().map((p) => [p, stat(p)]).filter(([, s]) => s));
  const root = [...all.keys()].find((p) => {
    try {
      return readlinkSync(`/proc/${p}/exe`) === exe;
    } catch {
      return false;
    }
  });
  if (!root) throw new Error(`no process runs ${binary}`);
  const found = [root];
  for (let i = 0; i < found.length; i++)
    for (const [p, s] of all) if (String(s.ppid) === found[i] && !found.includes(p)) found.push(p);
  return found;
}
const name = (pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
// CPU ticks of each process by its name.
function cpuTicks(list) {
  const each = {};
  for (const p of list) {
    const s = stat(p);
    if (s) each[name(p)] = (each[name(p)] ?? 0) + s.ticks;
  }
  return each;
}
// Proportional set size of the processes, in kB, each by its name.
function pss(list) {
  const each = {};
  let total = 0;
  for (const p of list) {
    const kb = Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'))?.[1]);
    if (!Number.isFinite(kb)) throw new Error(`no Pss of process ${p} (${name(p)})`);
    each[name(p)] = (each[name(p)] ?? 0) + kb;
    total += kb;
  }
  return { total_kb: total, each };
}
// Frame figures of a measured stretch with the CPU share of the processes over it.
async function withCpu(binary, run) {
  const list = tree(binary);
  const before = cpuTicks(list);
  const t0 = performance.now();
  const deltas = await run();
  const seconds = (performance.now() - t0) / 1000;
  const after = cpuTicks(list);
  const share = (ticks) => round1((ticks / hz / seconds) * 100);
  const each = Object.fromEntries(Object.entries(after).map(([n, t]) => [n, share(t - (before[n] ?? 0))]));
  return { ...frameFigures(deltas), cpu_percent: round1(Object.values(each).reduce((a, b) => a + b, 0)), cpu_each: each };
}

// ---- the bare pages, served from here over loopback HTTP ----

const history = env('ZZ_HISTORY');
// The newest `count` one-minute candles of a symbol, from the broker's
// history server (the program's chart loads the same), as named fields.
async function fetchCandles(symbol, count) {
  const minute = 60000;
  // Just after the clock turns, the newest minute may have no candle yet:
  // ask from a minute earlier then, and keep the newest `count`.
  let rows = [];
  for (let earlier = 0; earlier <= 3 && rows.length < count; earlier++) {
    const want = count + earlier;
    let from = Math.floor(Date.now() / minute) * minute - (want - 1) * minute;
    rows = [];
    while (rows.length < want) {
      const url = `${history}/klines?symbol=${symbol}&interval=1m&startTime=${from}&limit=${Math.min(5000, want - rows.length)}`;
      const r = await fetch(url);
      if (!r.ok) throw new Error(`${url}: ${r.status}`);
      const page = await r.json();
      if (page.length === 0) break;
      rows.push(...page);
      from = page[page.length - 1][0] + minute;
    }
  }
  if (rows.length < count) throw new Error(`the history server gave ${rows.length} of ${count} candles of ${symbol}`);
  return rows.slice(-count).map((k) => ({ time: k[0] / 1000, open: Number(k[1]), high: Number(k[2]), low: Number(k[3]), close: Number(k[4]) }));
}

const chartPage = (box) => `<!doctype html><html><head><meta charset="utf-8"><title>Bare chart</title>
<style>html,body{margin:0;background:#1e1e1e}#chart{position:absolute;left:${box.x}px;top:${box.y}px;width:${box.width}px;height:${box.height}px}</style>
<script src="/chart-library.js"></script></head><body><div id="chart"></div><script>
// A chart of the library and nothing else: the candles fetched as named-field
// JSON and drawn, and the forming candle following quotes.
const { createChart, CandlestickSeries } = LightweightCharts;
const chart = createChart(document.getElementById('chart'), { width: ${box.width}, height: ${box.height},
  layout: { background: { color: '#1e1e1e' }, textColor: '#d4d4d4', attributionLogo: false }, timeScale: { timeVisible: true } });
const series = chart.addSeries(CandlestickSeries, { upColor: '#26a69a', downColor: '#ef5350', borderVisible: false });
let bars = [];
// Fetches and draws the candles; answers the time to the frame after.
window.load = async () => {
  const t0 = performance.now();
  bars = await (await fetch('/candles.json')).json();
  series.setData(bars);
  await new Promise((r) => requestAnimationFrame(r));
  return performance.now() - t0;
};
// Quotes at \`rate\` a second, taken as they come in batches each 16 ms.
let timer = 0;
window.quotes = (rate) => {
  clearInterval(timer);
  if (!rate) return;
  let last = performance.now(), due = 0;
  timer = setInterval(() => {
    const now = performance.now();
    due += (rate * (now - last)) / 1000;
    last = now;
    const n = Math.floor(due);
    if (n === 0) return;
    due -= n;
    const bar = { ...bars[bars.length - 1] };
    for (let i = 0; i < n; i++) {
      const p = +(bar.close + (Math.random() - 0.5) * 0.0002).toFixed(5);
      bar.close = p; bar.high = Math.max(bar.high, p); bar.low = Math.min(bar.low, p);
    }
    bars[bars.length - 1] = bar;
    series.update(bar);
  }, 16);
};
window.toNewest = () => chart.timeScale().scrollToRealTime();
</script></body></html>`;


const library = readFileSync(env('ZZ_CHART_LIBRARY'));
const served = { '/chart-library.js': ['text/javascript', library] };
const server = createServer((req, res) => {
  const page = served[new URL(req.url, 'http://x').pathname];
  if (!page) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': page[0], 'cache-control': 'no-store' }).end(page[1]);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

// ---- the program ----

const results = { candles, rounds, quote_rate: quoteRate, chart_broker_quote_rate: chartQuoteRate, program: {}, bare: {} };

// The busy broker of the market watch: the same symbols, quoted `quoteRate`
// times a second in all. Its broker address and history URL are its first lines.
const busy = spawn(env('ZZ_BROKER_BIN'), ['--symbols', String(symbolCount), '--quote-rate', String(quoteRate)], { stdio: ['ignore', 'pipe', 'inherit'] });
busy.stdout.unref?.();
busy.unref();
process.on('exit', () => busy.kill());
const busyAt = await new Promise((resolve, reject) => {
  let out = '';
  busy.stdout.on('data', (b) => {
    out += b;
    const lines = out.split('\n');
    if (lines.length > 2) resolve({ broker: lines[0].trim(), history: lines[1].trim() });
  });
  busy.on('exit', (code) => reject(new Error(`the busy broker ended (${code}) before it said its address: ${out}`)));
});
const program = env('ZZ_PROGRAM');
const bareWindow = env('ZZ_BARE_WINDOW');
let chartBox, watchBox;
writeLoadStrategy();

const box = (css) => inPage(driver, `const r = document.querySelector(args[0]).getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), width: Math.floor(r.width), height: Math.floor(r.height) };`, css);

await journey(async () => {
  await driver.manage().setTimeouts({ script: 600000 });
  await visible('[data-view="market-watch"]');
  await inPage(driver, `window.__pageErrors = [];
    addEventListener('error', (e) => { if (!e.error && /^ResizeObserver loop/.test(e.message)) return; __pageErrors.push(e.message); });
    addEventListener('unhandledrejection', (e) => __pageErrors.push(String(e.reason)));`);
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 60000);
  await shot('connected');

  // Each round a chart of a symbol not charted before: from the click on its
  // row, its candles loaded as a trader drags the view to the oldest one,
  // until it holds `candles`, and drawn at the frame after.
  const loads = [];
  for (const symbol of chartSymbols) {
    await fill(['.market-watch input[name="symbol"]', symbol]);
    await click('.market-watch form button');
    await visible(`[data-view="market-watch"] [data-symbol="${symbol}"]`);
    const got = await inPage(driver, `
      const [symbol, least] = args;
      const chart = () => document.querySelector('[data-view="chart"]');
      const t0 = performance.now();
      document.querySelector('[data-view="market-watch"] [data-symbol="' + symbol + '"] td').click();
      let first = 0, drags = 0;
      for (;;) {
        const c = chart();
        const n = c && c.dataset.symbol === symbol ? Number(c.dataset.candles) : 0;
        if (n > 1 && !first) first = performance.now() - t0;
        if (n >= least) break;
        if (c && c.dataset.historyComplete && c.dataset.symbol === symbol) throw new Error('the history of ' + symbol + ' ended at ' + n + ' candles');
        if (performance.now() - t0 > 300000) throw new Error('after 300 s the chart holds ' + n + ' candles');
        if (n > 1) {
          const g = grab(c.querySelector('.chart-host'));
          // The library scrolls from the second move past its click distance on.
          g.move(10);
          g.move(20);
          g.move(1e6);
          g.release(1e6);
          drags++;
        }
        await frame();
      }
      await frame();
      const load_ms = performance.now() - t0;
      // Where the time went, from the chart's own measures of its work.
      const split = {};
      for (const name of ['chart-history-request', 'chart-page', 'chart-draw']) {
        const list = performance.getEntriesByName(name).filter((e) => e.startTime >= t0);
        split[name] = { count: list.length, ms: Math.round(list.reduce((a, e) => a + e.duration, 0)),
          last_end_ms: Math.round(Math.max(0, ...list.map((e) => e.startTime + e.duration - t0))),
          detail: list.slice(-3).map((e) => e.detail) };
      }
      return { load_ms, first_page_ms: first, drags, candles: Number(chart().dataset.candles), split };`,
    symbol, candles);
    console.log(`chart ${symbol}: ${got.candles} candles in ${Math.round(got.load_ms)} ms (first page ${Math.round(got.first_page_ms)} ms, ${got.drags} drags)`);
    loads.push(got);
    await shot(`chart-${symbol}`);
  }
  results.program.chart_load = loads;
  const symbol = chartSymbols[chartSymbols.length - 1];
  results.chart_symbol = symbol;
  chartBox = await box('[data-view="chart"] .chart-host');

  // The chart at the present, its forming candle following the quotes; then panned.
  const newest = await found('button[name="chart-newest"]');
  if (newest) await click('button[name="chart-newest"]');
  await until('the chart at its newest bar', async () => !(await found('button[name="chart-newest"]')), 30000);
  const shownRows = await driver.executeScript(`return new Set([...document.querySelectorAll('[data-view="market-watch"] [data-symbol]')].map((r) => r.dataset.symbol)).size`);
  results.chart_watchlist = await driver.executeScript(`return [...new Set([...document.querySelectorAll('[data-view="market-watch"] [data-symbol]')].map((r) => r.dataset.symbol))]`);
  // The broker's quotes go to the subscribed symbols in turn.
  results.chart_quotes_per_second = round1(chartQuoteRate / shownRows);
  results.program.chart_live = [];
  results.program.chart_pan = [];
  const lastClose = () => driver.executeScript(`return document.querySelector('[data-view="chart"]').dataset.lastClose`);
  for (let i = 0; i < rounds; i++) {
    const close = await lastClose();
    await until(`a quote of ${symbol} on the chart (its last close ${close})`, async () => (await lastClose()) !== close, 60000);
    results.program.chart_live.push(await withCpu(program, () => inPage(driver, 'return frames(args[0]);', 3000)));
    const drawsBefore = await inPage(driver, "return performance.getEntriesByName('chart-draw').length;");
    results.program.chart_pan.push(await withCpu(program, () => inPage(driver, panBody('[data-view="chart"] .chart-host'), 3000, 40)));
    // The chart's own work in the pan: each whole-series draw of the window of bars it holds.
    results.program.chart_pan[i].draws = await inPage(driver, `return performance.getEntriesByName('chart-draw').slice(args[0])
      .map((e) => [Math.round(e.duration), e.detail.bars]);`, drawsBefore);
    await until('the chart back at its newest bar', async () => {
      if (await found('button[name="chart-newest"]')) await click('button[name="chart-newest"]');
      return !(await found('button[name="chart-newest"]'));
    }, 30000);
  }
  await shot('chart-live');
  // The same feed with the chart's tab closed (the chart stays mounted behind
  // it): what of a quoted chart's frame is the chart's own.
  await click('button[data-tab="connection"]');
  await until('the chart out of view', async () => !(await found('[data-view="chart"] .chart-host'))
    || !(await (await found('[data-view="chart"] .chart-host')).isDisplayed()));
  results.program.chart_closed = [];
  for (let i = 0; i < rounds; i++) results.program.chart_closed.push(await withCpu(program, () => inPage(driver, 'return frames(args[0]);', 3000)));
  await click('button[data-tab="chart"]');
  await visible('[data-view="chart"] .chart-host');

  // At rest with the chart open: what the program's processes hold.
  await inPage(driver, 'await frames(2000);');
  results.program.idle_pss = pss(tree(program));

  // The market watch with every generated symbol streaming, from the busy
  // broker, the chart's tab closed.
  await click('button[data-tab="connection"]');
  await click('form.connection button[name="disconnect"]');
  await until('the disconnected status', async () => /^not connected/i.test(await textOf('[data-field="connection-status"]')), 60000);
  // The page with no feed at all (the chart's tab closed).
  results.program.no_feed = [];
  for (let i = 0; i < rounds; i++) results.program.no_feed.push(await withCpu(program, () => inPage(driver, 'return frames(args[0]);', 3000)));
  await choose('form.connection select', 'the TCP broker provider', (v) => v === 'tcp');
  await fill(['form.connection input[name="url"]', busyAt.broker], ['form.connection input[name="history"]', busyAt.history],
    ['form.connection input[name="account_number"]', '1001'], ['form.connection input[name="password"]', 'demo-password']);
  await click('form.connection button[name="connect"]');
  await until('the connected status on the busy broker', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 60000);
  watchBox = await box('[data-view="market-watch"]');
  const names = generated.map((s) => s.name);
  const set = await inPage(driver, `return window.__ZZ__.invoke('update_market_watch_state', { watchlist: args[0] }).then(() => 'ok', (e) => 'refused ' + e);`, names);
  if (set !== 'ok') throw new Error(`the watchlist of ${names.length} symbols: ${set}`);
  const priced = await until(`quotes of the listed symbols`, async () => {
    // The rows in view: those drawn around it for a fast scroll take quotes
    // once they come into view.
    const p = await driver.executeScript(`
      const view = document.querySelector('.market-watch .watch-rows')?.getBoundingClientRect();
      const rows = [...document.querySelectorAll('.market-watch [data-symbol]')].filter((r) => {
        const b = r.getBoundingClientRect();
        return !view || (b.bottom > view.top && b.top < view.bottom);
      });
      const bids = rows.map((r) => r.querySelector('[data-field="bid"]')?.textContent ?? '');
      return { rows: rows.length, priced: bids.filter((b) => /^[\\d,]+\\.\\d{2,5}$/.test(b)).length, first: !!document.querySelector('.market-watch [data-symbol="' + arguments[0] + '"]') };`,
    names[0]);
    return p.first && p.rows > 0 && p.priced === p.rows && p;
  }, 120000);
  await shot('watch');
  results.program.watch_rows_in_view = priced.rows;
  // The quote batches the page is handed, counted by a listener of its own.
  await inPage(driver, `window.__zzBatches = 0;
    await window.__ZZ__.listen('market_data_binary_batch', () => { window.__zzBatches++; });`);
  results.program.quotes_every_ms = await inPage(driver, 'return window.__ZZ__.quotesEveryMs;');
  results.program.watch = [];
  for (let i = 0; i < rounds; i++) results.program.watch.push(await watchRound(driver, program, 'window.__zzBatches'));

  // Back on the demo broker's ordinary feed: a long chart with RSI, a live
  // strategy writing about four lines a second to the Log, the Back-test tab
  // open; the CPU of the page's process beside the program's own.
  // The watchlist of the chart steps, for the next connection to subscribe
  // (the busy broker's thousand symbols would share the demo broker's quotes).
  const listed = await inPage(driver, `return window.__ZZ__.invoke('update_market_watch_state', { watchlist: args[0] }).then(() => 'ok', (e) => 'refused ' + e);`,
    results.chart_watchlist);
  if (listed !== 'ok') throw new Error(`the watchlist of the chart steps: ${listed}`);
  await click('button[data-tab="connection"]');
  await click('form.connection button[name="disconnect"]');
  await until('the disconnected status', async () => /^not connected/i.test(await textOf('[data-field="connection-status"]')), 60000);
  await fill(['form.connection input[name="url"]', env('ZZ_BROKER')], ['form.connection input[name="history"]', history]);
  await click('form.connection button[name="connect"]');
  await until('the connected status on the demo broker', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 60000);
  results.program.strategy_load = await strategyLoad({
    inPage: (body, ...args) => inPage(driver, body, ...args), measured: (run) => withCpu(program, run),
    candles, rounds,
  });
  await shot('load-done');
  const errors = await driver.executeScript('return window.__pageErrors');
  if (errors.length) throw new Error(`script errors in the page: ${errors.join(' | ')}`);
});
await untilProgramGone();
busy.kill();
if (process.exitCode) process.exit(process.exitCode);

// ---- the bare window, the same pages' work ----

// As many as the program's chart held.
const held = results.program.chart_load[results.program.chart_load.length - 1].candles;
const candleJson = JSON.stringify(await fetchCandles(results.chart_symbol, held));
served['/candles.json'] = ['application/json', candleJson];
served['/chart.html'] = ['text/html', chartPage(chartBox)];
served['/watch.html'] = ['text/html', watchPage(watchBox, generated.map((s) => [s.name, s.digits]))];

const caps = new Capabilities();
caps.set('webkitgtk:browserOptions', { binary: bareWindow, args: ['--automation'] });
const bare = WebDriver.createSession(new Executor(new HttpClient(env('ZZ_DRIVER'))), caps);
try {
  await bare.getSession();
  await bare.manage().setTimeouts({ script: 600000 });
  await until('the bare window', async () => (await bare.getTitle()) === 'Bare', 60000);
  results.bare.idle_pss_blank = pss(tree(bareWindow));
  results.bare.chart_load = [];
  for (let i = 0; i < rounds; i++) {
    await bare.get(`${base}/chart.html`);
    const ms = await inPage(bare, 'return window.load();');
    results.bare.chart_load.push({ load_ms: ms, candles: JSON.parse(candleJson).length });
  }
  results.bare.chart_json_bytes = candleJson.length;
  results.bare.chart_idle = [];
  results.bare.chart_live = [];
  results.bare.chart_pan = [];
  for (let i = 0; i < rounds; i++) {
    results.bare.chart_idle.push(await withCpu(bareWindow, () => inPage(bare, 'return frames(args[0]);', 3000)));
    await inPage(bare, 'window.quotes(args[0]);', results.chart_quotes_per_second);
    results.bare.chart_live.push(await withCpu(bareWindow, () => inPage(bare, 'return frames(args[0]);', 3000)));
    await inPage(bare, 'window.quotes(0);');
    results.bare.chart_pan.push(await withCpu(bareWindow, () => inPage(bare, panBody('#chart'), 3000, 40)));
    await inPage(bare, 'window.toNewest();');
  }
  await inPage(bare, 'await frames(2000);');
  results.bare.idle_pss_chart = pss(tree(bareWindow));

  await bare.get(`${base}/watch.html`);
  await inPage(bare, 'window.quotes(args[0]);', quoteRate);
  await until('quotes in every row of the bare table', () => bare.executeScript('return window.quoted()'), 60000);
  results.bare.watch = [];
  for (let i = 0; i < rounds; i++) results.bare.watch.push(await watchRound(bare, bareWindow, 'window.batches'));
} finally {
  await bare.quit().catch(() => {});
  server.close();
}

// ---- side by side ----

const pick = (list, key) => list.map((r) => r[key]);
const pair = (what, goal, a, b) => {
  const m = (xs) => [Math.min(...xs), median(xs)].map(round1);
  const [pmin, pmed] = m(a), [bmin, bmed] = m(b);
  return { what, goal, program: { min: pmin, median: pmed }, bare: { min: bmin, median: bmed }, ratio: Math.round((pmed / bmed) * 100) / 100 };
};
const P = results.program, B = results.bare;
results.pairs = [
  pair('chart load, ms (program: drags to 100,000 candles; bare: fetch JSON + setData)', '<= 1.2', pick(P.chart_load, 'load_ms'), pick(B.chart_load, 'load_ms')),
  pair('chart median frame, ms (program quoted; bare without quotes)', '<= 1.5', pick(P.chart_live, 'median_ms'), pick(B.chart_idle, 'median_ms')),
  pair('chart median frame, ms (both quoted)', '', pick(P.chart_live, 'median_ms'), pick(B.chart_live, 'median_ms')),
  pair('chart worst frame, ms (both quoted)', '', pick(P.chart_live, 'worst_ms'), pick(B.chart_live, 'worst_ms')),
  pair('chart CPU, % (both quoted)', '', pick(P.chart_live, 'cpu_percent'), pick(B.chart_live, 'cpu_percent')),
  pair('median frame, ms (program, chart tab closed, same feed; bare chart without quotes)', '', pick(P.chart_closed, 'median_ms'), pick(B.chart_idle, 'median_ms')),
  pair('median frame, ms (program disconnected, chart tab closed; bare chart without quotes)', '', pick(P.no_feed, 'median_ms'), pick(B.chart_idle, 'median_ms')),
  pair('CPU, % (program disconnected, chart tab closed; bare chart without quotes)', '', pick(P.no_feed, 'cpu_percent'), pick(B.chart_idle, 'cpu_percent')),
  pair('pan worst frame, ms', '<= 2', pick(P.chart_pan, 'worst_ms'), pick(B.chart_pan, 'worst_ms')),
  pair('pan median frame, ms', '', pick(P.chart_pan, 'median_ms'), pick(B.chart_pan, 'median_ms')),
  pair(`market watch frame rate, fps (${symbolCount} symbols)`, '>= 0.9', pick(P.watch, 'fps'), pick(B.watch, 'fps')),
  pair('market watch CPU, %', '<= 1.2', pick(P.watch, 'cpu_percent'), pick(B.watch, 'cpu_percent')),
  pair(`market watch quote batches a second the page is handed (program: one at most every ${P.quotes_every_ms} ms)`, '',
    pick(P.watch, 'batches_per_second'), pick(B.watch, 'batches_per_second')),
  pair('idle PSS, MB (program with one chart; bare blank window)', '<= 2', [P.idle_pss.total_kb / 1024], [B.idle_pss_blank.total_kb / 1024]),
  pair('idle PSS, MB (program with one chart; bare chart page)', '', [P.idle_pss.total_kb / 1024], [B.idle_pss_chart.total_kb / 1024]),
];
// The working screen's step: the page's process against the program's own.
const loadRounds = P.strategy_load.rounds;
const cpuOf = (r, test) => round1(Object.entries(r.cpu_each).filter(([n]) => test(n)).reduce((a, [, v]) => a + v, 0));
// A process's name is the first 15 characters of its file's.
const ownName = program.split('/').pop().slice(0, 15);
const pageCpu = loadRounds.map((r) => cpuOf(r, (n) => n.startsWith('WebKitWebProc')));
const backCpu = loadRounds.map((r) => cpuOf(r, (n) => n === ownName));
P.strategy_load.page_cpu = pageCpu;
P.strategy_load.back_end_cpu = backCpu;
results.pairs.push(
  pair('working screen CPU, % (program column: the page, WebKitWebProcess; bare column: the program\'s own process), '
    + `${P.strategy_load.candles} candles, RSI, strategy logging ${median(pick(loadRounds, 'log_lines_per_second'))} lines/s, Back-test tab`, '<= 1', pageCpu, backCpu),
  pair('working screen median frame, ms (program; bare chart without quotes)', '', pick(loadRounds, 'median_ms'), pick(B.chart_idle, 'median_ms')),
);
writeFileSync(join(env('ZZ_OUT'), 'measurements.json'), JSON.stringify(results, null, 2));
console.log('| figure | program min / median | bare min / median | ratio of medians | goal |');
console.log('|---|---|---|---|---|');
for (const p of results.pairs)
  console.log(`| ${p.what} | ${p.program.min} / ${p.program.median} | ${p.bare.min} / ${p.bare.median} | ${p.ratio} | ${p.goal} |`);
