// Numbers as a trader reads them: prices with the symbol's digits.
export function formatPrice(value: number | undefined, digits: number): string {
  if (value === undefined || !Number.isFinite(value)) return '—';
  return value.toFixed(Math.max(0, Math.min(10, Math.trunc(digits))));
}

// A price difference (a spread) in points, the symbol's smallest price step:
// 0.00012 at 5 digits is 12 points.
export function formatPoints(diff: number | undefined, digits: number): string {
  if (diff === undefined || !Number.isFinite(diff)) return '—';
  const d = Math.max(0, Math.min(10, Math.trunc(digits)));
  return String(Math.round(diff * 10 ** d));
}

// Digits of a price when the symbol's own are unknown: enough to show it.
export function guessDigits(value: number): number {
  if (!Number.isFinite(value) || value === 0) return 2;
  const a = Math.abs(value);
  if (a >= 1000) return 2;
  if (a >= 10) return 3;
  return 5;
}

export function formatMoney(value: number | undefined): string {
  if (value === undefined || !Number.isFinite(value)) return '—';
  return value.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

export function formatTime(ms: number | undefined): string {
  if (!ms) return '—';
  return new Date(ms).toISOString().replace('T', ' ').slice(0, 19);
}

// The user's locale when the platform can format with it; a POSIX name such
// as "C" is no language tag and would make every formatter throw.
export function safeLocale(tag: string | undefined = typeof navigator === 'undefined' ? undefined : navigator.language): string {
  if (!tag) return 'en-US';
  try {
    new Intl.NumberFormat(tag);
    return tag;
  } catch {
    return 'en-US';
  }
}
