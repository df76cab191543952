import { describe, expect, it } from 'vitest';
import { checkTicket, enterText, wrongSide, type TicketFields } from './ticketForm';

const eurusd = { bid: 1.1, ask: 1.1002, digits: 5 };
const base: TicketFields = { symbol: 'EURUSD', typedFor: '', side: 'buy', type: 'market', quantity: '0.10', price: '', sl: '', tp: '' };

describe('pending prices on the side of the market where the order can rest', () => {
  // Each type on both sides of the quote: the order's own side passes, the other is refused in words.
  it.each([
    ['limit', 'buy', 1.0995, undefined],
    ['limit', 'buy', 1.1002, 'A buy limit must be below the ask (1.10020)'],
    ['limit', 'buy', 1.1010, 'A buy limit must be below the ask (1.10020)'],
    ['stop', 'buy', 1.1010, undefined],
    ['stop', 'buy', 1.0990, 'A buy stop must be above the ask (1.10020)'],
    ['stop_limit', 'buy', 1.0990, 'A buy stop-limit\'s stop must be above the ask (1.10020)'],
    ['limit', 'sell', 1.1010, undefined],
    ['limit', 'sell', 1.0990, 'A sell limit must be above the bid (1.10000)'],
    ['stop', 'sell', 1.0990, undefined],
    ['stop', 'sell', 1.1001, 'A sell stop must be below the bid (1.10000)'],
    ['stop_limit', 'sell', 1.1010, 'A sell stop-limit\'s stop must be below the bid (1.10000)'],
  ] as const)('%s %s at %d: %s', (type, side, price, error) => expect(wrongSide(type, side, price, eurusd)).toBe(error));

  it('without a quote leaves the judgement to the broker', () =>
    expect(wrongSide('stop', 'buy', 1, { digits: 5 })).toBeUndefined());

  it('refuses beside the price field and builds no request', () => {
    const r = checkTicket({ ...base, type: 'stop', price: '1.09' }, eurusd);
    expect(r).toEqual({ errors: { price: 'A buy stop must be above the ask (1.10020)' } });
    expect(checkTicket({ ...base, type: 'stop', side: 'sell', price: '1.09' }, eurusd).params)
      .toEqual({ symbol: 'EURUSD', side: 'sell', order: 'stop', quantity: 0.1, price: 1.09 });
  });
});

describe('levels typed while another symbol was shown', () => {
  it.each([
    [{ type: 'limit', price: '0.65716' }, { price: 'Typed for AUDUSD: enter a price for XAUUSD' }],
    [{ sl: '0.65', tp: '0.66' }, { sl: 'Typed for AUDUSD: enter a price for XAUUSD', tp: 'Typed for AUDUSD: enter a price for XAUUSD' }],
  ] as const)('%j is refused', (typed, errors) => {
    const r = checkTicket({ ...base, symbol: 'XAUUSD', typedFor: 'AUDUSD', ...typed }, { bid: 2000, ask: 2000.5, digits: 2 });
    expect(r.errors).toEqual(errors);
    expect(r.params).toBeUndefined();
  });

  it('a market order with no levels typed goes on the new symbol', () =>
    expect(checkTicket({ ...base, symbol: 'XAUUSD', typedFor: 'AUDUSD' }, undefined).params).toMatchObject({ symbol: 'XAUUSD' }));

  it('levels typed on the symbol shown go with the order', () =>
    expect(checkTicket({ ...base, typedFor: 'EURUSD', type: 'limit', price: '1.09', sl: '1.08' }, eurusd).params)
      .toEqual({ symbol: 'EURUSD', side: 'buy', order: 'limit', quantity: 0.1, price: 1.09, stop_loss: 1.08 }));
});

describe('what Enter in the ticket sends, as said beside Quantity', () => {
  // The words name the side and the type of the request Enter builds.
  it.each([
    ['buy', 'market', '', 'Enter sends a buy'],
    ['sell', 'market', '', 'Enter sends a sell'],
    ['buy', 'limit', '1.0990', 'Enter sends a buy limit'],
    ['sell', 'stop', '1.0990', 'Enter sends a sell stop'],
    ['buy', 'stop_limit', '1.1010', 'Enter sends a buy stop-limit'],
  ] as const)('%s %s', (side, type, price, text) => {
    expect(enterText(side, type)).toBe(text);
    const sent = checkTicket({ ...base, side, type, price }, eurusd).params!;
    expect(text).toBe(`Enter sends a ${sent.side}${sent.order === 'market' ? '' : ` ${String(sent.order).replace('_', '-')}`}`);
  });
});
