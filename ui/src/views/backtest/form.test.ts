import { describe, expect, it } from 'vitest';
import { moduleChoices, notModelled, progressText, spreadTitle, timeframeChoices } from './form';
import { defaultSettings, toConfig } from '../../stores/backtests/backtest';
import type { TreeNode } from '../../stores/editor/workspace';
import { timeframes } from '../../stores/strategies/strategies';
import { formatTime } from '../../format';

const now = Date.parse('2026-12-16T09:30:00Z');
const base = { ...defaultSettings(now), module: 'strategies/a.tbc', symbol: 'EURUSD' };
// Nodes as the workspace scan writes them.
const file = (path: string): TreeNode => ({ name: path.split('/').pop()!, path, item_type: 'File', size: 1, modified: 0, children: null });
const folder = (path: string, children: TreeNode[]): TreeNode => ({ name: path, path, item_type: 'Folder', size: null, modified: 0, children });

describe('the back-test form', () => {
  const tree = [folder('strategies', [file('strategies/a.tbc'), file('strategies/a.zv'), folder('strategies/old', [file('strategies/old/b.tbc')])]),
    file('notes.txt')];

  it.each([
    ['a compiled strategy of the tree', 'strategies/a.tbc', false],
    ['nothing yet', '', false],
    ['a strategy the tree no longer holds', 'strategies/gone.tbc', true],
  ])('offers the compiled strategies, the choice being %s', (_, chosen, missing) => {
    expect(moduleChoices(tree, chosen)).toEqual({ modules: ['strategies/a.tbc', 'strategies/old/b.tbc'], chosenMissing: missing });
  });

  it('offers every timeframe once, a kept one the list lacks first', () => {
    expect(timeframeChoices('1m')).toEqual(timeframes);
    expect(timeframeChoices('2h')).toEqual(['2h', ...timeframes]);
  });

  it.each([
    ['typed', { spreadTyped: true, spreadPoints: '3' }, { symbol: 'EURUSD', points: 12 }, 'The spread you typed, in points'],
    ['the symbol\'s', {}, { symbol: 'EURUSD', points: 12 }, "EURUSD's spread when it was chosen, in points; type another to use that"],
    ['not known yet', {}, { symbol: 'EURUSD' }, undefined],
    ['no symbol yet', {}, undefined, undefined],
  ])('says where a spread %s comes from', (_, change, own, title) => {
    expect(spreadTitle({ ...base, ...change }, own)).toBe(title);
  });

  it('names every cost the configuration leaves out', () => {
    const config = toConfig(base, '/w/a.tbc', 'bt1', 12, 5, now);
    const left = Object.entries({ commission_model: 'commission', slippage_model: 'slippage' })
      .filter(([key]) => config[key] === 'None').map(([, word]) => word);
    expect(left).toEqual(['commission', 'slippage']);
    for (const word of left) expect(notModelled).toContain(word);
    // The record has no swap model at all.
    expect(Object.keys(config).filter((k) => /swap/i.test(k))).toEqual([]);
    expect(notModelled).toContain('swaps');
    // What it does model, the spread, is said as applied.
    expect(config.spread_model).toEqual({ Fixed: 12 / 1e5 });
    expect(notModelled).toContain('plus the spread');
  });

  it.each([
    ['loading', 'Loading EURUSD 40%', undefined, 'Loading EURUSD 40%'],
    ['loading', '', undefined, 'Loading history'],
    ['playing', 'Playing back', now, `Playing back, reached ${formatTime(now)}`],
  ] as const)('reads a run %s with the note "%s"', (phase, note, reached, text) => {
    expect(progressText(phase, note, reached)).toBe(text);
  });
});
