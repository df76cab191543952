// A back-test's pace in the real window (started by tools/day/backtest-pace
// through the journey suite's run.sh): a moving-average cross over the last
// ZZ_PACE_DAYS days of one-minute candles from the demo broker, timed from
// the press of Run to the statistics, with the playback on its own. With
// ZZ_PACE_BUSY=1 the page is busy meanwhile, as a trader's is: the demo
// broker's busy feed into the market watch, a chart with an RSI and a live
// strategy printing to its log.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { all, choose, click, env, fill, found, journey, shot, textOf, toasts, until } from '../../tests/journey/lib.mjs';
import { addIndicator, compileStrategy, connect, frameTimes, frameLine, openSymbol, candlesOf, programPids, startStrategy, stopStrategy, writeStrategy } from '../../tests/journey/day_steps.mjs';

const days = Number(process.env.ZZ_PACE_DAYS ?? '30');
const busy = process.env.ZZ_PACE_BUSY === '1';
// The cross's source, beside this script: the memory bench compiles the same file.
const cross = process.env.ZZ_PACE_EMPTY === '1' ? 'Tick() {\n}\n' : readFileSync(new URL('./PaceCross.zv', import.meta.url), 'utf8');
const folder = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading', 'strategies');
mkdirSync(folder, { recursive: true });
writeFileSync(join(folder, 'PaceCross.zv'), cross);
writeStrategy();
const t0 = Date.now();
const at = () => `[${((Date.now() - t0) / 1000).toFixed(1).padStart(6)} s]`;
// The program's own process (not WebKit's), in MB: its resident set now and
// its peak (VmHWM), and its proportional set.
const memory = (pid) => {
  const kb = (text, name) => Number((new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text) ?? [])[1]) / 1024;
  const status = readFileSync(`/proc/${pid}/status`, 'utf8'), rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  return { rss: kb(status, 'VmRSS'), peak: kb(status, 'VmHWM'), pss: kb(rollup, 'Pss') };
};
const mb = (v) => `${v.toFixed(1)} MB`;
const day = (n) => new Date(Date.now() - n * 86_400_000).toISOString().slice(0, 10);

await journey(async () => {
  await connect();
  await openSymbol('EURUSD');
  await candlesOf('EURUSD', 100);
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="strategies/PaceCross.zv"]');
  await click('.editor button[name="compile"]');
  await until('the compiled cross', async () => (await toasts()).some((t) => t === 'Compiled strategies/PaceCross.zv'), 180000);
  let live;
  if (busy) {
    await click('button[data-tab="chart"]');
    await addIndicator('Relative Strength Index');
    await compileStrategy();
    // It prints at each trade: in, then out 300 ticks later.
    live = await startStrategy(300);
  }

  await click('button[data-tab="backtest"]');
  await choose('.backtest select[name="bt-module"]', 'the cross in the back-test form', (v) => v === 'strategies/PaceCross.tbc');
  await fill(['.backtest input[name="bt-symbol"]', 'EURUSD'], ['.backtest input[name="bt-from"]', day(days)], ['.backtest input[name="bt-to"]', day(1)],
    ['.backtest input[name="bt-balance"]', '100000']);
  await choose('.backtest select[name="bt-timeframe"]', 'the one-minute timeframe', (v) => v === '1m');
  console.log(`${at()} back-test of ${days} days from ${day(days)} to ${day(1)}${busy ? ', the page busy' : ''}`);
  const own = programPids()[0];
  const before = memory(own);
  // The peak from here on is the run's (and the page's meanwhile).
  writeFileSync(`/proc/${own}/clear_refs`, '5');
  const pressed = Date.now();
  await click('.backtest button[name="run-backtest"]');
  let playing = 0;
  const frames = [];
  await until('the statistics', async () => {
    const failed = await textOf('[data-field="backtest-error"]');
    if (failed) throw new Error(`the back-test failed: ${failed}`);
    if (!playing && /^Playing back/.test(await textOf('[data-field="backtest-progress"] .muted'))) {
      playing = Date.now();
      console.log(`${at()} playing back after ${((playing - pressed) / 1000).toFixed(1)} s of loading`);
      frames.push(await frameTimes(1000));
    }
    return found('[data-view="backtest-stats"]');
  }, 30 * 60_000);
  const done = Date.now();
  const stats = {};
  for (const r of await all('[data-view="backtest-stats"] tr')) {
    const cells = await r.findElements({ css: 'td' });
    stats[(await cells[0].getText()).trim()] = (await cells[1].getText()).trim();
  }
  await shot('results');
  const candles = Number((stats['One-minute candles replayed'] ?? '0').replace(/,/g, ''));
  const playback = (done - (playing || pressed)) / 1000;
  console.log(`${at()} statistics after ${((done - pressed) / 1000).toFixed(1)} s in all`);
  console.log(`playback ${playback.toFixed(1)} s for ${candles} one-minute candles (${candles * 60} ticks, ${Math.round(candles * 60 / playback)} ticks/s); `
    + `the back end's own time ${stats['Time taken']}; trades ${stats['Number of trades']}`);
  if (frames.length) console.log(`page while playing: ${frameLine(frames[0])}`);
  // The page then saves the result with the state: the memory after is once
  // the state file holds it.
  const stateFile = join(env('ZZ_HOME'), '.config/Diravore/Zuzorir/state/app_state.json');
  const saved = await until('the result saved in the state file', () => {
    try {
      const text = readFileSync(stateFile, 'utf8');
      return JSON.parse(text).backtest_state?.results_summary?.result ? text.length : 0;
    } catch {
      return 0;
    }
  }, 5 * 60_000);
  console.log(`${at()} the result saved: the state file ${mb(saved / 1048576)}`);
  const after = memory(own);
  console.log(`the program's own process: before the run rss ${mb(before.rss)} pss ${mb(before.pss)} (peak so far ${mb(before.peak)}); `
    + `peak during the run ${mb(after.peak)} (${Math.round((after.peak - before.rss) * 1048576 / Math.max(candles, 1))} B a candle over the rss before); `
    + `after it rss ${mb(after.rss)} pss ${mb(after.pss)}`);
  if (live) await stopStrategy(live);
});
