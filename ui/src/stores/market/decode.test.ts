import { describe, expect, it } from 'vitest';
import { DecodeError, decodeMarketBatch, decodePositionsBatch, djb2 } from './decode';

// Little-endian doubles and times as the back end's own tests write them.
const k0 = [0, 0, 0, 0, 0, 0, 0, 0];
const k05 = [0, 0, 0, 0, 0, 0, 0xe0, 0x3f];
const k1 = [0, 0, 0, 0, 0, 0, 0xf0, 0x3f];
const k15 = [0, 0, 0, 0, 0, 0, 0xf8, 0x3f];
const k2 = [0, 0, 0, 0, 0, 0, 0, 0x40];
const kT1000 = [0xe8, 0x03, 0, 0, 0, 0, 0, 0];
const kHash7 = [0xdc, 0xb5, 0x02, 0x00];
const chars = (s: string) => [...s].map((c) => c.charCodeAt(0));
const f64 = (v: number) => [...new Uint8Array(new Float64Array([v]).buffer)];
const u32 = (v: number) => [...new Uint8Array(new Uint32Array([v]).buffer)];

const newRecord7 = [2, 1, ...chars('7'), 6, ...chars('EURUSD'), 0, ...k1, ...k15, ...kT1000, 1, ...chars('p'),
  ...k05, ...k2, ...k0, ...k2, ...k0, ...k0, ...k0, 0];

describe('djb2', () => {
  it.each([
    ['', 5381],
    ['abc', 193485963],
    ['é', ((5381 * 33 + 0xc3) * 33 + 0xa9) >>> 0],
    ['7', 0x0002b5dc],
  ])('%j hashes to %d', (text, hash) => expect(djb2(text)).toBe(hash));
});

describe('market_data_binary_batch', () => {
  it('decodes the golden one-quote payload', () => {
    const golden = [16, 139, 92, 136, 11, 0, 0, 0, 0, 0, 0, 248, 63, 0, 0, 0, 0, 0, 0, 4, 64, 232, 3, 0, 0, 0, 0, 0, 0];
    expect(decodeMarketBatch(golden)).toEqual({ quotes: [{ hash: djb2('abc'), bid: 1.5, ask: 2.5, time: 1000 }], positions: [] });
  });

  it('decodes quotes, then position profits, then the account', () => {
    const bytes = [
      16, ...u32(djb2('EURUSD')), ...f64(1.5), ...f64(1.6), ...kT1000,
      32, ...u32(djb2('p1')), ...f64(15), ...f64(30),
      48, ...f64(1000), ...f64(1100), ...f64(900), ...f64(200),
    ];
    expect(decodeMarketBatch(bytes)).toEqual({
      quotes: [{ hash: djb2('EURUSD'), bid: 1.5, ask: 1.6, time: 1000 }],
      positions: [{ hash: djb2('p1'), profit: 15, percent: 30 }],
      account: { balance: 1000, equity: 1100, freeMargin: 900, marginUsed: 200 },
    });
  });

  it.each([
    ['a cut record', [16, 1, 2, 3]],
    ['an unknown type', [99]],
    ['a value that is no byte', [16, 300]],
    ['a payload that is no array', { a: 1 }],
  ])('refuses %s', (_name, payload) => expect(() => decodeMarketBatch(payload)).toThrow(DecodeError));
});

describe('positions_binary_batch', () => {
  it('decodes the golden new record', () => {
    expect(decodePositionsBatch(newRecord7)).toEqual([{ kind: 'new', position: {
      id: '7', symbol: 'EURUSD', side: 'long', volume: 1, entryPrice: 1.5, openedAt: 1000, provider: 'p',
      unrealizedPnl: 0.5, currentPrice: 2, stopLoss: undefined, takeProfit: 2, margin: 0, swap: 0, commission: 0,
      comment: '' } }]);
  });

  it('decodes the golden removal, new and change batch in order', () => {
    const golden = [3, 1, ...chars('9'), ...newRecord7, 1, ...kHash7, ...k15, ...k05, ...kT1000, ...k0, ...k2, ...k0, ...k1];
    const ops = decodePositionsBatch(golden);
    expect(ops.map((o) => o.kind)).toEqual(['removed', 'new', 'change']);
    expect(ops[0]).toEqual({ kind: 'removed', id: '9' });
    expect(ops[2]).toEqual({ kind: 'change', change: { hash: djb2('7'), currentPrice: 1.5, unrealizedPnl: 0.5,
      openedAt: 1000, stopLoss: undefined, takeProfit: 2, margin: 0, volume: 1 } });
  });

  it('reads texts as UTF-8 and a short side as short', () => {
    const rec = [...newRecord7];
    rec[2] = 0x41; // id "A"
    rec[10] = 1; // side byte after "EURUSD"
    const op = decodePositionsBatch(rec)[0];
    expect(op.kind === 'new' && op.position.side).toBe('short');
    const utf = [3, 2, 0xc3, 0xa9];
    expect(decodePositionsBatch(utf)).toEqual([{ kind: 'removed', id: 'é' }]);
  });

  it.each([
    ['a text longer than the payload', [3, 5, 65]],
    ['a change record cut short', [1, ...kHash7, ...k15]],
    ['an unknown type', [7]],
  ])('refuses %s', (_name, payload) => expect(() => decodePositionsBatch(payload)).toThrow(DecodeError));
});
