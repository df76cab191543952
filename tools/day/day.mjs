// The day-in-the-life run (started by tools/day/run through the journey
// suite's run.sh): the program in its real window against the demo broker,
// a trader's day for ZZ_DAY_MINUTES, everything it samples printed as it
// goes and summed up at the end. Under the busy feed every generated symbol
// goes into the market watch, and after the day the page's CPU at rest is
// set beside a bare page's showing as many rows quoted as fast, in the bare
// WebKitGTK window program (ZZ_BARE_WINDOW, when set). With ZZ_DAY_PARTS=1
// the page at rest is also measured with parts of it taken out of sight,
// each stretch beside one of the whole page, to tell what its CPU goes to.
import { existsSync } from 'node:fs';
import { driver, journey, sleep, until, untilProgramGone } from '../../tests/journey/lib.mjs';
import {
  cpuByName, f1, framesSince, programPids, recordFrames, runDay, summaryLines, treeOf, watchLength, writeStrategy,
} from '../../tests/journey/day_steps.mjs';
import { openBare, watchPage } from '../../tests/journey/bare_pages.mjs';

const minutes = Number(process.env.ZZ_DAY_MINUTES ?? '10');
const busy = process.env.ZZ_DAY_BUSY === '1';
const generated = Number(process.env.ZZ_DAY_SYMBOLS ?? '0');
const quoteRate = Number(process.env.ZZ_DAY_QUOTE_RATE ?? '0');
const parts = process.env.ZZ_DAY_PARTS === '1';
const sampleSeconds = Number(process.env.ZZ_DAY_SAMPLE_S ?? '30');
const bareWindow = process.env.ZZ_BARE_WINDOW ?? '';
const charts = [['EURUSD', 5], ['GBPUSD', 5], ['XAUUSD', 2]];
// The busy feed's generated symbols, FX0001, MT0002, IX0003, CR0004, ..., each kind with its digits.
const width = Math.max(4, String(generated).length);
const kinds = [['FX', 5], ['MT', 2], ['IX', 2], ['CR', 2]];
const all = busy ? Array.from({ length: generated }, (_, i) => [kinds[i % 4][0] + String(i + 1).padStart(width, '0'), kinds[i % 4][1]]) : [];
// Each of the two stretches set side by side lasts one sample's length, within 10 to 60 s.
const seconds = Math.min(60, Math.max(10, sampleSeconds));

// The CPU of the web processes among `pids` over `ms`, in % of one core,
// and the page's frames meanwhile (`d` is the page's driver).
async function atRest(d, pids, ms) {
  await framesSince(d);
  const web = (byName) => Object.entries(byName).filter(([n]) => n.startsWith('WebKitWebProc')).reduce((a, [, v]) => a + v, 0);
  const before = web(cpuByName(pids));
  const t0 = Date.now();
  await sleep(ms);
  const cpu = ((web(cpuByName(pids)) - before) / ((Date.now() - t0) / 1000)) * 100;
  return { cpu, frames: await framesSince(d) };
}

// The bare table page of `rows` quoted `rate` times a second at `box`, in
// the bare window through the same driver: its web process's CPU over `ms`.
async function barePage(box, rows, rate, ms) {
  const { bare, close } = await openBare(bareWindow, watchPage(box, rows));
  try {
    await bare.executeScript('window.quotes(arguments[0]);', rate);
    await until('quotes in every row of the bare table', () => bare.executeScript('return window.quoted()'), 60000);
    await recordFrames(bare);
    // A page just loaded draws faster than the screen for its first seconds
    // (here about 90 frames a second for 5 to 10 s, then 62), which costs its
    // web process twice what it costs later; the program's page had the whole
    // day. So the bare page runs one stretch of the same length first.
    await atRest(bare, treeOf(bareWindow), ms);
    return await atRest(bare, treeOf(bareWindow), ms);
  } finally {
    await close();
  }
}

