import { describe, expect, it } from 'vitest';
import { errorText } from './commands';

describe('errorText', () => {
  it.each([
    ['TradeManager not available for current provider', 'TradeManager not available for current provider'],
    [new Error('boom'), 'boom'],
    [{ message: 'm' }, 'm'],
    [{ InvalidConfig: "backtest_id 'a_b' must not contain '_'" }, "InvalidConfig: backtest_id 'a_b' must not contain '_'"],
    [{ a: 1, b: 2 }, '{"a":1,"b":2}'],
  ])('shows %j as %j', (e, text) => expect(errorText(e)).toBe(text));
});
