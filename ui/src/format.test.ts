import { describe, expect, it } from 'vitest';
import { formatBarTime, formatMoney, formatPercent, formatPoints, formatPrice, formatTickMark, formatTime, formatVolume, safeLocale } from './format';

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

  it.each([
    [-0.9, '-0.90', '-0.90 %'],
    [1234567.891, '1,234,567.89', '1,234,567.89 %'],
    [0.005, '0.01', '0.01 %'],
    [undefined, '—', '—'],
    [Infinity, '—', '—'],
  ])('an amount of %s is %s, a share %s', (v, money, share) => {
    // Twice: the second call uses the formatter the first one made.
    expect([formatMoney(v), formatMoney(v)]).toEqual([money, money]);
    expect(formatPercent(v)).toBe(share);
  });

  it.each([['C', 'en-US'], ['', 'en-US'], [undefined, 'en-US'], ['de-DE', 'de-DE'], ['C', 'en-US'], ['de-DE', 'de-DE']])('locale %j is used as %s', (tag, used) =>
    expect(safeLocale(tag as string | undefined)).toBe(used));
});

describe('times and volumes', () => {
  const t = Date.UTC(2026, 11, 16, 8, 5, 9);
  it.each([
    ['en-GB', 'UTC', '16/12/2026, 08:05:09'],
    ['de-DE', 'UTC', '16.12.2026, 08:05:09'],
    ['en-GB', 'Europe/Berlin', '16/12/2026, 09:05:09'],
  ])('%s in %s', (locale, zone, text) => expect(formatTime(t, locale, zone)).toBe(text));
  it('says nothing for no time', () => expect([formatTime(0), formatTime(undefined), formatTime(NaN)]).toEqual(['—', '—', '—']));
  it.each([[0.1, '0.1'], [0.30000000000000004, '0.3'], [100, '100'], [1e-9, '0']])('volume %d', (v, text) => expect(formatVolume(v)).toBe(text));
});

describe('the chart\'s times', () => {
  // 5 March 2024, 07:09 on the trader's clock, whatever its time zone.
  const seconds = new Date(2024, 2, 5, 7, 9).getTime() / 1000;

  it('names a bar by its date and time of day, on the trader\'s clock', () => {
    expect(formatBarTime(seconds)).toBe('2024-03-05 07:09');
  });

  it.each([
    [0, '2024'], [1, 'Mar'], [2, '5'], [3, '07:09'], [4, '07:09'],
  ])('marks the time axis at level %d as %j', (kind, mark) => {
    expect(formatTickMark(seconds, kind)).toBe(mark);
  });
});
