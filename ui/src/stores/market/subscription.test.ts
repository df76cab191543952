import { describe, expect, it } from 'vitest';
import { applySubscriptionStatus, market } from './feed';
import { logLines, toasts } from '../notices/notify';

describe('a subscription the venue did not take', () => {
  it('marks the symbols it names as refused and says so in the log; a taken one changes nothing', () => {
    applySubscriptionStatus({ provider: 'binance', status: 'subscribed', symbols_count: 3 });
    expect(market.refused.value.size).toBe(0);
    applySubscriptionStatus({ provider: 'binance', status: 'refused', symbols: ['EURXYZ', 'ABC'], message: 'Unknown symbol' });
    expect(Object.fromEntries(market.refused.value)).toEqual({ EURXYZ: 'Unknown symbol', ABC: 'Unknown symbol' });
    expect(logLines.value.at(-1)?.text).toBe('Binance did not subscribe EURXYZ, ABC: Unknown symbol');
    expect(toasts.value.map((t) => t.text)).toContain('Binance did not subscribe EURXYZ, ABC: Unknown symbol');
    for (const provider of ['tcp', 'demo', 'mt5']) {
      applySubscriptionStatus({ provider, status: 'refused', symbols: ['EURXYZ'], message: 'Unknown symbol EURXYZ' });
      expect(logLines.value.at(-1)?.text).toBe('The broker did not subscribe EURXYZ: Unknown symbol EURXYZ');
    }
    applySubscriptionStatus({ status: 'failed', symbols_count: 2 });
    expect(logLines.value.at(-1)?.text).toBe('The broker did not subscribe the market watch\'s symbols: failed');
  });
});
