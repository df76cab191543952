// Which positions a "Close all" takes (all, one symbol's, one side's), and
// the question asked before any of them is closed.
import { formatVolume } from '../../format';
import { checkQuantity, type VolumeSpec } from '../../stores/trading/orders';

export type CloseChoice = 'all' | 'buys' | 'sells' | `symbol:${string}`;

interface Held { id: string; symbol: string; side: 'long' | 'short'; volume: number }

export function closeChoices(list: Held[]): [CloseChoice, string][] {
  const symbols = [...new Set(list.map((p) => p.symbol))].sort();
  return [['all', 'All positions'], ['buys', 'All buys'], ['sells', 'All sells'],
    ...symbols.map((s): [CloseChoice, string] => [`symbol:${s}`, `All ${s}`])];
}

export function chosen<T extends Held>(list: T[], choice: CloseChoice): T[] {
  if (choice === 'all') return list;
  if (choice === 'buys') return list.filter((p) => p.side === 'long');
  if (choice === 'sells') return list.filter((p) => p.side === 'short');
  const symbol = choice.slice('symbol:'.length);
  return list.filter((p) => p.symbol === symbol);
}

export function closeQuestion(list: Held[]): string {
  if (list.length === 0) return 'No open position matches';
  const volume = Number(list.reduce((s, p) => s + p.volume, 0).toFixed(8));
  const symbols = [...new Set(list.map((p) => p.symbol))];
  return `Close ${list.length} position${list.length === 1 ? '' : 's'} (${formatVolume(volume)} lots of ${symbols.join(', ')}) at market?`;
}

// Half of a position, rounded down to the symbol's volume step; none where
// that half is not a volume the symbol takes or would leave too little open.
export function halfOf(volume: number, spec?: VolumeSpec, symbol = ''): number | undefined {
  const step = spec?.step || 0;
  const half = step > 0 ? Math.floor(volume / 2 / step + 1e-9) * step : volume / 2;
  const v = Number(half.toFixed(8));
  if (checkQuantity(String(v), spec, symbol).error) return undefined;
  const rest = Number((volume - v).toFixed(8));
  if (!(rest > 0) || (spec?.min && rest < spec.min * (1 - 1e-9))) return undefined;
  return v;
}
