// The assistant, the community account and the updates as a new trader finds
// them: without a key the assistant says how to set one, the community panel
// offers to sign in, and the updates panel says that no update feed is set
// rather than failing; nothing reads as a program's insides.
import { click, journey, noInternalTexts, shot, textOf, until, visible } from './lib.mjs';

await journey(async () => {
  await click('button[data-tab="assistant"]');
  const noKey = await until('the assistant saying how to set a key', () => textOf('[data-field="assistant-no-key"]'));
  if (!/MISTRAL_API_KEY/.test(noKey) || !/start the program again/.test(noKey)) throw new Error(`without a key the assistant reads "${noKey}"`);
  await noInternalTexts('the assistant without a key');
  await shot('assistant-no-key');

  await click('button[data-tab="community"]');
  const signedOut = await until('the community sign-in', () => textOf('[data-field="community-user"]'));
  if (!/^Not signed in/.test(signedOut)) throw new Error(`the community panel reads "${signedOut}"`);
  await visible('.community input[name="identifier"]');
  if (await (await visible('.community button[name="sign-in"]')).isEnabled()) throw new Error('Sign in can be pressed with no name and password');
  await noInternalTexts('the community panel');
  await shot('community-signed-out');

  await click('button[data-tab="updates"]');
  await click('.updates button[name="check-updates"]');
  const status = await until('the update check answer', async () => {
    const el = await visible('[data-field="update-status"]');
    return [await el.getAttribute('data-status'), await el.getText()];
  });
  if (status[0] !== 'no-feed' || !/No update feed is configured/.test(status[1])) throw new Error(`the update check reads "${status[1]}"`);
  if (/fail/i.test(status[1])) throw new Error(`no feed is shown as a failure: "${status[1]}"`);
  await noInternalTexts('the updates panel');
  await shot('updates-no-feed');
});
