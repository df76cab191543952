// The community account against a local community service: a wrong password
// is refused in words, the right one signs the trader in, the account's
// devices show as a list with their names, kinds and times, and the
// workspace sync is switched on and off from the panel.
import { click, fill, journey, noInternalTexts, shot, textOf, textsOf, until, visible } from './lib.mjs';

const rows = '[data-view="devices"] tbody tr[data-device]';

await journey(async () => {
  await click('button[data-tab="community"]');
  await visible('.community input[name="identifier"]');

  await fill(['.community input[name="identifier"]', 'trader@x'], ['.community input[name="password"]', 'wrong']);
  await click('.community button[name="sign-in"]');
  const refused = await until('the refused sign-in', () => textOf('[data-field="community-problem"]'));
  if (!/^Could not sign in: the sign-in was refused\. Check the e-mail or user name and the password/.test(refused) || /\{|401|account number/.test(refused)) throw new Error(`a wrong password reads "${refused}"`);
  if (!/^Not signed in/.test(await textOf('[data-field="community-user"]'))) throw new Error('a wrong password signed the trader in');
  await shot('sign-in-refused');

  await fill(['.community input[name="identifier"]', 'trader@x'], ['.community input[name="password"]', 'pw']);
  await click('.community button[name="sign-in"]');
  const user = await until('the signed-in line', async () => {
    const t = await textOf('[data-field="community-user"]');
    return /^Signed in as/.test(t) && t;
  });
  if (!/^Signed in as trader/.test(user)) throw new Error(`signed in, the panel reads "${user}"`);

  await until('the devices listed', async () => (await textsOf(rows)).length === 2, 10000);
  const names = await textsOf(`${rows} td:nth-child(1)`);
  const kinds = await textsOf(`${rows} td:nth-child(2)`);
  const seen = await textsOf(`${rows} td:nth-child(3)`);
  if (names.join('|') !== "Office desktop|Tia's phone") throw new Error(`the devices read "${names.join(' | ')}"`);
  if (kinds.join('|') !== 'computer|phone or tablet') throw new Error(`the kinds read "${kinds.join(' | ')}"`);
  if (seen.some((t) => !/\d/.test(t) || /T\d\d:|Z$|NaN|Invalid/.test(t))) throw new Error(`last seen reads "${seen.join(' | ')}"`);
  await noInternalTexts('the devices');
  await shot('signed-in-devices');

  // Sync on: the link to the relay is up and waits for the other device.
  const sync = '.community input[name="sync"]';
  if (await (await visible(sync)).isSelected()) throw new Error('sync is on before the trader switched it on');
  await click(sync);
  const on = await until('sync on', async () => {
    const box = await visible(sync);
    const line = await textOf('[data-field="sync-status"]').catch(() => '');
    return (await box.isSelected()) && /^Sync is on|^Syncing with/.test(line) && line;
  }, 15000);
  await noInternalTexts('sync on');
  await shot('sync-on');

  await click(sync);
  await until('sync off', async () => {
    const box = await visible(sync);
    const line = await textOf('[data-field="sync-status"]').catch(() => '');
    return !(await box.isSelected()) && line === 'Sync is off.';
  }, 15000);
  if (!on) throw new Error('sync never read as on');
  await noInternalTexts('sync off');
  await shot('sync-off');

  await click('.community button[name="sign-out"]');
  await until('signed out', async () => /^Not signed in/.test(await textOf('[data-field="community-user"]')));
  await shot('signed-out');
});
