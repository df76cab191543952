import { describe, expect, it } from 'vitest';
import { PositionStore, vanishedText } from './positions';

const k0 = [0, 0, 0, 0, 0, 0, 0, 0];
const k05 = [0, 0, 0, 0, 0, 0, 0xe0, 0x3f];
const k1 = [0, 0, 0, 0, 0, 0, 0xf0, 0x3f];
const k15 = [0, 0, 0, 0, 0, 0, 0xf8, 0x3f];
const k2 = [0, 0, 0, 0, 0, 0, 0, 0x40];
const kT1000 = [0xe8, 0x03, 0, 0, 0, 0, 0, 0];
const kHash7 = [0xdc, 0xb5, 0x02, 0x00];
const newRecord = (id: number) => [2, 1, id, 6, 69, 85, 82, 85, 83, 68, 0, ...k1, ...k15, ...kT1000, 1, 112,
  ...k05, ...k2, ...k0, ...k2, ...k0, ...k0, ...k0, 0];
const change7 = [1, ...kHash7, ...k15, ...k05, ...kT1000, ...k0, ...k2, ...k0, ...k1];

describe('PositionStore', () => {
  it('opens, changes by hash, and removes positions as the golden batches say', () => {
    const s = new PositionStore();
    s.apply(newRecord(0x37));
    s.apply([3, 1, 0x39, ...newRecord(0x38), ...change7]);
    expect(s.positions.value.map((p) => [p.id, p.currentPrice])).toEqual([['7', 1.5], ['8', 2]]);
    s.apply([3, 1, 0x37]);
    expect(s.positions.value.map((p) => p.id)).toEqual(['8']);
  });

  it('ignores a change for an unknown position and leaves the store whole on a bad batch', () => {
    const s = new PositionStore();
    s.apply(newRecord(0x38));
    s.apply(change7);
    expect(s.positions.value.map((p) => p.currentPrice)).toEqual([2]);
    expect(() => s.apply([1, 2])).toThrow();
    expect(s.positions.value).toHaveLength(1);
    s.clear();
    expect(s.positions.value).toEqual([]);
  });
});

describe('positions gone at a reconnect', () => {
  it.each([
    [[{ position_id: '4242', symbol: 'EURUSD', side: 1, volume: 0.3 }],
      'Sell 0.3 EURUSD (position 4242) is no longer open at the broker: it closed while the connection was down. History shows the close once the broker reports it.'],
    [[{ position_id: '1', symbol: 'XAUUSD', side: 0, volume: 1 }, { position_id: '2', symbol: 'US500', side: 1, volume: 0.1 }],
      'Buy 1 XAUUSD (position 1), Sell 0.1 US500 (position 2) are no longer open at the broker: they closed while the connection was down. History shows the close once the broker reports it.'],
    [[], undefined],
    [null, undefined],
  ])('%j: %s', (payload, text) => expect(vanishedText(payload)).toBe(text));
});
