// The assistant: a chat about the market, the trader's positions and orders
// placed for them. It says in words when it cannot start (no key).
import { useEffect, useRef } from 'preact/hooks';
import { useSignal } from '@preact/signals';
import { isNotBuilt, run } from '../../commands';
import { selectedSymbol, selectedTimeframe } from '../../stores/layout/selection';
import { editor } from '../../stores/editor/editorState';
import { chatMessages, startAnswer } from '../../stores/services/services';
import { assistant, model, probeAssistant, sending, wireAssistant } from '../../stores/services/assistant';
import { Unavailable } from '../common/Unavailable';

export function Assistant() {
  const input = useSignal('');
  const chat = useRef<HTMLDivElement>(null);
  useEffect(() => {
    void wireAssistant();
    void probeAssistant();
  }, []);
  // The newest words stay in view while an answer streams in, unless the
  // trader has scrolled up to read an older one.
  const messages = chatMessages.value;
  const last = messages[messages.length - 1];
  useEffect(() => {
    const el = chat.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 80) el.scrollTop = el.scrollHeight;
  }, [messages.length, last?.text, last?.actions.length]);
  const a = assistant.value;
  if (!a) return <p class="muted pad">Checking the assistant…</p>;
  if (!a.ready && isNotBuilt(a.problem)) return <Unavailable what="Assistant" why={a.problem} />;
  if (!a.ready)
    return (
      <section class="pad assistant" data-view="assistant">
        <p data-field="assistant-no-key">{/no key/i.test(a.problem) ? a.problem : `The assistant cannot start: ${a.problem}`}</p>
        <button onClick={() => void probeAssistant()}>Check again</button>
      </section>
    );
  const send = async (e: Event) => {
    e.preventDefault();
    const message = input.value.trim();
    if (!message || sending.value) return;
    input.value = '';
    sending.value = true;
    chatMessages.value = [...chatMessages.value, { id: `you-${Date.now()}`, who: 'you', text: message, actions: [], done: true }];
    const context = { current_symbol: selectedSymbol.value || null, chart_timeframe: selectedTimeframe.value || null,
      open_files: editor.tabs.value.map((t) => t.path), trading_mode: null, chart_data: null, market_data: null, portfolio: null };
    // The screen the trader is on, for the assistant's tools.
    void run('ai_update_context', { context }, true);
    const r = await run<string>('ai_chat_stream', { message, context, provider: 'mistral' }, true);
    if (!r.ok) {
      sending.value = false;
      chatMessages.value = [...chatMessages.value, { id: `failed-${Date.now()}`, who: 'assistant', text: `The message was not sent: ${r.error}`, actions: [], done: true }];
      return;
    }
    startAnswer(r.value);
  };
  return (
    <section class="pad assistant" data-view="assistant">
      <div class="row">
        <label>Model <select name="model" value={model.value} onChange={(e) => (model.value = (e.target as HTMLSelectElement).value)}>
          {a.models.map((m) => <option value={m}>{m}</option>)}</select></label>
      </div>
      <div class="chat" data-view="chat" ref={chat}>
        {chatMessages.value.map((m) => (
          <div class={`chat-message ${m.who}`} data-message={m.id} data-done={m.done ? 'true' : 'false'}>
            <strong>{m.who === 'you' ? 'You' : 'Assistant'}</strong>
            <div class="chat-text">{m.text || (m.done ? '' : '…')}</div>
            {m.actions.length > 0 && <ul class="chat-actions" data-field="actions">{m.actions.map((x) => <li class={x.startsWith('Not done') ? 'not-done' : 'done'}>{x}</li>)}</ul>}
            {m.usage && <div class="muted" data-field="usage">Tokens: {m.usage.prompt_tokens} asked, {m.usage.completion_tokens} answered, {m.usage.total_tokens} in all</div>}
          </div>
        ))}
        {chatMessages.value.length === 0 && <p class="muted">Ask about the market, your positions, or have the assistant place an order.</p>}
      </div>
      <form class="row" onSubmit={send}>
        <input name="ask" value={input.value} onInput={(e) => (input.value = (e.target as HTMLInputElement).value)} placeholder="Ask the assistant" />
        <button name="send" disabled={sending.value}>{sending.value ? 'Answering…' : 'Send'}</button>
      </form>
    </section>
  );
}
