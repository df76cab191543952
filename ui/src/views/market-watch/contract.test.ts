import { describe, expect, it } from 'vitest';
import type { SymbolConfig } from '../../generated/records';
import { contractGroups } from './contract';

// The settings of a gold contract as a broker sends them.
const gold = {
  symbol: 'XAUUSD', symbol_type: 'Metal', description: 'Gold vs US Dollar', path: 'Metals\\XAUUSD', isin: null,
  base_asset: 'XAU', quote_asset: 'USD', margin_currency: 'USD', contract_size: 100, digits: 2, tick_size: 0.01,
  tick_value: 1, stops_level: 10, freeze_level: 0, volume_min: 0.01, volume_max: 50, volume_step: 0.01, volume_limit: 0,
  trade_mode: 4, execution_mode: 2, filling_mode: 1, order_mode: 127, calc_mode: 'Cfd', margin_initial: 1000,
  margin_maintenance: 500, margin_hedged: 50, buy_margin_initial: 0, buy_margin_maintenance: 0, sell_margin_initial: 0,
  sell_margin_maintenance: 0, buy_margin_initial_absolute: 0, buy_margin_maintenance_absolute: 0,
  sell_margin_initial_absolute: 0, sell_margin_maintenance_absolute: 0, swap_mode: 1, swap_long: -25.5, swap_short: 10.25,
  swap_rollover_3days: 3, commission_per_lot: 0, commission_percent: 0,
  sessions: {
    friday: { quote: [{ start: '01:00', end: '23:55' }], trade: [{ start: '01:05', end: '23:50' }] },
    monday: { quote: [{ start: '01:00', end: '24:00' }], trade: [{ start: '01:05', end: '12:00' }, { start: '12:30', end: '24:00' }] },
    sunday: { quote: [], trade: [] },
  },
} as SymbolConfig;

const value = (groups: ReturnType<typeof contractGroups>, title: string, label: string) =>
  groups.find((g) => g.title === title)?.rows.find(([l]) => l === label)?.[1];

describe('a symbol\'s contract details', () => {
  it.each([
    ['Contract', 'Contract size', '100'],
    ['Contract', 'Tick size', '0.01'],
    ['Contract', 'Tick value', '1'],
    ['Contract', 'Base / quote currency', 'XAU / USD'],
    ['Contract', 'Stops level', '10 points'],
    ['Volume', 'Minimum', '0.01 lots'],
    ['Volume', 'Maximum', '50 lots'],
    ['Volume', 'Step', '0.01 lots'],
    ['Volume', 'Limit', 'none'],
    ['Margin', 'Initial', '1,000'],
    ['Margin', 'Calculation', 'Cfd'],
    ['Margin', 'Hedged', '50'],
    ['Swaps', 'Charged', 'in points'],
    ['Swaps', 'Long', '-25.5'],
    ['Swaps', 'Short', '10.25'],
    ['Swaps', 'Triple swap on', 'Wednesday'],
    ['Trading sessions', 'Monday', '01:05–12:00, 12:30–24:00'],
    ['Trading sessions', 'Sunday', 'closed'],
    ['Quote sessions', 'Friday', '01:00–23:55'],
  ])('%s: %s reads %j', (title, label, want) => expect(value(contractGroups(gold), title, label)).toBe(want));

  it('lists the days Monday first and leaves out a commission the broker does not charge', () => {
    const groups = contractGroups(gold);
    expect(groups.find((g) => g.title === 'Trading sessions')!.rows.map(([d]) => d)).toEqual(['Monday', 'Friday', 'Sunday']);
    expect(groups.map((g) => g.title)).not.toContain('Commission');
  });

  it('shows the tick size at the symbol\'s digits and says when the broker gives no sessions', () => {
    const fx = { ...gold, symbol: 'USDJPY', digits: 3, tick_size: 0.001, sessions: null, commission_per_lot: 3.5 } as SymbolConfig;
    const groups = contractGroups(fx);
    expect(value(groups, 'Contract', 'Tick size')).toBe('0.001');
    expect(value(groups, 'Trading sessions', 'Sessions')).toBe('not given by the broker');
    expect(value(groups, 'Commission', 'Per lot')).toBe('3.5');
    expect(groups.map((g) => g.title)).not.toContain('Quote sessions');
  });

  it('says where the broker leaves margins and swaps unset, rather than showing zeros', () => {
    const bare = { ...gold, margin_initial: 0, margin_maintenance: 0, margin_hedged: 0, swap_mode: 0, swap_long: 0, swap_short: 0, swap_rollover_3days: 0 } as SymbolConfig;
    const groups = contractGroups(bare);
    expect(value(groups, 'Margin', 'Initial')).toBe('computed from the contract');
    expect(value(groups, 'Margin', 'Maintenance')).toBe('as the initial');
    expect(value(groups, 'Margin', 'Hedged')).toBe('not given by the broker');
    // A record from before the field, or with a figure that is no number, reads the same.
    const { margin_hedged: _, ...older } = gold;
    for (const c of [older, { ...gold, margin_hedged: Number.NaN }])
      expect(value(contractGroups(c as SymbolConfig), 'Margin', 'Hedged')).toBe('not given by the broker');
    expect(groups.find((g) => g.title === 'Swaps')!.rows).toEqual([['Charged', 'no swaps']]);
  });
});
