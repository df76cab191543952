// The broker's settings of a symbol as a trader reads them: labelled lines
// in groups, numbers at their own precision, prices at the symbol's digits.
import type { DaySessions, SymbolConfig } from '../../generated/records';
import { formatPrice } from '../../format';

export interface SpecGroup { title: string; rows: [string, string][] }

const number = (v: number | undefined | null): string =>
  typeof v === 'number' && Number.isFinite(v) ? v.toLocaleString('en-US', { maximumFractionDigits: 10 }) : '—';

const days = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

// How swaps are charged (the broker's swap mode number).
const swapModes: Record<number, string> = {
  0: 'no swaps', 1: 'in points', 2: 'in the base currency', 3: 'in the margin currency', 4: 'in the deposit currency',
  5: 'as yearly interest on the current price', 6: 'as yearly interest on the open price',
  7: 'by reopening at the close price', 8: 'by reopening at the bid',
};

function sessionText(list: DaySessions['trade'] | undefined): string {
  if (!list || list.length === 0) return 'closed';
  return list.map((r) => `${r.start}–${r.end}`).join(', ');
}

// The day names in week order (Monday first), with the broker's own keys kept.
function sessionRows(sessions: SymbolConfig['sessions'], which: 'trade' | 'quote'): [string, string][] {
  if (!sessions) return [];
  const order = (k: string) => {
    const i = days.findIndex((d) => d.toLowerCase().startsWith(k.toLowerCase().slice(0, 3)));
    return i < 0 ? 99 : (i + 6) % 7;
  };
  return Object.keys(sessions).sort((a, b) => order(a) - order(b) || a.localeCompare(b))
    .map((day) => [day.charAt(0).toUpperCase() + day.slice(1), sessionText(sessions[day]?.[which])]);
}

export function contractGroups(c: SymbolConfig): SpecGroup[] {
  const d = Number.isFinite(c.digits) ? c.digits : 5;
  const currency = (v: string | undefined) => (v ? v : '—');
  const groups: SpecGroup[] = [
    {
      title: 'Contract',
      rows: [
        ['Description', c.description || '—'],
        ['Kind', c.symbol_type || '—'],
        ['Base / quote currency', `${currency(c.base_asset)} / ${currency(c.quote_asset)}`],
        ['Digits', number(c.digits)],
        ['Contract size', number(c.contract_size)],
        ['Tick size', formatPrice(c.tick_size, d)],
        ['Tick value', number(c.tick_value)],
        ['Stops level', `${number(c.stops_level)} points`],
        ['Freeze level', `${number(c.freeze_level)} points`],
      ],
    },
    {
      title: 'Volume',
      rows: [
        ['Minimum', `${number(c.volume_min)} lots`],
        ['Maximum', `${number(c.volume_max)} lots`],
        ['Step', `${number(c.volume_step)} lots`],
        ['Limit', c.volume_limit ? `${number(c.volume_limit)} lots` : 'none'],
      ],
    },
    {
      title: 'Margin',
      rows: [
        ['Currency', currency(c.margin_currency)],
        ['Calculation', c.calc_mode || '—'],
        // A margin the broker leaves at 0 is computed from the contract (as Calculation says).
        ['Initial', c.margin_initial ? number(c.margin_initial) : 'computed from the contract'],
        ['Maintenance', c.margin_maintenance ? number(c.margin_maintenance) : 'as the initial'],
        // The margin of a hedged (covered) position; 0 is the broker leaving it out.
        ['Hedged', typeof c.margin_hedged === 'number' && Number.isFinite(c.margin_hedged) && c.margin_hedged !== 0
          ? number(c.margin_hedged) : 'not given by the broker'],
      ],
    },
    {
      title: 'Swaps',
      rows: c.swap_mode === 0 && !c.swap_long && !c.swap_short ? [['Charged', swapModes[0]]] : [
        ['Charged', swapModes[c.swap_mode] ?? `mode ${c.swap_mode}`],
        ['Long', number(c.swap_long)],
        ['Short', number(c.swap_short)],
        ['Triple swap on', days[c.swap_rollover_3days] ?? '—'],
      ],
    },
  ];
  if (c.commission_per_lot || c.commission_percent)
    groups.push({ title: 'Commission', rows: [['Per lot', number(c.commission_per_lot)], ['Percent', number(c.commission_percent)]] });
  const trade = sessionRows(c.sessions, 'trade');
  groups.push({ title: 'Trading sessions', rows: trade.length ? trade : [['Sessions', 'not given by the broker']] });
  const quote = sessionRows(c.sessions, 'quote');
  if (quote.length) groups.push({ title: 'Quote sessions', rows: quote });
  return groups;
}
