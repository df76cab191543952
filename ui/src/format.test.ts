import { describe, expect, it } from 'vitest';
import { formatPrice, safeLocale } from './format';

describe('formatting', () => {
  it.each([
    [1.1, 5, '1.10000'],
    [1.123456, 3, '1.123'],
    [undefined, 5, '—'],
    [NaN, 2, '—'],
    [2, -1, '2'],
  ])('price %s with %d digits is %s', (v, d, text) => expect(formatPrice(v, d)).toBe(text));

  it.each([['C', 'en-US'], ['', 'en-US'], [undefined, 'en-US'], ['de-DE', 'de-DE']])('locale %j is used as %s', (tag, used) =>
    expect(safeLocale(tag as string | undefined)).toBe(used));
});
