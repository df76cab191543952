// The day-in-the-life run (started by tools/day/run through the journey
// suite's run.sh): the program in its real window against the demo broker,
// a trader's day for ZZ_DAY_MINUTES, everything it samples printed as it
// goes and summed up at the end.
import { journey } from '../../tests/journey/lib.mjs';
import { runDay, writeStrategy } from '../../tests/journey/day_steps.mjs';

const minutes = Number(process.env.ZZ_DAY_MINUTES ?? '10');
const busy = process.env.ZZ_DAY_BUSY === '1';
const generated = Number(process.env.ZZ_DAY_SYMBOLS ?? '0');
// The busy feed's first generated symbols of each kind go into the market watch too.
const extra = busy ? Array.from({ length: Math.min(generated, 20) }, (_, i) => {
  const n = i + 1;
  const width = Math.max(4, String(generated).length);
  return `${['FX', 'MT', 'IX', 'CR'][i % 4]}${String(n).padStart(width, '0')}`;
}) : [];

writeStrategy();
await journey(async () => {
  await runDay({
    minutes, symbols: ['EURUSD', 'GBPUSD', 'XAUUSD'], extra, hold: busy ? 300 : 20, scroll: [2, 0.5],
    restartEvery: Number(process.env.ZZ_DAY_RESTART_EVERY ?? '3'), sampleEvery: Number(process.env.ZZ_DAY_SAMPLE_S ?? '30') * 1000,
  });
});
