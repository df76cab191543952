// J10 for cTrader: the connection form asks for no token; "Sign in" opens
// the sign-in page in the system browser, the program's link brings the
// trader back, the accounts are listed to pick from; Connect then shows the
// account in the status bar, its balance in the Account tab and the venue's
// prices, moving, in the market watch. Against a loopback Open API server and
// OAuth and account service (J10_ctrader.setup.sh).
import { readFileSync } from 'node:fs';
import { all, choose, click, env, journey, noInternalTexts, shot, textOf, textsOf, until, visible } from './lib.mjs';

const peerLines = (name) => {
  try {
    return readFileSync(env(name), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};
const cell = (symbol, field) => textOf(`.market-watch tr[data-symbol="${symbol}"] [data-field="${field}"]`);

await journey(async () => {
  await visible('form.connection');
  await choose('form.connection select', 'the cTrader provider', (value) => value === 'ctrader');
  await visible('[data-field="ctrader-sign-in"] button[name="sign-in"]');
  // Nothing to type: no token field, no address.
  const labels = (await textsOf('form.connection label')).join(' | ');
  if (/token|Address|history/i.test(labels)) throw new Error(`the cTrader form asks for ${labels}`);
  if (await (await visible('form.connection button[name="connect"]')).isEnabled()) throw new Error('Connect is offered before the sign-in');
  await shot('ctrader-form');

  await click('[data-field="ctrader-sign-in"] button[name="sign-in"]');
  // The browser was opened on the sign-in page, with the program's own link and a state.
  const opened = await until('the sign-in page opened in the browser', () => {
    const m = /^open (.*)$/m.exec(readFileSync(env('ZZ_BROWSER_LOG'), 'utf8'));
    return m?.[1];
  }, 20000).catch((e) => { throw new Error(`${e.message}; the page says: ${textOf('[data-field="sign-in-status"]')}`); });
  const page = new URL(opened);
  if (page.searchParams.get('redirect_uri') !== 'zuzorir://ctrader/oauth' || !/^[0-9a-f]{64}$/.test(page.searchParams.get('state') ?? ''))
    throw new Error(`the sign-in page was opened as ${opened}`);

  // Back from the browser through the program's link: the accounts to pick from.
  const account = await until('the signed-in account to be offered', async () => {
    const status = await textOf('[data-field="sign-in-status"]');
    if (/Could not|not completed|could not/.test(status)) throw new Error(`the sign-in failed: ${status}`);
    const options = await textsOf('[data-field="ctrader-sign-in"] select[name="account_id"] option');
    return options.length && options[0];
  }, 30000);
  if (account !== '3000042 · Demo Broker · demo · EUR') throw new Error(`the account is offered as ${JSON.stringify(account)}`);
  const tokenAsk = peerLines('ZZ_CTRADER_ACCOUNT_LOG').find((l) => l.path === '/apps/token');
  if (!tokenAsk || !/code=journey-code/.test(tokenAsk.body)) throw new Error('the code was not traded for tokens');
  await noInternalTexts('the signed-in form');
  await shot('signed-in');

  await click('form.connection button[name="connect"]');
  const status = await until('the status bar to say connected with the account', async () => {
    const t = await textOf('[data-field="connection-status"]');
    return /^Connected · account 42\b/.test(t) && t;
  }, 30000);
  console.log(`status: ${status}`);
  // The kept access token signed the account in.
  if (!peerLines('ZZ_CTRADER_PEER_LOG').some((l) => l.type === 2102 && l.fields?.['3']?.[0] === 'journey-access'))
    throw new Error('the account was not signed in with the token of the sign-in');

  // The venue's prices at its digits, moving.
  await until('EURUSD quoted in the market watch', async () => /^\d+\.\d{5}$/.test(await cell('EURUSD', 'bid')), 30000);
  const first = await cell('EURUSD', 'bid');
  await until('EURUSD\'s bid to move', async () => (await cell('EURUSD', 'bid')) !== first, 20000);
  const [bid, ask] = [await cell('EURUSD', 'bid'), await cell('EURUSD', 'ask')];
  if (!(Number(ask) > Number(bid))) throw new Error(`EURUSD ${bid} / ${ask}`);
  console.log(`EURUSD ${first} → ${bid} / ${ask}`);
  await shot('prices');

  // One balance, in the account's deposit currency.
  await click('button[data-tab="account"]');
  const balance = await until('the balance in the Account tab', async () => {
    const b = await textOf('[data-view="account"] [data-field="balance"]');
    return /10,000\.00/.test(b) && b;
  }, 20000);
  const rows = await textsOf('[data-view="account"] tr');
  if (!rows.some((r) => /^Currency\s*EUR$/.test(r))) throw new Error(`the account reads ${JSON.stringify(rows)}`);
  console.log(`balance ${balance}, ${rows.join('; ')}`);
  await noInternalTexts('the connected window');
  await shot('account');
  if ((await all('.toast.error')).length) throw new Error(`an error toast: ${await textsOf('.toast')}`);
});
