// An order the trader started elsewhere (the chart's menu: a limit at the
// price under the cursor), for the ticket to show filled in. Nothing is sent
// from here: the trader sends it from the ticket.
import { signal } from '@preact/signals';
import type { OrderType } from './orders';

export interface TicketDraft { symbol: string; side: 'buy' | 'sell'; type: OrderType; price: string; n: number }

export const ticketDraft = signal<TicketDraft | null>(null);

let drafts = 0;
export function draftOrder(d: Omit<TicketDraft, 'n'>): void {
  ticketDraft.value = { ...d, n: ++drafts };
}
