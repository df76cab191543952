import { describe, expect, it } from 'vitest';
import { chosen, closeChoices, closeQuestion, halfOf } from './closeMany';

const held = [
  { id: '1', symbol: 'EURUSD', side: 'long' as const, volume: 0.1 },
  { id: '2', symbol: 'XAUUSD', side: 'short' as const, volume: 0.2 },
  { id: '3', symbol: 'EURUSD', side: 'short' as const, volume: 0.05 },
];

describe('closing several positions', () => {
  it('offers all, each side and each symbol held', () =>
    expect(closeChoices(held).map(([c]) => c)).toEqual(['all', 'buys', 'sells', 'symbol:EURUSD', 'symbol:XAUUSD']));

  it.each([
    ['all', ['1', '2', '3'], 'Close 3 positions (0.35 lots of EURUSD, XAUUSD) at market?'],
    ['buys', ['1'], 'Close 1 position (0.1 lots of EURUSD) at market?'],
    ['sells', ['2', '3'], 'Close 2 positions (0.25 lots of XAUUSD, EURUSD) at market?'],
    ['symbol:EURUSD', ['1', '3'], 'Close 2 positions (0.15 lots of EURUSD) at market?'],
    ['symbol:BTCUSD', [], 'No open position matches'],
  ] as const)('%s takes %j and asks %j', (choice, ids, question) => {
    const list = chosen(held, choice);
    expect(list.map((p) => p.id)).toEqual(ids);
    expect(closeQuestion(list)).toBe(question);
  });
});

describe('half of a position', () => {
  const spec = { min: 0.01, max: 100, step: 0.01 };
  it.each([
    [0.1, 0.05], [0.15, 0.07], [1, 0.5], [0.03, 0.01],
    [0.01, undefined], // nothing below the minimum to close or to leave
    [0.02, 0.01],
  ])('of %d is %s', (volume, half) => expect(halfOf(volume, spec, 'EURUSD')).toBe(half));
});
