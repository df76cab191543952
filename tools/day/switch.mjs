// One chart switched through many symbols of the busy feed, each shown with
// its candles before the next, and the program's processes (RSS, PSS,
// threads, descriptors) printed every ten switches. Run as the journeys are,
// from an empty folder:
//   ZZ_DAY_BROKER_ARGS="--symbols 500 --quote-rate 5000" tests/journey/run.sh \
//     build/bin/zuzorir build/bin/demo-broker OUT tools/day/switch.mjs ZZ_SWITCH_COUNT=40 ZZ_DAY_SYMBOLS=500
import { journey, shot } from '../../tests/journey/lib.mjs';
import { connect, openSymbol, candlesOf, processes, processLines } from '../../tests/journey/day_steps.mjs';

const count = Number(process.env.ZZ_SWITCH_COUNT ?? '40');
const generated = Number(process.env.ZZ_DAY_SYMBOLS ?? '500');
const width = Math.max(4, String(generated).length);
const names = Array.from({ length: count }, (_, i) => `${['FX', 'MT', 'IX', 'CR'][i % 4]}${String(i + 1).padStart(width, '0')}`);
const t0 = Date.now();
const say = (l) => console.log(`[${((Date.now() - t0) / 1000).toFixed(0)} s] ${l}`);
await journey(async () => {
  await connect();
  await openSymbol('EURUSD');
  await candlesOf('EURUSD', 1, 60000);
  for (const l of processLines(processes())) say(`sample 0 ${l}`);
  for (let i = 0; i < names.length; i++) {
    await openSymbol(names[i]);
    try { await candlesOf(names[i], 1, 60000); } catch (e) { say(`no candles for ${names[i]}: ${e}`); }
    if ((i + 1) % 10 === 0) for (const l of processLines(processes())) say(`sample ${i + 1} ${l}`);
  }
  await shot('switched');
});
