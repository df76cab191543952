// Write, compile and run a strategy: a new file in the editor, a strategy
// pasted from the clipboard, a misspelled member found as it is typed, a
// completion, Ctrl+S clearing the tab's mark, a compile with its progress,
// then the strategy run on the chart's symbol: its log lines, its position,
// its closes and opens named after it in History, and stopped again; a file
// renamed, and a text another program put on the clipboard pasted into it.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  By, Key, all, choose, click, driver, env, fill, journey, noInternalTexts, press, shot, textOf, textsOf, toasts, until, visible,
} from './lib.mjs';

// A strategy the trader has somewhere, here a file of the workspace: opened,
// copied and pasted into a new file as one pastes from anywhere.
const sample = `/* Buys when flat and closes a few bars later. */
parameters {
    double lots = 0.1;
    int hold = 3;
}
state {
    int held = 0;
}
Tick() {
    auto ps = Trade.Positions();
    if (len(ps) == 0) {
        Trade.Buy(_Symbol, lots);
        Print("Bought");
    } else {
        held = held + 1;
        if (held >= hold) {
            Trade.Close(ps[0].Ticket());
            Print("Closed");
            held = 0;
        }
    }
}
`;
const workspace = join(env('ZZ_HOME'), 'Documents', 'Zuzorir', 'trading');
mkdirSync(join(workspace, 'samples'), { recursive: true });
writeFileSync(join(workspace, 'samples', 'Swing.zv'), sample);

const chord = (k) => press(Key.CONTROL, k);
const editorLines = async () => {
  // The editor draws its lines out of order: they are read by their place.
  const rows = await all('.editor [data-testid="source-editor"] .view-lines .view-line');
  const read = await Promise.all(rows.map(async (r) => [(await r.getRect()).y, (await r.getText()).replace(/\u00a0/g, ' ')]));
  return read.sort((a, b) => a[0] - b[0]).map(([, t]) => t);
};
const tab = (name) => `.editor nav.tabs button[data-tab-file$="${name}"]`;

