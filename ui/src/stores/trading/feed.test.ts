import { describe, expect, it } from 'vitest';
import type { Backend } from '../../commands';
import { answersSoFar, nextAnswer, orderResponseText, wireTrading } from './feed';

describe('a venue\'s refusal as the trader reads it', () => {
  it('keeps what the venue said was wrong with the levels, and its code', () => {
    const refusal = { success: false, error_code: 10016, order_id: null, timestamp: 1, response_data: null };
    expect(orderResponseText({ ...refusal, message: 'Invalid stops: stop loss 1.08450 is above the bid 1.08440 for a buy', position_id: 7 }))
      .toBe('Invalid stops: stop loss 1.08450 is above the bid 1.08440 for a buy (code 10016) (position 7)');
    expect(orderResponseText({ ...refusal, message: '', position_id: null }))
      .toBe('The broker refused the order without giving a reason (code 10016)');
  });
});

describe('waiting for the venue\'s answer to one request', () => {
  // A back end that hands the page the events a test sends.
  function events() {
    const handlers = new Map<string, (p: unknown) => void>();
    const b: Backend = {
      invoke: () => Promise.reject(new Error('no commands here')),
      listen: async (event, callback) => {
        handlers.set(event, callback);
        return () => handlers.delete(event);
      },
    };
    return { b, send: (event: string, p: unknown) => handlers.get(event)?.(p) };
  }
  const answer = (o: { success: boolean; message: string; order_id?: string; position_id?: number }) =>
    ({ error_code: o.success ? null : 10016, order_id: null, position_id: null, timestamp: 1, response_data: null, ...o });

  it.each([
    ['a position\'s change refused without naming it', { positionId: '7' },
      [answer({ success: true, message: 'Position modified', position_id: 8 }), answer({ success: true, message: 'Accepted' }),
        answer({ success: false, message: 'Invalid stops' })], false, 'Invalid stops (code 10016)'],
    ['a position\'s change taken', { positionId: '7' },
      [answer({ success: false, message: 'No such order', order_id: '5' }), answer({ success: true, message: 'Position modified', position_id: 7 })],
      true, 'Position modified (position 7)'],
    ['an order\'s change taken', { orderId: '5' },
      [answer({ success: false, message: 'Invalid price', position_id: 7 }), answer({ success: true, message: 'Order modified', order_id: '5' })],
      true, 'Order modified (order 5)'],
  ])('%s', async (_name, target, sent, success, text) => {
    const { b, send } = events();
    await wireTrading(b);
    const after = answersSoFar();
    // The answers may come before the request's own reply: none is missed.
    for (const a of sent) send('tcp_order_response', a);
    const got = await nextAnswer(target, after);
    expect([got.success, got.text]).toEqual([success, text]);
  });

  it('takes no answer that came before the request', async () => {
    const { b, send } = events();
    await wireTrading(b);
    send('tcp_order_response', answer({ success: false, message: 'Invalid stops' }));
    const after = answersSoFar();
    const waited = nextAnswer({ positionId: '7' }, after);
    send('tcp_order_response', answer({ success: true, message: 'Position modified', position_id: 7 }));
    expect((await waited).success).toBe(true);
  });
});
