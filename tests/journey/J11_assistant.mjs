// The assistant with a key, against a local model service: the first message
// is answered in the chat, the answer growing bit by bit as it streams
// in; an order the assistant places is named in its answer and shows in
// Positions, and none of the order's action text reaches the screen; a
// quote and the close of that position asked of it are listed done.
import { Key, click, driver, fill, find, journey, noInternalTexts, shot, textOf, textsOf, until, visible } from './lib.mjs';

const reply = '.chat .chat-message.assistant';
// The texts an answer showed while it was still coming in, as the page drew them.
const watchAnswers = () => driver.executeScript(`
  window.__answerTexts = [];
  new MutationObserver(() => {
    const last = [...document.querySelectorAll('${reply}')].pop();
    if (last && last.dataset.done === 'false') window.__answerTexts.push(last.querySelector('.chat-text')?.textContent ?? '');
  }).observe(document.querySelector('.chat'), { subtree: true, childList: true, characterData: true, attributes: true });`);
const send = async (message) => {
  await fill(['.assistant input[name="ask"]', message]);
  await (await find('.assistant input[name="ask"]')).sendKeys(Key.ENTER);
};
const answered = (n) => until(`answer ${n} complete`, async () => {
  const done = await driver.executeScript(`return [...document.querySelectorAll('${reply}')].map((m) => m.dataset.done)`);
  return done.length === n && done[n - 1] === 'true';
}, 20000);

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 30000);

  await click('button[data-tab="assistant"]');
  await visible('.assistant input[name="ask"]');
  if (await driver.findElements({ css: '[data-field="assistant-no-key"]' }).then((l) => l.length)) throw new Error('with a key the assistant still asks for one');
  await shot('assistant-ready');

  // The first message, answered as it streams in.
  const question = 'How is the market today? Please give me a short overview of what you can see on my screen right now, '
    + 'the symbol I am looking at, and whether there is anything I should keep an eye on before I place my next trade.';
  await watchAnswers();
  await send(question);
  await answered(1);
  const first = await textOf(`${reply} .chat-text`);
  if (first !== `echo: ${question}`) throw new Error(`the first answer reads "${first}"`);
  const partial = (await driver.executeScript('return window.__answerTexts')).filter((t) => t && t.length < first.length);
  const growing = [...new Set(partial)].filter((t) => first.startsWith(t));
  if (growing.length < 2) throw new Error(`the answer was not shown as it came in (${growing.length} partial texts seen)`);
  const you = await textsOf('.chat .chat-message.you .chat-text');
  if (you.length !== 1 || you[0] !== question) throw new Error(`the chat shows the question as "${you.join(' | ')}"`);
  const usage = await textOf(`${reply} [data-field="usage"]`);
  if (!/^Tokens: \d+ asked, \d+ answered, \d+ in all$/.test(usage)) throw new Error(`the usage line reads "${usage}"`);
  await noInternalTexts('the first answer');
  await shot('first-answer');

  // An order placed by the assistant: named in the chat, then in Positions.
  await send('order:EURUSD BUY 0.1');
  await answered(2);
  const said = (await textsOf(`${reply} .chat-text`))[1];
  if (!/^Placing a market buy of 0\.1 EURUSD now\./.test(said) || /PlaceOrder|```|\{/.test(said))
    throw new Error(`the order answer reads "${said}"`);
  const done = (await textsOf(`${reply} [data-field="actions"] li`));
  if (done.length !== 1 || !/^Done: /.test(done[0]) || /fail|❌|error/i.test(done[0])) throw new Error(`the chat lists the order as "${done.join(' | ')}"`);
  await noInternalTexts('the order in the chat');
  await shot('order-in-chat');

  const row = '[data-view="positions"] tr[data-position]';
  await click('button[data-tab="positions"]');
  await until('the position in Positions', async () => (await textsOf(row)).length === 1, 10000);
  const symbol = await textOf(`${row} td:nth-child(2)`);
  const side = await textOf(`${row} td:nth-child(3)`);
  const volume = await textOf(`${row} [data-field="volume"]`);
  if (symbol !== 'EURUSD' || side !== 'Buy' || volume !== '0.1') throw new Error(`the position reads ${symbol} ${side} ${volume}`);
  const id = await textOf(`${row} td:nth-child(1)`);
  if (!done[0].includes(`(${id})`)) throw new Error(`the chat names "${done[0]}", the position is ${id}`);
  await noInternalTexts('Positions');
  await shot('order-in-positions');

  // The price asked of the assistant, at the symbol's digits, then the
  // position closed by it: listed done in the chat, gone from Positions.
  await click('button[data-tab="assistant"]');
  await visible('.assistant input[name="ask"]');
  await send('act:GetMarketQuote {"symbol":"EURUSD"}');
  await answered(3);
  const quote = (await textsOf(`${reply} [data-field="actions"] li`)).pop();
  if (!/^Done: EURUSD: bid \d+\.\d{5}, ask \d+\.\d{5}, spread \d+\.\d{5}$/.test(quote)) throw new Error(`the chat lists the quote as "${quote}"`);
  await send(`act:ClosePosition {"position_id":"${id}"}`);
  await answered(4);
  const closed = (await textsOf(`${reply} [data-field="actions"] li`)).pop();
  if (!new RegExp(`^Done: Closed \\(${id}\\)\\s+Position closed$`).test(closed)) throw new Error(`the chat lists the close as "${closed}"`);
  await shot('close-in-chat');
  await click('button[data-tab="positions"]');
  await until('the position gone from Positions', async () => (await textsOf(row)).length === 0, 10000);
});
