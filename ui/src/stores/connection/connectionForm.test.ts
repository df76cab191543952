import { describe, expect, it } from 'vitest';
import { chooseProvider, chosenProvider, connectionForm, credentialsOf, demoProviderId, historyOf, loadDemoBroker, offerDemoBroker, providers, setField } from './connectionForm';

describe('connection form', () => {
  it('keeps what was typed outside the view, and a new provider starts from its own defaults', () => {
    connectionForm.url.value = '127.0.0.1:4000';
    setField('account_number', '1001');
    setField('password', 'pw');
    // The view reads the same store each time it is made.
    expect(connectionForm.values.value).toEqual({ account_number: '1001', password: 'pw' });
    expect(connectionForm.url.value).toBe('127.0.0.1:4000');

    chooseProvider('binance');
    expect(chosenProvider().id).toBe('binance');
    // The back end finds the venue's own addresses: none is asked for.
    expect(connectionForm.url.value).toBe('');
    expect(connectionForm.historyUrl.value).toBe('https://api.binance.com/api/v3');
    expect(connectionForm.values.value).toEqual({});

    chooseProvider('nonesuch');
    expect(chosenProvider().id).toBe('binance');
  });

  const tcp = providers.find((p) => p.id === 'tcp')!;
  const ctrader = providers.find((p) => p.id === 'ctrader')!;
  it.each([
    [tcp, { account_number: '1001', password: 'pw' }, { account_number: 1001, password: 'pw' }],
    [tcp, { account_number: '', password: 'pw', stray: 'x' }, { password: 'pw' }],
    [tcp, {}, null],
    [ctrader, { account_id: '42', is_live: false }, { access_token: '', account_id: 42, is_live: false }],
    // The link's login reads the account and password as texts under these names.
    [providers.find((p) => p.id === 'vizovud')!, { apiKey: ' 70012 ', apiSecret: 'pw' }, { apiKey: '70012', apiSecret: 'pw' }],
    // The connect puts the token in the session's query.
    [providers.find((p) => p.id === 'fxcm')!, { access_token: ' tok ' }, { access_token: 'tok' }],
  ])('credentials, case %#', (p, values, want) => expect(credentialsOf(p, values)).toEqual(want));

  const spot = providers.find((p) => p.id === 'binance')!;
  const futures = providers.find((p) => p.id === 'binance_futures')!;
  const bybit = providers.find((p) => p.id === 'bybit')!;
  const pem = '-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----';
  it.each([
    // The account type goes with every venue entry; a PEM key keeps its line breaks.
    [spot, { apiKey: ' k1 ', apiSecret: pem }, { account_type: 'spot', apiKey: 'k1', apiSecret: pem }],
    [futures, { apiKey: 'k1', apiSecret: pem, testnet: true }, { account_type: 'futures', apiKey: 'k1', apiSecret: pem, testnet: true }],
    [bybit, { apiKey: 'k', apiSecret: 's' }, { apiKey: 'k', apiSecret: 's', account_type: 'spot' }],
    [bybit, { apiKey: 'k', apiSecret: 's', account_type: 'linear', testnet: false }, { apiKey: 'k', apiSecret: 's', account_type: 'linear', testnet: false }],
  ])('venue credentials, case %#', (p, values, want) => expect(credentialsOf(p, values)).toEqual(want));

  it('asks each venue for what it needs and no address', () => {
    const keys = (id: string) => providers.find((p) => p.id === id)!.fields.map((f) => f.key);
    expect(keys('binance')).toEqual(['apiKey', 'apiSecret', 'testnet']);
    expect(keys('binance_futures')).toEqual(['apiKey', 'apiSecret', 'testnet']);
    expect(keys('bybit')).toEqual(['apiKey', 'apiSecret', 'account_type', 'testnet']);
    for (const p of [spot, futures, bybit]) expect(p.venue).toBe(true);
    expect(historyOf(futures, { testnet: true }, 'typed')).toBe('https://testnet.binancefuture.com/fapi/v1');
    expect(historyOf(spot, {}, 'typed')).toBe('https://api.binance.com/api/v3');
    expect(historyOf(tcp, {}, ' http://h:1 ')).toBe('http://h:1');
  });
});

describe('the demo broker in the connection form', () => {
  const fresh = () => {
    const i = providers.findIndex((p) => p.id === demoProviderId);
    if (i >= 0) providers.splice(i, 1);
    chooseProvider('tcp');
  };
  const backendAnswering = (answer: unknown) => ({ invoke: async <T,>(cmd: string) => {
    if (cmd !== 'get_demo_broker') throw new Error(`unexpected ${cmd}`);
    if (answer instanceof Error) throw answer;
    return answer as T;
  } });

  it('is offered first and chosen, its addresses filled in, ready to connect', async () => {
    fresh();
    await loadDemoBroker(backendAnswering({ address: '127.0.0.1:40123', history_url: 'http://127.0.0.1:40124' }));
    expect(providers[0].id).toBe(demoProviderId);
    expect(chosenProvider().id).toBe(demoProviderId);
    expect(chosenProvider().protocol).toBe('tcp');
    expect(connectionForm.url.value).toBe('127.0.0.1:40123');
    expect(connectionForm.historyUrl.value).toBe('http://127.0.0.1:40124');
    // One click: the account number is filled in and the password goes without a field.
    expect(credentialsOf(chosenProvider(), connectionForm.values.value)).toEqual({ account_number: 1001, password: '' });
    // Another provider is one choice away, with its own defaults.
    chooseProvider('binance');
    expect(chosenProvider().id).toBe('binance');
    expect(connectionForm.historyUrl.value).toBe('https://api.binance.com/api/v3');
    chooseProvider(demoProviderId);
    expect(connectionForm.url.value).toBe('127.0.0.1:40123');
  });

  it.each([
    ['nothing set', null],
    ['no address', { address: '  ', history_url: 'http://127.0.0.1:40124' }],
    ['an older back end', new Error('Command get_demo_broker not found')],
  ])('is not offered: %s', async (_name, answer) => {
    fresh();
    await loadDemoBroker(backendAnswering(answer));
    expect(providers.some((p) => p.id === demoProviderId)).toBe(false);
    expect(chosenProvider().id).toBe('tcp');
    expect(connectionForm.url.value).toBe('127.0.0.1:9000');
  });

  it('leaves a form the trader has started on as it is, and is offered once', async () => {
    fresh();
    chooseProvider('binance');
    await loadDemoBroker(backendAnswering({ address: '127.0.0.1:40123', history_url: '' }));
    expect(chosenProvider().id).toBe('binance');
    expect(providers[0].id).toBe(demoProviderId);
    offerDemoBroker({ address: '127.0.0.1:40999', history_url: 'http://127.0.0.1:41000' });
    expect(providers.filter((p) => p.id === demoProviderId)).toHaveLength(1);
    expect(providers[0].url).toBe('127.0.0.1:40999');
    expect(chosenProvider().id).toBe('binance');
  });
});
