// Messages to the user: failed commands, order answers, alerts.
import { signal } from '@preact/signals';

export interface Toast { id: number; kind: 'error' | 'info' | 'ok'; text: string }
export const toasts = signal<Toast[]>([]);
let next = 1;

export function toast(kind: Toast['kind'], text: string): void {
  const t = { id: next++, kind, text };
  toasts.value = [...toasts.value.slice(-4), t];
  setTimeout(() => (toasts.value = toasts.value.filter((x) => x.id !== t.id)), kind === 'error' ? 8000 : 4000);
}

export interface LogLine { time: number; source: string; level: string; text: string }
export const logLines = signal<LogLine[]>([]);

export function addLog(source: string, level: string, text: string): void {
  const lines = logLines.value;
  logLines.value = [...(lines.length > 999 ? lines.slice(-999) : lines), { time: Date.now(), source, level, text }];
}