// What the page at rest is measured without: a style rule the page takes in
// for one stretch. The market watch cut to four rows in view keeps its width
// and its quotes; only the rows in view are written, so it shows what they
// cost.
const without = [
  ['the chart out of sight', '[data-view="chart"] { display: none !important; }'],
  ['the market watch cut to 120 px (four rows in view)', '.watch-rows { max-height: 120px !important; }'],
  ['nothing shown (the page\'s own work alone)', 'body { display: none !important; }'],
];
// Each part's stretches alternate with the whole page's, three rounds, so
// a busy machine weighs on both alike (the order turned each round): the
// medians of each.
async function partsAtRest(ms) {
  const put = (rule) => driver.executeScript(`let e = document.getElementById('day-tool-part');
    if (!e) { e = document.head.appendChild(document.createElement('style')); e.id = 'day-tool-part'; }
    e.textContent = arguments[0];`, rule);
  const whole = [];
  const each = without.map(() => []);
  for (let round = 0; round < 3; round++) {
    for (const [i, [, rule]] of without.entries()) {
      // The whole page first in one round and second in the next: a stretch
      // just after one with the rows out of sight has come out a few points
      // dearer, so a fixed order would lean to one side.
      const pair = [[whole, ''], [each[i], rule]];
      for (const [into, r] of round % 2 ? pair.reverse() : pair) {
        await put(r);
        into.push((await atRest(driver, programPids(), ms)).cpu);
      }
    }
  }
  await put('');
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  return { whole: median(whole), parts: without.map(([what], i) => ({ what, cpu: median(each[i]) })) };
}

writeStrategy();
let day;
let rest;
let split;
await journey(async () => {
  day = await runDay({
    minutes, symbols: charts.map(([s]) => s), extra: all.map(([s]) => s), hold: busy ? 300 : 20, scroll: [2, 0.5],
    restartEvery: Number(process.env.ZZ_DAY_RESTART_EVERY ?? '3'), sampleEvery: sampleSeconds * 1000, summarize: false,
  });
  if (!busy || !bareWindow) return;
  // The program's page as the day left it, nothing driven, the feed still on.
  const box = await driver.executeScript(`const r = document.querySelector('[data-view="market-watch"]').getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.floor(r.width), height: Math.floor(r.height) };`);
  const rows = await watchLength();
  console.log(`the program's page at rest for ${seconds} s ...`);
  rest = { box, rows, ...(await atRest(driver, programPids(), seconds * 1000)) };
  if (parts) {
    console.log(`the page at rest with parts of it out of sight, ${seconds} s a stretch ...`);
    split = await partsAtRest(seconds * 1000);
  }
});
await untilProgramGone();
if (!day) process.exit(process.exitCode || 1);

let bare;
if (rest) {
  if (!existsSync(bareWindow)) {
    console.log(`no bare page beside the program: ${bareWindow} is not built`);
  } else {
    // As many rows as the market watch held: the charts' symbols and the generated ones.
    const rows = [...charts, ...all].slice(0, rest.rows);
    console.log(`the bare page of ${rows.length} rows quoted ${quoteRate} times a second for ${seconds} s ...`);
    try {
      const b = await barePage(rest.box, rows, quoteRate, seconds * 1000);
      bare = { seconds, rows: rows.length, rate: quoteRate, programCpu: rest.cpu, programFrames: rest.frames, bareCpu: b.cpu, bareFrames: b.frames };
    } catch (e) {
      console.log(`no bare page beside the program: ${e.message}`);
    }
  }
}
for (const line of summaryLines(day, bare)) console.log(line);
if (split) {
  console.log(`  the page at rest, parts out of sight (web process cpu, medians of 3 stretches of ${seconds} s, each beside the whole page's):`);
  console.log(`    the whole page: ${f1(split.whole)} %`);
  for (const p of split.parts) {
    const less = split.whole - p.cpu;
    console.log(`    ${p.what}: ${f1(p.cpu)} % (${f1(Math.abs(less))} % ${less < 0 ? 'more' : 'less'})`);
  }
  if (bare) console.log(`    the bare page: ${f1(bare.bareCpu)} %`);
}
