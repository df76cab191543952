// Drives the interface the way a user does, through its own controls, when
// the page is opened at "#e2e=<broker address>". Each step is written to the
// workspace file "e2e.log", where the end-to-end test reads it and takes a
// screenshot.
import { backend } from '../commands';
import type { monaco } from '../views/editor/sourceEditor';
// The code editor's module, loaded with the editor (never before it is shown).
const sourceEditor = () => import('../views/editor/sourceEditor');

export const log = (line: string) => backend.invoke('append_to_file', { path: 'e2e.log', content: line + '\n' });
export const $ = <T extends Element>(selector: string) => document.querySelector<T>(selector);

export async function until<T>(what: string, probe: () => T | null | undefined | false, ms = 15000): Promise<T> {
  const end = performance.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function type(selector: string, value: string): void {
  const el = $<HTMLInputElement>(selector);
  if (!el) throw new Error(`no field ${selector}`);
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

export function click(selector: string): void {
  const el = $<HTMLElement>(selector);
  if (!el) throw new Error(`no control ${selector}`);
  el.click();
}

export function submit(selector: string): void {
  const form = $<HTMLFormElement>(selector);
  if (!form) throw new Error(`no form ${selector}`);
  form.requestSubmit();
}

// Frame times while the page renders live quotes, as measured by the page.
async function frameTimes(ms: number): Promise<{ frames: number; worst: number }> {
  let frames = 0;
  let worst = 0;
  let last = performance.now();
  const end = last + ms;
  await new Promise<void>((done) => {
    const tick = (t: number) => {
      worst = Math.max(worst, t - last);
      last = t;
      frames++;
      if (t < end) requestAnimationFrame(tick);
      else done();
    };
    requestAnimationFrame(tick);
  });
  return { frames, worst };
}

function typeKeys(ed: monaco.editor.IStandaloneCodeEditor, text: string): void {
  for (const ch of text) ed.trigger('keyboard', 'type', { text: ch });
}

// Types a program into the code editor key by key, through the editor's own
// typing command (auto-closing, auto-indent and completion all live). A
// character that closes nothing stands after the cursor while typing, so the
// editor adds no closing brackets or quotes of its own; lines go without their
// indentation, which the editor supplies. The text must read as typed.
async function typeProgram(ed: monaco.editor.IStandaloneCodeEditor, program: string): Promise<void> {
  const model = ed.getModel()!;
  ed.focus();
  ed.setSelection(model.getFullModelRange());
  ed.trigger('keyboard', 'type', { text: '@' });
  ed.trigger('keyboard', 'cursorLeft', null);
  const lines = program.split('\n').map((l) => l.trimStart());
  for (const [i, line] of lines.entries()) {
    typeKeys(ed, i < lines.length - 1 ? line + '\n' : line);
    await new Promise((r) => setTimeout(r, 0));
  }
  ed.trigger('keyboard', 'deleteRight', null);
  const shown = model.getValue().split('\n').map((l) => l.trim());
  if (shown.join('\n') !== lines.map((l) => l.trim()).join('\n'))
    throw new Error(`the editor holds other text than typed: ${JSON.stringify(model.getValue())}`);
}

// Script errors of the page are part of the run's record. The web view's
// "ResizeObserver loop completed with undelivered notifications" is no script
// error: it says some size notices wait for the next frame (any element the
// page does not observe itself, e.g. inside the editor, can cause it).
export function recordPageErrors(): void {
  window.addEventListener('error', (e) => {
    if (!e.error && /^ResizeObserver loop/.test(e.message)) return;
    void log(`page-error ${e.message}`);
  });
  window.addEventListener('unhandledrejection', (e) => void log(`page-error ${String(e.reason)}`));
}

export async function endToEnd(broker: string, history: string): Promise<void> {
  recordPageErrors();
  try {
    await until('market watch', () => $('[data-view="market-watch"]'));
    // From the start of the page load, which begins as the window is shown.
    await log(`measure interactive_ms ${Math.round(performance.now())}`);
    await log('step loaded');

    type('form.connection input[name="url"]', broker);
    type('form.connection input[name="history"]', history);
    type('form.connection input[name="account_number"]', '1001');
    type('form.connection input[name="password"]', 'demo-password');
    submit('form.connection');
    await until('connected status', () => /^\s*connected/i.test($('[data-field="connection-status"]')?.textContent ?? ''));
    await log('step connected');

    type('.market-watch input[name="symbol"]', 'EURUSD');
    submit('.market-watch form');
    const first = await until('a quote', () => {
      const t = $('[data-symbol="EURUSD"] [data-field="bid"]')?.textContent ?? '';
      return /^\d+\.\d{5}$/.test(t) && t;
    });
    const next = await until('a newer quote', () => {
      const t = $('[data-symbol="EURUSD"] [data-field="bid"]')?.textContent ?? '';
      return t !== first && /^\d+\.\d{5}$/.test(t) && t;
    });
    await log(`step prices ${first} ${next}`);
    const frames = await frameTimes(1000);
    await log(`measure frames_per_second ${frames.frames} worst_frame_ms ${Math.round(frames.worst)}`);

    click('[data-symbol="EURUSD"]');
    const chart = await until('the chart', () => $<HTMLElement>('[data-view="chart"]'));
    const count = await until('candles', () => Number(chart.dataset.candles) > 0 && chart.dataset.candles);
    const canvas = chart.querySelector('canvas');
    await log(`step chart ${count} canvas ${canvas?.width}x${canvas?.height} time ${chart.dataset.lastTime}`);
    const close = chart.dataset.lastClose;
    await until('a live candle', () => chart.dataset.lastClose !== close);
    await log('step chart-live');

    // A built-in indicator from the chart's list, drawn from its batches.
    const picker = await until('the indicator list', () => {
      const el = $<HTMLSelectElement>('select[name="indicator"]');
      return el && el.options.length > 1 && el;
    });
    const choice = [...picker.options].find((o) => /relative strength|RSI/i.test(o.textContent ?? '')) ?? picker.options[1];
    const chosen = choice.textContent;
    picker.value = choice.value;
    picker.dispatchEvent(new Event('change', { bubbles: true }));
    await until('indicator lines', () => Number(chart.dataset.indicatorLines) > 0, 30000);
    await log(`step indicator ${chosen}`);
    await until('ticket symbol', () => $<HTMLButtonElement>('button[name="buy"]') && !$<HTMLButtonElement>('button[name="buy"]')!.disabled);
    type('.ticket input[name="quantity"]', '0.5');
    click('button[name="buy"]');
    await until('the position', () => $('[data-position]'));
    const row = $('[data-position]')!;
    await log(`step position ${row.getAttribute('data-position')} ${row.textContent?.includes('EURUSD') ? 'EURUSD' : '?'} ${row.textContent?.includes('Buy') ? 'Buy' : '?'}`);
    await until('the order answer', () => [...document.querySelectorAll('.toast')].some((t) => t.textContent?.includes('Order filled')));
    await log('step order-answer');

    // A strategy typed into the editor, compiled, run on the chart's symbol, and its log.
    const sample = await backend.invoke<string>('fs_read_file', { relativePath: 'samples/Trend.zv' });
    click('button[data-tab="editor"]');
    await until('the editor', () => $('.editor button[title="New file"]'));
    click('.editor button[title="New file"]');
    await until('the name field', () => $('.editor input[name="item-name"]'));
    type('.editor input[name="item-name"]', 'strategies/UiTrend.zv');
    click('.editor button[name="confirm"]');
    await until('the code editor', () => $('.editor [data-testid="source-editor"] .monaco-editor'));
    const { activeSourceEditor } = await sourceEditor();
    const source = await until('the new file in the code editor', () => $('.editor [data-testid="source-editor"] .monaco-editor') && activeSourceEditor());
    // The language services behind the editor: hover on a global, then a
    // lexical fault underlined and listed, and the members of a namespace.
    await typeProgram(source, 'int x = 5;\ndouble g(double p) { return p + x; }\n');
    source.setPosition({ lineNumber: 2, column: 33 });
    source.trigger('e2e', 'editor.action.showHover', {});
    await until('the hover', () => /int x/.test($('.monaco-hover-content')?.textContent ?? ''));
    const end = source.getModel()!.getFullModelRange();
    source.setPosition({ lineNumber: end.endLineNumber, column: end.endColumn });
    typeKeys(source, 'int $ = 1;\nTrade.');
    source.trigger('e2e', 'editor.action.triggerSuggest', {});
    await until('the completions', () => [...document.querySelectorAll('.suggest-widget .monaco-list-row')].some((r) => r.querySelector('.label-name')?.textContent === 'Buy'))
      .catch((e) => { throw new Error(`${e.message}: ${[...document.querySelectorAll('.suggest-widget .monaco-list-row')].map((r) => r.textContent).join('|').slice(0, 300)} ${$('.suggest-widget .message')?.textContent} ${JSON.stringify(source.getValue())}`); });
    source.trigger('e2e', 'hideSuggestWidget', {});
    await until('the finding', () => $('.editor .problems [data-line="3"]') && $('.editor [data-testid="source-editor"] .squiggly-error'));
    await log('step editor-services');
    await typeProgram(source, sample);
    await until('the program free of findings', () => !$('.editor .problems .error') && !$('.editor .squiggly-error'));
    await until('compile enabled', () => $<HTMLButtonElement>('.editor button[name="compile"]'));
    click('.editor button[name="compile"]');
    await until('the compiled module', () => [...document.querySelectorAll('.toast')].some((t) => t.textContent?.includes('Compiled strategies/UiTrend.zv'))
      || ($('.problems .error') && `problems: ${$('.problems')!.textContent}`), 180000).then((r) => {
      if (typeof r === 'string') throw new Error(r);
    });
    await log('step compiled');
    click('button[data-tab="strategies"]');
    await until('the strategies view', () => $('.strategies'));
    const select = await until('the compiled strategy', () => {
      const el = $<HTMLSelectElement>('.strategies select[name="module"]');
      return el && [...el.options].some((o) => o.value.endsWith('UiTrend.tbc')) && el;
    });
    select.value = [...select.options].find((o) => o.value.endsWith('UiTrend.tbc'))!.value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
    const period = await until('its parameters', () => $<HTMLInputElement>('.strategies input[name="param-period"]'));
    const periodShown = period.value;
    await until('the run button', () => !$<HTMLButtonElement>('.strategies button[name="register"]')?.disabled);
    click('.strategies button[name="register"]');
    await until('the running strategy', () => $('.strategies [data-strategy]'));
    click('button[data-tab="log"]');
    await until('the log view', () => $('[data-view="log"]'));
    const line = await until('the strategy log', () => [...document.querySelectorAll('.log div')].map((d) => d.textContent ?? '')
      .find((t) => t.includes('Executed Successfully')));
    await log(`step strategy-log ${line.includes('EURUSD') ? 'EURUSD' : '?'} period=${periodShown}`);

    // A back-test of the same strategy over the last day, to its statistics.
    click('button[data-tab="backtest"]');
    const bt = await until('the back-test view', () => $<HTMLSelectElement>('.backtest select[name="bt-module"]'));
    bt.value = [...bt.options].find((o) => o.value.endsWith('UiTrend.tbc'))!.value;
    bt.dispatchEvent(new Event('change', { bubbles: true }));
    type('.backtest input[name="bt-from"]', new Date().toISOString().slice(0, 10));
    await until('the run button', () => !$<HTMLButtonElement>('.backtest button[name="run-backtest"]')?.disabled);
    click('.backtest button[name="run-backtest"]');
    const stats = await until('the statistics', () => {
      const failed = $('[data-field="backtest-error"]')?.textContent;
      if (failed) throw new Error(`back-test failed: ${failed}`);
      return $('[data-view="backtest-stats"]');
    }, 60000).catch((e) => {
      throw new Error(`${e instanceof Error ? e.message : e} (progress: ${$('[data-field="backtest-progress"]')?.textContent ?? 'none'})`);
    });
    const trades = [...stats.querySelectorAll('tr')].find((r) => r.firstElementChild?.textContent === 'Number of trades');
    await log(`step backtest ${trades ? 'trades' : 'no-trades'}`);
    await log('done');
  } catch (e) {
    const shown = [...document.querySelectorAll('.toast')].map((t) => t.textContent).join(' | ');
    await log(`error ${e instanceof Error ? e.message : String(e)}${shown ? ` (shown: ${shown})` : ''}`);
  }
}
