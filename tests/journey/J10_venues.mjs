// J10 for the venues beside the broker server: Binance (spot and futures) and
// Bybit ask for their key, secret or key file, account type and test network
// and no address; a wrong key ends in the venue's words on screen and a status
// that says so; the right key connects and prices show. FXCM takes an address
// and its access token and prices show; Vizovud takes an address, the account
// number and password, and its prices, positions and pending orders show;
// MetaTrader 5 reaches its expert advisor at an address with the account
// number and password, prices show and a market buy opens a position.
// The local venues come from J10_venues.setup.sh.
import { readFileSync } from 'node:fs';
import { Key, all, choose, click, env, fill, find, journey, noInternalTexts, shot, textOf, textsOf, toasts, until, visible } from './lib.mjs';

const pem = env('ZZ_J10_PEM');

// The form's questions: each label's own words (a choice's options follow them).
async function labels() {
  return (await textsOf('form.connection label')).map((t) => t.split('\n')[0].trim());
}
const asks = (labelsShown, want) => labelsShown.some((l) => l === want || l.startsWith(want));

async function pick(label, first) {
  await click('button[data-tab="connection"]').catch(() => {});
  await choose('form.connection select', `the ${label} entry`, (_v, text) => text === label);
  await until(`the ${label} form`, async () => asks(await labels(), first));
}

async function status() {
  return textOf('[data-field="connection-status"]');
}

// Binance's secret is its private key: chosen from its file, as the form offers.
async function connectWith(key, secret) {
  await fill(['form.connection input[name="apiKey"]', key]);
  if ((await all('form.connection input[name="apiSecret-file"]')).length) {
    await (await find('form.connection input[name="apiSecret-file"]')).sendKeys(secret);
    const pem = readFileSync(secret, 'utf8').trim();
    await until('the key file read into the form', async () =>
      (await (await find('form.connection textarea[name="apiSecret"]')).getAttribute('value')) === pem);
  } else {
    await fill(['form.connection input[name="apiSecret"]', secret]);
  }
  await click('form.connection button[name="connect"]');
}

async function refused(venue) {
  const words = await until(`${venue}'s refusal on screen`, async () => {
    // The form's own line (a toast of an earlier attempt may still be up).
    const shown = await textOf('[data-field="connection-error"]').catch(() => '');
    return shown.includes(`${venue} refused the API key`) && shown;
  }, 20000);
  await until('a status that says the connection failed', async () => !/^connected/i.test(await status()) && (await status()));
  return words;
}

async function connected() {
  await until('the connected status', async () => /^connected/i.test(await status()), 20000);
}

async function priced(symbol, digits) {
  const pattern = new RegExp(`^[\\d,]+\\.\\d{${digits}}$`);
  return until(`${symbol} priced in the market watch`, async () => {
    const bid = await textOf(`[data-view="market-watch"] [data-symbol="${symbol}"] [data-field="bid"]`).catch(() => '');
    const ask = await textOf(`[data-view="market-watch"] [data-symbol="${symbol}"] [data-field="ask"]`).catch(() => '');
    return pattern.test(bid) && pattern.test(ask) && Number(bid.replace(/,/g, '')) > 0 && { bid, ask };
  }, 20000);
}

async function disconnect() {
  await click('button[data-tab="connection"]').catch(() => {});
  await click('form.connection button[name="disconnect"]');
  await until('the disconnected status', async () => !/^connected/i.test(await status()));
}

// An address form: the address and the venue's own fields.
async function connectAt(url, fields) {
  await fill(['form.connection input[name="url"]', url]);
  for (const [name, value] of fields) await fill([`form.connection input[name="${name}"]`, value]);
  await click('form.connection button[name="connect"]');
}

