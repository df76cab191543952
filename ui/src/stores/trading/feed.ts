// The positions and orders stores and the events that feed them, with the
// venue's answers to the trader's orders.
import { signal } from '@preact/signals';
import { backend, type Backend } from '../../commands';
import type { TcpOrderResponse } from '../../generated/records';
import { on } from '../notices/listen';
import { addLog, toast } from '../notices/notify';
import { vanishedOrdersText } from './orders';
import { PositionStore, vanishedText } from './positions';

export const positions = new PositionStore();

export interface OrderRow { [key: string]: unknown }
export const orders = signal<Map<string, OrderRow>>(new Map());

// The venue's answers to order requests, the latest one numbered, for a view
// that waits for the answer to its own request.
export interface OrderAnswer { n: number; success: boolean; text: string; orderId?: string; positionId?: string }
export const orderAnswer = signal<OrderAnswer | null>(null);

// What a request was about: the position or the pending order it changes.
export interface AnswerTarget { positionId?: string; orderId?: string }

// Whether an answer is the one to a request about `target`: one naming the
// same position or order; a refusal naming neither (a venue that does not
// say what it refused answers requests in the order they came).
export function answers(a: OrderAnswer, target: AnswerTarget): boolean {
  if (a.positionId !== undefined) return a.positionId === target.positionId;
  if (a.orderId !== undefined) return a.orderId === target.orderId;
  return !a.success;
}

// The first answer about `target` after the answer numbered `after` (take
// it before sending, so that an early answer is not missed).
export function nextAnswer(target: AnswerTarget, after: number): Promise<OrderAnswer> {
  return new Promise((resolve) => {
    let done = false;
    let stop: (() => void) | undefined;
    stop = orderAnswer.subscribe((a) => {
      if (done || !a || a.n <= after || !answers(a, target)) return;
      done = true;
      resolve(a);
      stop?.();
    });
    if (done) stop();
  });
}
export const answersSoFar = () => orderAnswer.peek()?.n ?? 0;

const idText = (v: unknown) => (v === null || v === undefined || v === '' || v === 0 ? undefined : String(v));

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
    on(b, 'orders_vanished', (p) => {
      const text = vanishedOrdersText(p);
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
      orderAnswer.value = { n: answersSoFar() + 1, success: r.success, text, orderId: idText(r.order_id), positionId: idText(r.position_id) };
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
