import { describe, expect, it } from 'vitest';
import { formatPoints, formatPrice, safeLocale } from './format';

describe('formatting', () => {
  it.each([
    [1.1, 5, '1.10000'],
    [1.123456, 3, '1.123'],
    [undefined, 5, '—'],
    [NaN, 2, '—'],
    [2, -1, '2'],
  ])('price %s with %d digits is %s', (v, d, text) => expect(formatPrice(v, d)).toBe(text));

  it.each([
    // Binary fractions: 1.10012 - 1.1 is 0.000119999…, still 12 points.
    [1.10012 - 1.1, 5, '12'],
    [151.196 - 151.187, 3, '9'],
    [2349.84 - 2349.59, 2, '25'],
    [67025.15 - 67011.64, 2, '1351'],
    [0, 5, '0'],
    [undefined, 5, '—'],
    [Infinity, 2, '—'],
  ])('a spread of %s at %d digits is %s points', (v, d, text) => expect(formatPoints(v, d)).toBe(text));

  it.each([['C', 'en-US'], ['', 'en-US'], [undefined, 'en-US'], ['de-DE', 'de-DE']])('locale %j is used as %s', (tag, used) =>
    expect(safeLocale(tag as string | undefined)).toBe(used));
});
