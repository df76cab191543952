import { signal } from '@preact/signals';

// The symbol and timeframe the chart, ticket and strategies act on.
export const selectedSymbol = signal<string>('');
export const selectedTimeframe = signal<string>('1m');

// The work area's open tab.
export const workTab = signal<string>('connection');
