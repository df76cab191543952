import { describe, expect, it } from 'vitest';
import { orderLines } from './orderLines';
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

  it('draws only the orders of the chart\'s symbol, each side in its colour', () => {
    const lines = orderLines([order({ price: 1.09 }), order({ order_id: '2', symbol: 'GBPUSD', price: 1.25 }),
      order({ order_id: '3', side: 'sell', price: 1.12 })], 'EURUSD');
    expect(lines.map((l) => l.id)).toEqual(['1', '3']);
    expect(lines[0].color).not.toBe(lines[1].color);
  });
});
