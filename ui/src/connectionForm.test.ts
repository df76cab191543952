import { describe, expect, it } from 'vitest';
import { chooseProvider, chosenProvider, connectionForm, credentialsOf, providers, setField } from './connectionForm';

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
    expect(connectionForm.url.value).toBe('wss://stream.binance.com:9443/ws');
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
    [ctrader, { access_token: 't', account_id: '42', is_live: false }, { access_token: 't', account_id: 42, is_live: false }],
  ])('credentials, case %#', (p, values, want) => expect(credentialsOf(p, values)).toEqual(want));
});
