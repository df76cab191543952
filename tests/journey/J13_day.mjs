// A trader's day under the busy feed (the demo broker with 300 more symbols
// and 2,000 quotes a second, J13_day.setup.sh): the market watch, three
// charts with indicators scrolled back and switched, orders filled, refused
// and sent into a broker restart, a live strategy that trades, a back-test
// started and cancelled, the broker stopped and started again. Throughout,
// each chart's newest candle is the live one (after every scroll, switch and
// the reconnect); at the end every order reads a fate in words, and no
// process of the program has grown by more than a generous margin since the
// day warmed up. The window's smoothness is measured, not judged here: the
// frame times are printed (tools/day runs the long day and prints it all).
import { journey, shot } from './lib.mjs';
import { runDay, writeStrategy } from './day_steps.mjs';

// Memory a process may gain after the warm-up (see below): the program's
// own process holds steady within tens of MB; the web process's least
// between its collections still moves by up to ~300 MB on a loaded machine
// (its collector runs later the busier the machine is), so its margin only
// catches a gross leak.
const marginMB = (name) => (/^WebKit/.test(name) ? 350 : 150);

writeStrategy();
await journey(async () => {
  const day = await runDay({
    minutes: 2.5, firstRoundWhole: true, afterWarmUp: 90000, symbols: ['EURUSD', 'GBPUSD', 'XAUUSD'], extra: ['FX0001', 'IX0003', 'CR0004', 'MT0002'],
    hold: 300, scroll: [1, 0.5], sampleEvery: 3000, strict: true,
  });
  await shot('end-of-day');

  if (day.events.restarts < 1) throw new Error('the broker was never restarted');
  const words = { filled: /filled|position \d+/i, refused: /\w+ \w+/, failed: /\w+ \w+/ };
  for (const o of day.orders.list) {
    const form = words[o.fate.split(' ')[0]] ?? /(?:)/;
    if (o.fate === 'unknown' || !o.words || !form.test(o.words)) throw new Error(`order ${o.n} (${o.what}) ends "${o.fate}" with "${o.words}"`);
  }
  const big = day.orders.list.find((o) => o.quantity === '90');
  if (!big || big.fate !== 'refused' || !/Not enough money/.test(big.words)) throw new Error(`the too large order reads "${big?.fate}: ${big?.words}"`);
  if (!day.orders.list.some((o) => o.fate === 'filled')) throw new Error('no order was filled');

  // Memory after the warm-up (the first round): the least each process
  // held in the first 40 s after it against the least in the last 40 s. The least of a window is what a process keeps between its
  // collections; a single sample swings by hundreds of MB with them.
  const warmAt = (day.samples.find((x) => x.why === 'warmed up') ?? day.samples[0]).at;
  const after = day.samples.filter((x) => x.at >= warmAt);
  const endAt = after[after.length - 1].at;
  const least = (samples, pid) => Math.min(...samples.flatMap((x) => x.processes.filter((p) => p.pid === pid).map((p) => p.pssMB)));
  const early = after.filter((x) => x.at <= warmAt + 40000);
  const late = after.filter((x) => x.at >= endAt - 40000);
  console.log(`memory: ${after.length} samples after the warm-up, ${early.length} in its first 40 s, ${late.length} in its last`);
  const grown = [];
  for (const p of after[after.length - 1].processes) {
    const [from, to] = [least(early, p.pid), least(late, p.pid)];
    if (!Number.isFinite(from) || !Number.isFinite(to)) continue;
    console.log(`${p.name}[${p.pid}] least pss ${from.toFixed(1)} MB after the warm-up, ${to.toFixed(1)} MB at the end`);
    if (to - from > marginMB(p.name)) grown.push(`${p.name} by ${(to - from).toFixed(1)} MB (${from.toFixed(1)} -> ${to.toFixed(1)}, at most ${marginMB(p.name)})`);
  }
  if (after.length < 3) throw new Error(`only ${after.length} samples after the warm-up`);
  if (grown.length) throw new Error(`after the warm-up the proportional memory grew more than its margin: ${grown.join(', ')}`);
});
