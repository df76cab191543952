import { describe, expect, it } from 'vitest';
import { orderDrop, orderLines } from './orderLines';
import type { PendingOrder } from '../../stores/trading/orders';

const order = (o: Partial<PendingOrder>): PendingOrder =>
  ({ order_id: '1', symbol: 'EURUSD', side: 'buy', order_type: 'limit', quantity: 0.1, ...o });

describe('pending orders on the chart', () => {
  it.each<[string, Partial<PendingOrder>, [number, string][]]>([
    ['a buy limit at its price', { price: 1.095 }, [[1.095, 'Buy limit 0.1']]],
    ['a sell stop at its stop price', { side: 'sell', order_type: 'Stop', stop_price: 1.09, price: null }, [[1.09, 'Sell stop 0.1']]],
    ['a stop-limit at its stop and its limit', { order_type: 'stop_limit', stop_price: 1.105, price: 1.106, quantity: 2 },
      [[1.105, 'Buy stop-limit 2 stop'], [1.106, 'Buy stop-limit 2 limit']]],
    ['a stop-limit with one price once', { order_type: 'StopLimit', price: 1.105, stop_price: 0 }, [[1.105, 'Buy stop-limit 0.1']]],
    ['an order with no price not at all', { price: 0 }, []],
  ])('%s', (_name, o, want) => {
    expect(orderLines([order(o)], 'EURUSD').map((l) => [l.price, l.title])).toEqual(want);
  });

  it('moves an order by its price line, not by the stop drawn beside a stop-limit\'s limit', () => {
    expect(orderLines([order({ order_type: 'stop_limit', stop_price: 1.105, price: 1.106 }), order({ order_id: '2', price: 1.09 })], 'EURUSD')
      .map((l) => [l.title, l.moves])).toEqual([['Buy stop-limit 0.1 stop', false], ['Buy stop-limit 0.1 limit', true], ['Buy limit 0.1', true]]);
  });

  it('draws only the orders of the chart\'s symbol, each side in its colour', () => {
    const lines = orderLines([order({ price: 1.09 }), order({ order_id: '2', symbol: 'GBPUSD', price: 1.25 }),
      order({ order_id: '3', side: 'sell', price: 1.12 })], 'EURUSD');
    expect(lines.map((l) => l.id)).toEqual(['1', '3']);
    expect(lines[0].color).not.toBe(lines[1].color);
  });
});

describe('a pending order\'s line dragged to a new price', () => {
  const q = { bid: 1.1, ask: 1.1002, digits: 5 };
  const limit = order({ order_id: '12', price: 1.095, stop_loss: 1.09, take_profit: null });
  it.each<[string, PendingOrder, string, number, number | string]>([
    ['a buy limit lower, at the symbol\'s digits', limit, 'Buy limit 0.1', 1.0931234, 1.09312],
    ['a buy limit up to the ask', limit, 'Buy limit 0.1', 1.1003, 'A buy limit must be below the ask (1.10020)'],
    ['a sell stop above the bid', order({ side: 'sell', order_type: 'Stop', price: 1.09 }), 'Sell stop 0.1', 1.1001, 'A sell stop must be below the bid (1.10000)'],
    ['a buy stop higher', order({ order_type: 'Stop', price: 1.11 }), 'Buy stop 0.1', 1.12, 1.12],
    ['a stop-limit\'s limit on either side', order({ order_type: 'StopLimit', stop_price: 1.105, price: 1.106 }), 'Buy stop-limit 0.1 limit', 1.0999, 1.0999],
    ['a stop-limit\'s single line as its stop', order({ order_type: 'StopLimit', price: 1.105 }), 'Buy stop-limit 0.1', 1.0999,
      'A buy stop-limit\'s stop must be above the ask (1.10020)'],
  ])('%s', (_name, o, title, price, want) => {
    const r = orderDrop(o, { title }, price, q);
    if (typeof want === 'string') return expect(r).toEqual({ error: want });
    expect(r.error).toBeUndefined();
    expect(r.params).toMatchObject({ order: 'modify_comprehensive', modify_target: 'pending_order', order_id: Number(o.order_id), new_price: want });
  });

  it('keeps the order\'s stop loss and take profit', () => {
    expect(orderDrop({ ...limit, take_profit: 1.1 }, { title: 'Buy limit 0.1' }, 1.094, q).params)
      .toMatchObject({ new_stop_loss: 1.09, new_take_profit: 1.1 });
    expect(orderDrop(limit, { title: 'Buy limit 0.1' }, 1.094, q).params).toMatchObject({ new_stop_loss: 1.09, new_take_profit: 0 });
  });
});
