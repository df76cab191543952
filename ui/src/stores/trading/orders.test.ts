import { describe, expect, it } from 'vitest';
import { cancelParams, checkPrice, checkQuantity, closeParams, idArg, modifyOrderParams, modifyParams, orderParams, orderTypeText, sideText, vanishedOrdersText } from './orders';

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
    expect(modifyParams(p, 1.1, 1.3)).toMatchObject({ order: 'modify_sl', modify_target: 'position', new_stop_loss: 1.1, new_take_profit: 1.3 });
    expect(idArg('123456789012345678901')).toBe('123456789012345678901');
  });
});

describe('what the ticket refuses beside the field', () => {
  const eurusd = { min: 0.01, max: 100, step: 0.01 };
  it.each([
    ['0.10', 0.1],
    ['0,25', 0.25],
    ['100', 100],
    ['0.01', 0.01],
    [' 1.5 ', 1.5],
  ])('takes %j as %d', (text, value) => expect(checkQuantity(text, eurusd, 'EURUSD')).toEqual({ value }));

  it.each([
    ['', 'Enter a quantity'],
    ['abc', 'Quantity must be a number, such as 0.10'],
    ['1e', 'Quantity must be a number, such as 0.10'],
    ['0x10', 'Quantity must be a number, such as 0.10'],
    ['Infinity', 'Quantity must be a number, such as 0.10'],
    ['0', 'Quantity must be above zero'],
    ['-1', 'Quantity must be above zero'],
    ['1e-320', 'Quantity must be at least 0.01 for EURUSD'],
    ['0.005', 'Quantity must be at least 0.01 for EURUSD'],
    ['101', 'Quantity must be at most 100 for EURUSD'],
    ['1e12', 'Quantity must be at most 100 for EURUSD'],
    ['0.015', 'Quantity must be a multiple of 0.01 for EURUSD'],
  ])('refuses %j: %s', (text, error) => expect(checkQuantity(text, eurusd, 'EURUSD').error).toBe(error));

  it('without the catalogue only asks for a positive number', () => expect(checkQuantity('0.015')).toEqual({ value: 0.015 }));

  it.each([
    ['', true, 'Enter the limit price'],
    ['', false, undefined],
    ['x', false, 'Limit price must be a number'],
    ['-1.1', false, 'Limit price must be above zero'],
    ['0', true, 'Limit price must be above zero'],
  ])('price %j (required %s): %s', (text, required, error) => expect(checkPrice(text, 'Limit price', required).error).toBe(error));

  it('cancels and modifies a pending order by its id with the side it has', () => {
    const o = { order_id: '77', symbol: 'EURUSD', side: 'Short', order_type: 'Limit', quantity: 0.2, price: 1.2 };
    expect(cancelParams(o)).toEqual({ symbol: 'EURUSD', side: 'sell', order: 'cancel', quantity: 0.2, order_id: 77 });
    expect(modifyOrderParams(o, 1.21, 1.25)).toMatchObject({ order: 'modify_comprehensive', modify_target: 'pending_order',
      order_id: 77, new_price: 1.21, new_stop_loss: 1.25 });
    expect([orderTypeText('StopLimit'), orderTypeText('Limit'), sideText('Long')]).toEqual(['Stop-limit', 'Limit', 'Buy']);
  });
});

describe('pending orders gone at a reconnect', () => {
  it.each([
    [[{ order_id: '7', symbol: 'EURUSD', side: 'Long', order_type: 'Limit', quantity: 0.1, price: 1.085 }],
      'Buy limit 0.1 EURUSD at 1.085 (order 7) is no longer pending at the broker: it was filled, cancelled or dropped while the connection was down. Check the positions and History.'],
    [[{ order_id: '1', symbol: 'XAUUSD', side: 'Short', order_type: 'Stop', quantity: 1, price: 2400 },
      { order_id: '2', symbol: 'US500', side: 'Long', order_type: 'StopLimit', quantity: 0.5, price: null }],
      'Sell stop 1 XAUUSD at 2400 (order 1), Buy stop-limit 0.5 US500 (order 2) are no longer pending at the broker: they were filled, cancelled or dropped while the connection was down. Check the positions and History.'],
    [[], undefined],
    [null, undefined],
  ])('%j: %s', (payload, text) => expect(vanishedOrdersText(payload)).toBe(text));
});
