// Messages to the user: failed commands, order answers, alerts, shown as
// toasts and kept in the log. The words of a failure come from the command
// module (commands.ts).
import { signal } from '@preact/signals';

export interface Toast { id: number; kind: 'error' | 'info' | 'ok'; text: string; count: number }
export const toasts = signal<Toast[]>([]);
let next = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

// At most this many at once; the oldest go first.
export const maxToasts = 3;

export function toast(kind: Toast['kind'], text: string): void {
  const shown = toasts.value;
  // The same message again (a link retrying, a repeated alert) counts up on
  // the one already shown instead of stacking a copy.
  const same = shown.find((t) => t.kind === kind && t.text === text);
  const t = same ? { ...same, count: same.count + 1 } : { id: next++, kind, text, count: 1 };
  toasts.value = [...shown.filter((x) => x.id !== t.id), t].slice(-maxToasts);
  clearTimeout(timers.get(t.id));
  timers.set(t.id, setTimeout(() => dismiss(t.id), kind === 'error' ? 8000 : 4000));
}

export function dismiss(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  toasts.value = toasts.value.filter((x) => x.id !== id);
}

// What the log calls an instance instead of its id: the name the trader
// knows it by (an indicator's label on the chart).
export const logNames = new Map<string, string>();

export interface LogLine { time: number; source: string; level: string; text: string }
export const logLines = signal<LogLine[]>([]);

export function addLog(source: string, level: string, text: string): void {
  const lines = logLines.value;
  logLines.value = [...(lines.length > 999 ? lines.slice(-999) : lines), { time: Date.now(), source, level, text }];
}
