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

// One formatter for every amount: a number's toLocaleString with options
// builds a new formatter at each call, and the account's figures and the
// positions' profits are written at every price.
const twoDecimals = new Intl.NumberFormat('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export function formatMoney(value: number | undefined): string {
  if (value === undefined || !Number.isFinite(value)) return '—';
  return twoDecimals.format(value);
}

const timeFormats = new Map<string, Intl.DateTimeFormat>();

// A moment in the trader's local time and their locale's order of fields.
export function formatTime(ms: number | undefined, locale: string = safeLocale(), timeZone?: string): string {
  if (!ms || !Number.isFinite(ms)) return '—';
  const key = `${locale}|${timeZone ?? ''}`;
  let f = timeFormats.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit',
      minute: '2-digit', second: '2-digit', timeZone });
    timeFormats.set(key, f);
  }
  return f.format(new Date(ms));
}

// A volume with the digits it has (0.1, 0.25, 100), never in exponent form.
export function formatVolume(value: number | undefined): string {
  if (value === undefined || !Number.isFinite(value)) return '—';
  return String(Number(value.toFixed(8)));
}

export function formatPercent(value: number | undefined): string {
  if (value === undefined || !Number.isFinite(value)) return '—';
  return `${twoDecimals.format(value)} %`;
}

// The user's locale when the platform can format with it; a POSIX name such
// as "C" is no language tag and would make every formatter throw.
// Each tag is tried once: a formatter costs far more to build than to use.
const usableLocales = new Map<string, string>();
export function safeLocale(tag: string | undefined = typeof navigator === 'undefined' ? undefined : navigator.language): string {
  if (!tag) return 'en-US';
  let usable = usableLocales.get(tag);
  if (usable === undefined) {
    try {
      new Intl.NumberFormat(tag);
      usable = tag;
    } catch {
      usable = 'en-US';
    }
    usableLocales.set(tag, usable);
  }
  return usable;
}

const pad = (n: number) => String(n).padStart(2, '0');
const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A bar's time (seconds) on the chart, in the trader's own clock.
export function formatBarTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A mark of the chart's time axis: a year, a month, a day or a time of day
// (`kind` 0 to 3, as the chart library counts them), in the trader's own clock.
export function formatTickMark(seconds: number, kind: number): string {
  const d = new Date(seconds * 1000);
  if (kind === 0) return String(d.getFullYear());
  if (kind === 1) return months[d.getMonth()];
  if (kind === 2) return String(d.getDate());
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
