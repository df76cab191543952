import { describe, expect, it } from 'vitest';
import { limitChoices } from './chartMenu';

const quote = { bid: 1.1, ask: 1.1002, digits: 5 };

describe("the chart menu's limit orders", () => {
  it.each<[string, number, string[]]>([
    ['below the bid: a buy limit, at the symbol digits', 1.0951234, ['buy 1.09512']],
    ['above the ask: a sell limit', 1.10503, ['sell 1.10503']],
    ['inside the spread: a buy below the ask and a sell above the bid', 1.1001, ['buy 1.10010', 'sell 1.10010']],
    ['at the ask: no buy limit there', 1.1002, ['sell 1.10020']],
  ])('%s', (_name, price, want) => {
    expect(limitChoices(price, quote).map((c) => `${c.side} ${c.price}`)).toEqual(want);
  });

  it('offers nothing off the price scale', () => {
    expect(limitChoices(null, quote)).toEqual([]);
    expect(limitChoices(-1, quote)).toEqual([]);
  });
});
