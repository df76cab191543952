import { beforeEach, describe, expect, it } from 'vitest';
import { actionLine, applyFinished, applyToken, chatMessages, communityLine, deviceRows, startAnswer, updateLine } from './services';

describe('streamed answers', () => {
  beforeEach(() => (chatMessages.value = []));

  it('joins the pieces of an answer, also those that came before its id, with its actions and usage', () => {
    applyToken({ message_id: 'm1', token: 'Bought ' });
    startAnswer('m1');
    applyToken({ message_id: 'm1', token: '0.1 EURUSD' });
    applyToken({ message_id: 'other', token: 'not mine' });
    expect(chatMessages.value).toEqual([{ id: 'm1', who: 'assistant', text: 'Bought 0.1 EURUSD', actions: [], usage: undefined, done: false }]);
    applyFinished({ message_id: 'm1', actions_executed: ['Order placed: BUY 0.1 EURUSD'], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
    expect(chatMessages.value[0]).toMatchObject({ done: true, actions: ['Done: Order placed: BUY 0.1 EURUSD'], usage: { total_tokens: 15 } });
  });

  it.each([
    ['✅ Order Placed (100001) Order filled', 'Done: Order Placed (100001) Order filled'],
    ['❌ Order Failed: not enough margin', 'Not done: Order Failed: not enough margin'],
    ['⚠️ Market data unavailable.', 'Not done: Market data unavailable.'],
    ['Order placed: BUY 0.1 EURUSD', 'Done: Order placed: BUY 0.1 EURUSD'],
    ['✅', 'Done: the action gave no answer'],
    ['❌ No chart of ETHUSDT is loaded: open a chart of ETHUSDT (1h) for the assistant to read it.',
      'Not done: No chart of ETHUSDT is loaded: open a chart of ETHUSDT (1h) for the assistant to read it.'],
    ['💬 Mind the 14:30 news.', 'Mind the 14:30 news.'],
    ['📊 Back-test of flip.tbc on BTCUSDT 1m: total return 1.20 %', 'Done: Back-test of flip.tbc on BTCUSDT 1m: total return 1.20 %'],
  ])('lists the action %j as %j', (raw, want) => {
    expect(actionLine(raw)).toBe(want);
  });

  it('shows an answer that finished before the command answered as finished', () => {
    applyToken({ message_id: 'm2', token: 'Hi' });
    applyFinished({ message_id: 'm2', actions_executed: [], usage: null });
    startAnswer('m2');
    expect(chatMessages.value).toEqual([{ id: 'm2', who: 'assistant', text: 'Hi', actions: [], usage: undefined, done: true }]);
  });
});

describe('community', () => {
  it('lists devices in words, whatever the service calls the times', () => {
    expect(deviceRows([{ device_id: 'd1', device_name: 'Desk', is_mobile: false, last_pulse: 1_700_000_000 },
      { device_id: 'p', is_mobile: true, last_seen: '2026-12-16T08:00:00Z' }, {}], 'd1')).toEqual([
      { id: 'd1', name: 'Desk', mobile: false, lastSeen: 1_700_000_000_000, self: true },
      { id: 'p', name: 'p', mobile: true, lastSeen: Date.parse('2026-12-16T08:00:00Z'), self: false },
      { id: '2', name: '2', mobile: false, lastSeen: undefined, self: false },
    ]);
    expect(deviceRows({ error: 'x' })).toEqual([]);
  });

  it.each([
    [{ paired: false, status: 'connected' }, 'Sync is on; waiting for your other device.'],
    [{ other_device: 'Phone', paired: true, status: 'connected' }, 'Syncing with Phone.'],
    [{ manual: true, paired: false, status: 'disconnected' }, 'Sync is off.'],
    [{ manual: false, paired: false, status: 'disconnected' }, 'Sync stopped: the link was lost. Switch it on to try again.'],
    [{ message: 'Disconnected by Mobile', paired: false, status: 'disconnected' }, 'Sync stopped: Disconnected by Mobile.'],
    [{ error: 'refused', status: 'error' }, 'Sync could not connect: refused.'],
    [{ paired: true, status: 'generating' }, 'Preparing the list of files to sync…'],
  ])('%j reads %s', (event, line) => expect(communityLine(event)).toBe(line));
});

describe('update answers', () => {
  it.each([
    [{ error: 'Failed to get updater: no update feed is configured' }, 'no-feed', 'muted'],
    [{ error: 'Update check failed: connection refused' }, 'error', 'error'],
    [{ status: { status: 'up-to-date', version: '1.0.2', details: 'x' } }, 'up-to-date', 'info'],
    [{ status: { status: 'available', version: '1.0.3', details: 'x' } }, 'available', 'info'],
  ])('%j is %s', (answer, status, kind) => expect(updateLine(answer)).toMatchObject({ status, kind }));

  it('says the version in words', () => {
    expect(updateLine({ status: { status: 'available', version: '1.0.3', details: '' } }).line).toBe('Version 1.0.3 is available.');
    expect(updateLine({ status: { status: 'up-to-date', version: '1.0.2', details: '' } }).line).toBe('Zuzorir is up to date (version 1.0.2).');
    expect(updateLine({ error: 'Update check failed: connection refused' }).line).toBe('The update check failed: connection refused');
  });
});
