import { describe, expect, it } from 'vitest';
import { closeParams, idArg, modifyParams, orderParams } from './orders';

describe('order requests', () => {
  it.each([
    [{ symbol: 'EURUSD', side: 'buy', type: 'market', quantity: 0.1 }, { symbol: 'EURUSD', side: 'buy', order: 'market', quantity: 0.1 }],
    [{ symbol: 'EURUSD', side: 'sell', type: 'limit', quantity: 1, price: 1.2, stopLoss: 1.3, takeProfit: 1.1 },
      { symbol: 'EURUSD', side: 'sell', order: 'limit', quantity: 1, price: 1.2, stop_loss: 1.3, take_profit: 1.1 }],
  ] as const)('builds %j', (input, params) => expect(orderParams(input).params).toEqual(params));

  it.each([
    [{ symbol: '', side: 'buy', type: 'market', quantity: 1 }, 'Pick a symbol first'],
    [{ symbol: 'X', side: 'buy', type: 'market', quantity: 0 }, 'Quantity must be above zero'],
    [{ symbol: 'X', side: 'buy', type: 'stop_limit', quantity: 1 }, 'A stop-limit order needs a price'],
  ] as const)('refuses %j before sending', (input, error) => expect(orderParams(input).error).toBe(error));

  it('closes whole, partly, and modifies by the position id', () => {
    const p = { id: '42', symbol: 'EURUSD', side: 'long' as const, volume: 2 };
    expect(closeParams(p)).toEqual({ symbol: 'EURUSD', side: 'sell', order: 'close', quantity: 2, position_id: 42 });
    expect(closeParams(p, 0.5)).toMatchObject({ order: 'partial', partial_quantity: 0.5, position_id: 42 });
    expect(modifyParams(p, 1.1, 1.3)).toMatchObject({ order: 'modify_comprehensive', modify_target: 'position', new_stop_loss: 1.1, new_take_profit: 1.3 });
    expect(idArg('123456789012345678901')).toBe('123456789012345678901');
  });
});
