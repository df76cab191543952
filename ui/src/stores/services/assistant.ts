// The assistant: whether it can answer, its models, and the answer streaming in.
import { signal } from '@preact/signals';
import { backend, run, type Backend } from '../../commands';
import { applyFinished, applyToken, chatMessages } from './services';

export const assistant = signal<{ ready: boolean; problem: string; models: string[] } | null>(null);
export const model = signal('');
export const sending = signal(false);
let assistantWired = false;

export async function wireAssistant(b: Backend = backend): Promise<void> {
  if (assistantWired) return;
  assistantWired = true;
  await b.listen('ai-token', (p) => applyToken(p));
  await b.listen('ai-stream-finished', (p) => {
    if (applyFinished(p)) sending.value = false;
  });
}

export async function probeAssistant(): Promise<void> {
  const ready = await run<boolean>('ai_is_ready', { provider: 'mistral' }, true);
  if (!ready.ok) {
    assistant.value = { ready: false, problem: ready.error, models: [] };
    return;
  }
  const models = await run<string[]>('ai_list_models', { provider: 'mistral' }, true);
  const list = models.ok && Array.isArray(models.value) ? models.value : [];
  if (!model.value) model.value = list[0] ?? '';
  assistant.value = { ready: true, problem: '', models: list };
  if (chatMessages.value.length === 0) {
    // The conversation of this run of the program, kept by the back end.
    const h = await run<{ id: string; role: string; content: string }[]>('ai_get_history', {}, true);
    if (h.ok && Array.isArray(h.value) && chatMessages.value.length === 0)
      chatMessages.value = h.value.map((m) => ({ id: m.id, who: m.role === 'user' ? 'you' : 'assistant', text: m.content, actions: [], done: true }));
  }
}