await journey(async () => {
  await visible('form.connection');

  for (const [entry, key] of [['Binance spot', 'j10-binance-key'], ['Binance futures', 'j10-binance-key']]) {
    await pick(entry, 'API key');
    const asked = await labels();
    for (const want of ['API key', 'Private key (Ed25519, PEM)', 'Test network'])
      if (!asks(asked, want)) throw new Error(`${entry}: the form does not ask for ${want}: ${asked}`);
    if (asked.includes('Address') || (await all('form.connection input[name="url"]')).length)
      throw new Error(`${entry}: the form asks for an address the venue does not need`);
    await visible('form.connection input[type="file"][name="apiSecret-file"]');
    await shot(`${entry.replace(' ', '-')}-form`);

    await connectWith('a-key-binance-does-not-know', pem);
    await refused('Binance');
    await shot(`${entry.replace(' ', '-')}-wrong-key`);

    await connectWith(key, pem);
    await connected();
    await priced('BTCUSDT', 2);
    await shot(`${entry.replace(' ', '-')}-connected`);
    if (entry === 'Binance spot') {
      // A market buy from the ticket: the venue fills it and the trader is told.
      await click('[data-symbol="BTCUSDT"] td:first-child');
      await visible('.ticket');
      await fill(['.ticket input[name="quantity"]', '0.01']);
      await click('.ticket button[name="buy"]');
      const said = await until('the fill of the buy', async () => (await toasts()).find((t) => /Order (filled|accepted)/.test(t)), 10000);
      if ((await toasts()).some((t) => /refused|rejected/i.test(t) && !/API key/.test(t)))
        throw new Error(`the Binance buy was refused: ${await toasts()}`);
      await shot('Binance-spot-bought');
      if (!said) throw new Error('no fill shown');
      await click('button[data-tab="connection"]');
    }
    await disconnect();
  }

  await pick('Bybit', 'API key');
  const asked = await labels();
  for (const want of ['API key', 'API secret', 'Account type', 'Test network'])
    if (!asks(asked, want)) throw new Error(`Bybit: the form does not ask for ${want}: ${asked}`);
  if ((await all('form.connection input[name="url"]')).length) throw new Error('Bybit: the form asks for an address');
  await choose('form.connection select[name="account_type"]', 'the USDT perpetual account', (v) => v === 'linear');
  await shot('Bybit-form');
  await connectWith('a-key-bybit-does-not-know', 'j10-bybit-secret');
  await refused('Bybit');
  await shot('Bybit-wrong-key');
  await connectWith('j10-bybit-key', 'j10-bybit-secret');
  await connected();
  await priced('BTCUSDT', 2);
  await shot('Bybit-connected');
  await disconnect();

  // FXCM: the address and the access token; the stock Socket.IO server admits
  // the session by the token and streams the watched pair.
  await pick('FXCM', 'Access token');
  await shot('FXCM-form');
  await connectAt(env('ZZ_J10_FXCM'), [['access_token', 'j10-fxcm-token']]);
  await connected();
  await priced('EURUSD', 5);
  await shot('FXCM-connected');
  await noInternalTexts('the FXCM session');
  if (readFileSync(env('ZZ_J10_FXCM_LOG'), 'utf8').includes('"access_token":"<other>"'))
    throw new Error('FXCM was sent a token other than the one typed');
  await disconnect();

  // Vizovud: the address, account number and password; the account's prices,
  // positions and pending orders.
  await pick('Vizovud', 'Account number');
  await shot('Vizovud-form');
  await connectAt(env('ZZ_J10_VIZOVUD'), [['apiKey', '70012'], ['apiSecret', 'j10-vizovud-pw']]);
  await connected();
  await priced('EURUSD', 5);
  await click('button[data-tab="positions"]');
  await until('the account\'s positions', async () => (await textsOf('[data-view="positions"] tr[data-position]')).length > 0);
  await shot('Vizovud-positions');
  await click('button[data-tab="orders"]');
  await until('the account\'s pending orders', async () => (await textsOf('[data-view="orders"] tr[data-order]')).length > 0);
  await shot('Vizovud-orders');
  await noInternalTexts('the Vizovud session');
  await disconnect();

  // MetaTrader 5: the expert advisor's address, the account number and
  // password; prices, then a market buy from the ticket.
  await pick('MetaTrader 5', 'Account number');
  await fill(['form.connection input[name="history"]', env('ZZ_HISTORY')]);
  await connectAt(env('ZZ_BROKER'), [['account_number', '5005'], ['password', 'j10-mt5-pw']]);
  await connected();
  await shot('MT5-connected');
  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  await priced('EURUSD', 5);
  await click('[data-symbol="EURUSD"] td:first-child');
  await visible('.ticket');
  await fill(['.ticket input[name="quantity"]', '0.10']);
  await click('.ticket button[name="buy"]');
  await click('button[data-tab="positions"]');
  const row = '[data-view="positions"] tr[data-position]';
  await until('the bought position in Positions', async () => (await textsOf(row)).length === 1, 10000);
  const entry = await textOf(`${row} [data-field="entry"]`);
  if (!/^\d\.\d{5}$/.test(entry)) throw new Error(`the MetaTrader 5 position's entry reads "${entry}"`);
  await shot('MT5-position');
  await noInternalTexts('the MetaTrader 5 session');
});
