import { describe, expect, it } from 'vitest';
import { applyFailure, applyProgressText, applyStatusText, ctraderErrorText, statusWords, type LinkState } from './status';

const idle: LinkState = { status: 'disconnected', progress: '', lost: false };
const t0 = 1_000_000;

// The words after each status text of a sequence, the clock at `at` ms.
function said(start: LinkState, steps: (string | { failure: true } | { at: number })[]): string[] {
  let s = start;
  let now = t0;
  const out: string[] = [];
  for (const step of steps) {
    if (typeof step === 'string') s = applyStatusText(s, step, now);
    else if ('failure' in step) s = applyFailure(s);
    else now = t0 + step.at;
    out.push(statusWords(s, now));
  }
  return out;
}

describe('the link as the status bar tells it', () => {
  it.each([
    ['a TCP connect', { ...idle, status: 'connecting' as const }, ['disconnected', 'Authenticating...', 'connected'],
      ['Connecting…', 'Connecting: authenticating…', 'Connected']],
    ['a cTrader connect', { ...idle, status: 'connecting' as const }, ['Authenticating...', 'Fetching Symbol Configs...', 'connected'],
      ['Connecting: authenticating…', 'Connecting: fetching symbol configs…', 'Connected']],
    ['a loss the link comes back from', { ...idle, status: 'connected' as const }, ['disconnected', 'disconnected', 'Authenticating...', 'connected'],
      ['Connection lost, reconnecting…', 'Connection lost, reconnecting…', 'Connection lost, reconnecting: authenticating…', 'Connected']],
    ['a loss with a wait before the next attempt', { ...idle, status: 'connected' as const },
      ['disconnected', 'Retrying in 5s...', { at: 1200 }, { at: 4001 }, { at: 5000 }, 'Authenticating...'],
      ['Connection lost, reconnecting…', 'Connection lost, reconnecting… · retrying in 5 s', 'Connection lost, reconnecting… · retrying in 4 s',
        'Connection lost, reconnecting… · retrying in 1 s', 'Connection lost, reconnecting… · retrying now', 'Connection lost, reconnecting: authenticating…']],
    ['a refused attempt retried', { ...idle, status: 'connected' as const },
      ['disconnected', { failure: true }, 'Retrying in 3s...', { at: 3000 }, 'disconnected', 'Authenticating...', 'connected'],
      ['Connection lost, reconnecting…', 'Not connected: the connection failed', 'Not connected: the connection failed · retrying in 3 s',
        'Not connected: the connection failed · retrying now', 'Not connected: the connection failed', 'Connection lost, reconnecting: authenticating…', 'Connected']],
    // A refused login: said once, and nothing says it tries again.
    ['a refused login', { ...idle, status: 'connecting' as const }, ['disconnected', 'Authenticating...', { failure: true }, 'disconnected'],
      ['Connecting…', 'Connecting: authenticating…', 'Not connected: the connection failed', 'Not connected: the connection failed']],
  ])('%s', (_, start, steps, words) => expect(said(start as LinkState, steps as never)).toEqual(words));

  it('shows a venue\'s start-up steps only while the link is not up', () => {
    const connecting: LinkState = { ...idle, status: 'connecting' };
    expect(statusWords(applyProgressText(connecting, 'Fetching symbol configuration...'), t0)).toBe('Connecting: fetching symbol configuration…');
    const up: LinkState = { ...idle, status: 'connected' };
    expect(applyProgressText(up, 'Fetching market snapshots...')).toBe(up);
    expect(applyProgressText(connecting, 'disconnected')).toBe(connecting);
  });

  it('takes the trader\'s own stop for no loss', () => {
    const s = applyStatusText({ ...idle, status: 'connected' }, 'disconnected', t0, true);
    expect(statusWords(s, t0)).toBe('Not connected');
    expect(s.lost).toBe(false);
  });

  it.each([
    ['CH_ACCESS_TOKEN_INVALID: Access token expired', 'cTrader: Access token expired. (CH_ACCESS_TOKEN_INVALID)'],
    ['INVALID_REQUEST: Trading account is not authorized.', 'cTrader: Trading account is not authorized. (INVALID_REQUEST)'],
    ['ALREADY_LOGGED_IN: ', 'cTrader reported the error ALREADY_LOGGED_IN.'],
    [': ', 'cTrader reported an error without saying what it was.'],
    ['Something went wrong', 'cTrader: Something went wrong.'],
  ])('a cTrader session error %j reads %j', (raw, text) => expect(ctraderErrorText(raw)).toBe(text));
});
