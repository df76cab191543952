// The back-test form as the trader reads it: its fields, the strategies it
// offers, the spread it shows and where that comes from, what the run does
// not model, and the progress line of a run.
import type { TreeNode } from '../../stores/editor/workspace';
import { flatten } from '../../stores/editor/workspace';
import type { Phase } from '../../stores/backtests/run';
import type { BtSettings, OwnSpread } from '../../stores/backtests/backtest';
import { timeframes } from '../../stores/strategies/strategies';
import { formatTime } from '../../format';

// The typed fields, in the form's order (the strategy, timeframe and spread have their own controls).
export interface TextField { label: string; key: keyof BtSettings; size: number; placeholder?: string }
export const textFields: Record<'symbol' | 'from' | 'to' | 'balance' | 'leverage', TextField> = {
  symbol: { label: 'Symbol', key: 'symbol', size: 9 },
  from: { label: 'From (UTC)', key: 'from', size: 10, placeholder: 'YYYY-MM-DD' },
  to: { label: 'To (UTC)', key: 'to', size: 10, placeholder: 'YYYY-MM-DD' },
  balance: { label: 'Balance', key: 'balance', size: 8 },
  leverage: { label: 'Leverage', key: 'leverage', size: 5 },
};

// The compiled strategies of the workspace, and the chosen one while it is
// not among them (removed, or the tree not read yet).
export function moduleChoices(tree: TreeNode[], chosen: string): { modules: string[]; chosenMissing: boolean } {
  const modules = flatten(tree).map((f) => f.path).filter((p) => p.endsWith('.tbc'));
  return { modules, chosenMissing: chosen !== '' && !modules.includes(chosen) };
}

// The timeframes offered, the chosen one first when it is none of them.
export const timeframeChoices = (chosen: string): string[] => [...new Set([chosen, ...timeframes])];

// Where the spread shown comes from.
export function spreadTitle(s: BtSettings, own: OwnSpread | undefined): string | undefined {
  if (s.spreadTyped) return 'The spread you typed, in points';
  if (own?.points !== undefined) return `${own.symbol}'s spread when it was chosen, in points; type another to use that`;
  return undefined;
}

export const notModelled = 'The run fills orders at the replayed one-minute prices, buys at the price plus the spread. It does not model commission, '
  + 'slippage or swaps: profits are before costs. Each order\'s size is the one the strategy gives.';

export const isRunning = (phase: Phase): boolean => phase === 'loading' || phase === 'playing';

// The line beside the progress bar.
export function progressText(phase: Phase, note: string, reached: number | undefined): string {
  return phase === 'loading' ? note || 'Loading history' : `Playing back, reached ${formatTime(reached)}`;
}