await journey(async () => {
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 30000);
  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await press(Key.ENTER);
  await click('[data-symbol="EURUSD"] td:first-child');
  await visible('[data-view="chart"]');
  await shot('connected');

  // Copy the sample from its file.
  await click('button[data-tab="editor"]');
  await click('.editor [data-folder="samples"]');
  await click('.editor [data-file="samples/Swing.zv"]');
  await visible(tab('Swing.zv'));
  await click(await visible('.editor [data-testid="source-editor"] .monaco-editor .view-lines'));
  await chord('a');
  await chord('c');

  // A new file in the strategies folder, the sample pasted into it.
  await click('.editor [data-folder="strategies"]');
  await click('.editor button[title="New file"]');
  // The name field has the focus, the offered name selected: what is typed replaces it.
  await until('the name field to have the focus', () => driver.executeScript('return document.activeElement?.name === "item-name"'));
  await press('Swing.zv');
  const typed = await (await visible('.editor input[name="item-name"]')).getProperty('value');
  if (typed !== 'Swing.zv') throw new Error(`typing Swing.zv as the new file's name leaves "${typed}"`);
  await click('.editor button[name="confirm"]');
  await visible(tab('strategies/Swing.zv'));
  await click(await visible('.editor [data-testid="source-editor"] .monaco-editor .view-lines'));
  await chord('a');
  await chord('v');
  await until('the pasted strategy in the new file', async () => (await editorLines()).join('\n').trim() === sample.trim());
  await until('the unsaved mark on its tab', async () => (await (await visible(tab('strategies/Swing.zv'))).getAttribute('data-dirty')) === 'true');
  await shot('pasted');

  // A misspelled member, underlined and named as it is typed.
  await chord(Key.HOME);
  for (let i = 0; i < 12; i++) await press(Key.ARROW_DOWN);
  await press(Key.END, Key.ENTER);
  await press('Trade.Buyy(_Symbol, lots);');
  await press(Key.ESCAPE);
  const finding = await until('the finding under the misspelled member', async () => {
    const t = await textOf('.editor .problems');
    return /Buyy/.test(t) && (await all('.editor [data-testid="source-editor"] .squiggly-error')).length > 0 && t;
  });
  if (!/^Line 14, column \d+: Member 'Buyy' not found in namespace 'Trade'/.test(finding)) throw new Error(`the finding reads "${finding}"`);
  await shot('misspelled');
  // Undone key by key, back to the pasted text.
  await until('the misspelling undone', async () => {
    if ((await editorLines()).join('\n').trim() === sample.trim()) return true;
    await chord('z');
    return false;
  });
  await until('no findings left', async () => (await textOf('.editor .problems')) === '');

  // Completion of a namespace's members.
  await press(Key.END, Key.ENTER, 'Trade.');
  const offered = await until('the members of Trade offered', async () => {
    const labels = await textsOf('.suggest-widget .monaco-list-row .label-name');
    return labels.includes('Buy') && labels;
  });
  await shot('completion');
  await press(Key.ESCAPE);
  await until('the completion undone', async () => {
    if ((await editorLines()).join('\n').trim() === sample.trim()) return true;
    await chord('z');
    return false;
  });
  console.log(`offered ${offered.slice(0, 5).join(', ')}`);

  // A built-in indicator: offered with its parameters, and its parameters
  // shown once its "(" is typed.
  await press(Key.END, Key.ENTER, 'double q = ind.RS');
  // The row in focus shows its details.
  const detail = await until('RSI offered with its parameters', async () => {
    const rows = await driver.executeScript(`return [...document.querySelectorAll('.suggest-widget .monaco-list-row')].map((r) => r.textContent)`);
    return rows.find((t) => /RSI/.test(t) && /period/.test(t));
  });
  await press(Key.ESCAPE);
  await press('I(');
  const hint = await until('the parameters of ind.RSI shown', async () => {
    const t = await textOf('.parameter-hints-widget');
    return /period/.test(t) && t;
  });
  console.log(`offered ${detail.replace(/\s+/g, ' ')}; shown ${hint.replace(/\s+/g, ' ')}`);
  await shot('signature-help');
  await press(Key.ESCAPE);
  await until('the indicator call undone', async () => {
    if ((await editorLines()).join('\n').trim() === sample.trim()) return true;
    await chord('z');
    return false;
  });

  // Ctrl+S saves; the tab's mark clears.
  await chord('s');
  await until('the unsaved mark gone', async () => (await (await visible(tab('strategies/Swing.zv'))).getAttribute('data-dirty')) === 'false');
  await shot('saved');

  // Compile: progress, then the module.
  await click('.editor button[name="compile"]');
  const progress = await until('the compile progress', () => textOf('[data-field="compile-progress"]'));
  if (!/^\d+% /.test(progress)) throw new Error(`the compile progress reads "${progress}"`);
  await shot('compiling');
  await until('the compiled module', async () => {
    if ((await textOf('.editor .problems')) !== '') throw new Error(`the compile found: ${await textOf('.editor .problems')}`);
    return (await toasts()).some((t) => t === 'Compiled strategies/Swing.zv');
  }, 180000);
  await shot('compiled');

  // Run it on the chart's symbol.
  await click('button[data-tab="strategies"]');
  await choose('.strategies select[name="module"]', 'the compiled strategy', (v) => v === 'strategies/Swing.tbc');
  const name = await until('the strategy\'s name', () => textOf('[data-field="strategy-name"]'));
  // No name of its own: it is called after its file.
  if (name !== 'Swing') throw new Error(`the strategy is called "${name}"`);
  const lots = await (await visible('.strategies input[name="param-lots"]')).getProperty('value');
  if (lots !== '0.1') throw new Error(`the lots field shows "${lots}"`);
  await fill(['.strategies input[name="param-hold"]', '1.5']);
  await until('a holding time that is no whole number refused', async () => /whole number/.test(await textOf('[data-field="param-error-hold"]')));
  await fill(['.strategies input[name="param-hold"]', '2']);
  const run = await visible('.strategies button[name="register"]');
  if (!/EURUSD 1m/.test(await run.getText())) throw new Error(`the run button reads "${await run.getText()}"`);
  await click(run);
  const row = '.strategies [data-strategy$="Swing_1"]';
  await until('the strategy running', async () => (await textOf(`${row} [data-field="state"]`)) === 'running');
  await click(`${row} button.icon`);
  await until('its log line', async () => /\bBought\b/.test(await textOf('[data-view="strategy-log"]')), 60000);
  const position = await until('its position in Positions', async () => {
    for (const r of await all('[data-position]')) {
      const t = await r.getText();
      if (t.includes('EURUSD') && t.includes('Buy') && t.includes('0.1')) return t;
    }
    return undefined;
  }, 30000);
  console.log(`position ${position}`);
  await noInternalTexts('the strategies view');
  await shot('running');

  // Its own closes and opens in History, named after it, never "Manual".
  const instance = await (await visible(row)).getAttribute('data-strategy');
  await click('button[data-tab="history"]');
  await until('a close of the strategy named after it in History', async () =>
    (await textsOf('[data-view="history-deals"] [data-field="reason"]')).includes(`Strategy: ${instance}`), 30000);
  await until('its open marked in History', async () =>
    (await textsOf('[data-view="history-orders"] [data-field="note"]')).some((t) => t.includes(`Strategy: ${instance}`)), 30000);
  const reasons = await textsOf('[data-view="history-deals"] [data-field="reason"]');
  if (reasons.some((t) => t !== `Strategy: ${instance}`)) throw new Error(`the strategy's closes read ${reasons.join(' | ')} in History`);
  await shot('strategy-history');

  await click(`${row} button[name="stop"]`);
  await until('the strategy stopped', async () => (await textOf(`${row} [data-field="state"]`)) === 'stopped');
  await until('its removal in its log', async () => /Removed/.test(await textOf('[data-view="strategy-log"]')));
  await shot('stopped');

  // Rename: its field has the focus at once.
  await click('button[data-tab="editor"]');
  await click('.editor [data-file="samples/Swing.zv"]');
  await click('.editor button[title="Rename"]');
  await until('the name field to have the focus', () => driver.executeScript('return document.activeElement?.name === "item-name"'));
  await press('Notes.zv');
  await press(Key.ENTER);
  await visible('.editor [data-file="samples/Notes.zv"]');
  await visible(tab('samples/Notes.zv'));

  // A text another program holds on the clipboard (another X client owns
  // it) is pasted over the file's text.
  const outside = '// Copied from another program\nparameters {\n    double lots = 0.2;\n}\n';
  // xclip stays behind as the clipboard's owner until another takes it.
  execFileSync('xclip', ['-selection', 'clipboard', '-in'], { input: outside, stdio: ['pipe', 'ignore', 'inherit'] });
  await click(await visible('.editor [data-testid="source-editor"] .monaco-editor .view-lines'));
  await chord('a');
  await chord('v');
  await until('the other program\'s text pasted', async () => (await editorLines()).join('\n').trim() === outside.trim());
  await shot('pasted-from-outside');
});
