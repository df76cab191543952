import { beforeEach, describe, expect, it } from 'vitest';
import { chooseProvider, connectionForm, credentialsOf, providers } from './connectionForm';
import { accountLabel, completeSignIn, signIn, startSignIn } from './ctraderSignIn';

// A back end that answers the sign-in commands and records what was asked.
function fakeBackend(answers: Record<string, unknown | Error>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  return {
    calls,
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push([cmd, args]);
      const a = answers[cmd];
      if (a instanceof Error) throw a.message;
      return a as T;
    },
  };
}

describe('cTrader sign-in', () => {
  beforeEach(() => {
    chooseProvider('ctrader');
    signIn.step.value = 'idle';
    signIn.message.value = '';
    signIn.accounts.value = [];
  });

  it('opens the sign-in page the back end made in the system browser', async () => {
    const b = fakeBackend({ ctrader_sign_in_start: { url: 'https://id.example/auth?state=ab' }, 'plugin:opener|open_url': null });
    await startSignIn(b);
    expect(b.calls).toEqual([['ctrader_sign_in_start', {}], ['plugin:opener|open_url', { url: 'https://id.example/auth?state=ab' }]]);
    expect(signIn.step.value).toBe('browser');
    expect(signIn.message.value).toMatch(/browser/);
  });

  it('lists the accounts of the link that came back and picks the first', async () => {
    const accounts = [{ accountId: 42, accountNumber: 3000001, live: false, brokerTitle: 'Demo Broker', depositCurrency: 'USD' },
      { accountId: 43, accountNumber: 3000002, live: true, brokerName: 'demo', depositCurrency: 'EUR' }];
    const b = fakeBackend({ ctrader_sign_in_complete: accounts });
    await completeSignIn('zuzorir://ctrader/oauth?code=c&state=s', b);
    expect(b.calls).toEqual([['ctrader_sign_in_complete', { link: 'zuzorir://ctrader/oauth?code=c&state=s' }]]);
    expect(signIn.step.value).toBe('signed-in');
    expect(signIn.accounts.value.map(accountLabel)).toEqual(['3000001 · Demo Broker · demo · USD', '3000002 · demo · live · EUR']);
    // The connect asks the back end for the kept tokens: no token in the page.
    const p = providers.find((x) => x.id === 'ctrader')!;
    expect(credentialsOf(p, connectionForm.values.value)).toEqual({ access_token: '', account_id: 42, is_live: false });
  });

  it('says in words why the sign-in did not finish, and ignores other links', async () => {
    const b = fakeBackend({ ctrader_sign_in_complete: new Error('The cTrader sign-in could not be checked: sign in again from the program') });
    await completeSignIn('zuzorir://other/thing', b);
    expect(b.calls).toEqual([]);
    await completeSignIn('zuzorir://ctrader/oauth?code=c&state=forged', b);
    expect(signIn.step.value).toBe('failed');
    expect(signIn.message.value).toMatch(/^Could not finish the cTrader sign-in: the cTrader sign-in could not be checked/);
  });
});
