// The cTrader sign-in through the browser: the back end makes the sign-in
// address (with a fresh state it checks later), the system browser shows it,
// the program's own link brings the trader back, and the back end trades the
// code for tokens (kept sealed on its side: the page never holds one) and
// lists the accounts to pick from.
import { signal } from '@preact/signals';
import { backend, errorText, type Backend, failureText } from '../../commands';
import { setField } from './connectionForm';

// One account the trader may connect, as the account service lists it.
export interface CTraderAccount {
  accountId: number; accountNumber?: number; live?: boolean; brokerName?: string; brokerTitle?: string; depositCurrency?: string;
}

export type SignInStep = 'idle' | 'browser' | 'checking' | 'signed-in' | 'failed';

export const signIn = {
  step: signal<SignInStep>('idle'),
  message: signal(''),
  accounts: signal<CTraderAccount[]>([]),
};

export function accountLabel(a: CTraderAccount): string {
  const broker = a.brokerTitle || a.brokerName;
  return [a.accountNumber ?? a.accountId, broker, a.live ? 'live' : 'demo', a.depositCurrency].filter((x) => x !== undefined && x !== '').join(' · ');
}

export function chooseAccount(a: CTraderAccount): void {
  setField('account_id', String(a.accountId));
  setField('is_live', !!a.live);
}

async function call<T>(b: Pick<Backend, 'invoke'>, cmd: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await b.invoke<T>(cmd, args);
  } catch (e) {
    throw new Error(failureText(errorText(e), cmd));
  }
}

// "Sign in": the sign-in page in the system browser.
export async function startSignIn(b: Pick<Backend, 'invoke'> = backend): Promise<void> {
  try {
    const { url } = await call<{ url: string }>(b, 'ctrader_sign_in_start', {});
    await call(b, 'plugin:opener|open_url', { url });
    signIn.step.value = 'browser';
    signIn.message.value = 'Finish signing in to cTrader in your browser; you come back here by yourself.';
  } catch (e) {
    signIn.step.value = 'failed';
    signIn.message.value = (e as Error).message;
  }
}

// The program's link came back from the browser.
export async function completeSignIn(link: unknown, b: Pick<Backend, 'invoke'> = backend): Promise<void> {
  if (typeof link !== 'string' || !link.startsWith('zuzorir://ctrader/')) return;
  signIn.step.value = 'checking';
  signIn.message.value = 'Checking the sign-in…';
  try {
    const list = await call<CTraderAccount[]>(b, 'ctrader_sign_in_complete', { link });
    const accounts = (Array.isArray(list) ? list : []).filter((a) => a && typeof a.accountId === 'number');
    signIn.accounts.value = accounts;
    if (!accounts.length) {
      signIn.step.value = 'failed';
      signIn.message.value = 'Signed in, but this cTrader ID has no trading account to connect.';
      return;
    }
    chooseAccount(accounts[0]);
    signIn.step.value = 'signed-in';
    signIn.message.value = accounts.length > 1 ? 'Signed in: choose the account to connect.' : 'Signed in: connect the account.';
  } catch (e) {
    signIn.step.value = 'failed';
    signIn.message.value = (e as Error).message;
  }
}
