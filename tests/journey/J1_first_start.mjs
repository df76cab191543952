// First start in a fresh home: the window opens with the demo broker ready to
// connect (its address and history address filled in), the first screen says
// what to do, and nothing on it reads as a program's insides.
import { env, journey, noInternalTexts, shot, textOf, toasts, until, visible } from './lib.mjs';

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await visible('form.connection');
  await shot('opened');

  // The demo broker offered, filled in.
  const address = await visible('form.connection input[name="url"]');
  const history = await visible('form.connection input[name="history"]');
  await until('the demo broker\'s address in the form', async () => (await address.getProperty('value')) === env('ZZ_BROKER'));
  const historyShown = await history.getProperty('value');
  if (historyShown !== env('ZZ_HISTORY'))
    throw new Error(`the history address reads "${historyShown}", not the demo broker's ${env('ZZ_HISTORY')}`);
  const connect = await visible('form.connection button[name="connect"]');
  if (!(await connect.isEnabled())) throw new Error('Connect cannot be pressed on the first screen');

  // What to do, in words, where the trader looks first.
  const guide = await textOf('[data-field="first-steps"]');
  if (!/\bConnect\b/.test(guide)) throw new Error(`the first screen does not say to connect: "${guide}"`);
  const watch = await textOf('[data-view="market-watch"] [data-field="watch-empty"]');
  if (!/connect/i.test(watch)) throw new Error(`the empty market watch does not say what to do: "${watch}"`);
  const status = await textOf('[data-field="connection-status"]');
  if (!/^not connected/i.test(status)) throw new Error(`the status bar reads "${status}" before connecting`);
  await shot('first-screen');

  // A moment for anything the start-up might pop up, then: no internal
  // texts, and no pile of messages.
  await new Promise((r) => setTimeout(r, 1500));
  await noInternalTexts('the first screen');
  const shown = await toasts();
  if (shown.length > 1) throw new Error(`the first screen stacks ${shown.length} messages: ${shown.join(' | ')}`);
  await shot('settled');
});
