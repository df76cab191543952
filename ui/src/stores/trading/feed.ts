// The positions and orders stores and the events that feed them, with the
// venue's answers to the trader's orders.
import { signal } from '@preact/signals';
import { backend, type Backend } from '../../commands';
import type { TcpOrderResponse } from '../../generated/records';
import { on } from '../notices/listen';
import { addLog, toast } from '../notices/notify';
import { PositionStore, vanishedText } from './positions';

export const positions = new PositionStore();

export interface OrderRow { [key: string]: unknown }
export const orders = signal<Map<string, OrderRow>>(new Map());

export async function wireTrading(b: Backend = backend): Promise<void> {
  await Promise.all([
    on(b, 'positions_binary_batch', (p) => positions.apply(p)),
    on(b, 'positions_cleared', () => positions.clear()),
    on(b, 'positions_vanished', (p) => {
      const text = vanishedText(p);
      if (!text) return;
      toast('error', text);
      addLog('orders', 'error', text);
    }),
    on(b, 'orders_cleared', () => (orders.value = new Map())),
    on(b, 'orders_delta_batch', (p) => applyOrders(p)),
    on(b, 'tcp_order_response', (p) => {
      const r = p as TcpOrderResponse;
      const text = orderResponseText(r);
      toast(r.success ? 'ok' : 'error', text);
      addLog('orders', r.success ? 'info' : 'error', text);
    }),
  ]);
}

function orderKey(o: OrderRow): string {
  return String(o.order_id ?? o.orderId ?? o.id ?? JSON.stringify(o));
}

// The venue's answer as it came, with what it refers to; a refusal without
// a text of its own says so rather than showing nothing.
export function orderResponseText(r: TcpOrderResponse): string {
  let text = r.message?.trim() ?? '';
  if (r.response_data) {
    try {
      const data = JSON.parse(r.response_data) as Record<string, unknown>;
      const detail = data?.error ?? data?.reason ?? data?.message;
      if (typeof detail === 'string' && detail.trim() && !text.includes(detail.trim())) text = text ? `${text}: ${detail.trim()}` : detail.trim();
    } catch {
      // Not JSON: the message alone.
    }
  }
  if (!text) text = r.success ? 'Order accepted' : 'The broker refused the order without giving a reason';
  const code = !r.success && r.error_code ? ` (code ${r.error_code})` : '';
  const ref = r.order_id ? ` (order ${r.order_id})` : r.position_id ? ` (position ${r.position_id})` : '';
  return `${text}${code}${ref}`;
}

function applyOrders(p: unknown): void {
  const d = p as { updates?: OrderRow[]; removals?: unknown[]; orders?: OrderRow[] } | OrderRow[];
  const next = new Map(orders.value);
  const updates = Array.isArray(d) ? d : [...(d.updates ?? []), ...(d.orders ?? [])];
  for (const o of updates) next.set(orderKey(o), o);
  if (!Array.isArray(d)) for (const id of d.removals ?? []) next.delete(String(id));
  orders.value = next;
}
