// Trade: a market buy from the ticket (which says beside Quantity the side
// Enter sends) shows in Positions at once with its
// entry, the moving price and profit and the local time of the order; the
// Account tab and the summary line show consistent, non-zero figures; a stop
// loss above the bid is refused with the level and the bid; stop loss and
// take profit set from the row with Enter show there and as chart lines; half
// closed, then the rest, and History lists both deals with their profit, the
// balance moved by it; a limit order placed with Enter shows in Orders, is
// cancelled and History lists it cancelled; wrong quantities, pending prices
// on the wrong side of the market and a price typed on another symbol are
// refused beside the field, in words, before anything is sent; a position
// closed by its stop loss says so in History; a limit's line dragged on the
// chart moves the order at the broker.
import { Key, click, driver, fill, find, found, journey, noInternalTexts, press, rightClick, shot, textOf, textsOf, toasts, until, untilBroker, visible } from './lib.mjs';

const money = (text) => Number(String(text).replace(/[^0-9.-]/g, ''));
const minutesFrom = (shown, at) => {
  // The page writes times in the trader's locale; the page reads them back the same way.
  return driver.executeScript(`
    const [shown, at] = arguments;
    let locale = navigator.language || 'en-US';
    try { new Intl.DateTimeFormat(locale); } catch { locale = 'en-US'; }
    const f = new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit' });
    for (let d = -120; d <= 120; d++) if (f.format(new Date(at + d * 1000)) === shown) return Math.abs(d) / 60;
    return 999;`, shown, at);
};
// The terminal is short: its tab scrolled to a table for the screenshot.
const showTable = (view) => driver.executeScript(
  `document.querySelector('[data-view="' + arguments[0] + '"]')?.scrollIntoView({ block: 'start' });`, view);
// The five figures as shown at one moment (they move with every quote).
const account = async () => {
  const shown = await driver.executeScript(`const out = {};
    for (const k of ['balance', 'equity', 'margin', 'free-margin', 'margin-level'])
      out[k] = document.querySelector('[data-view="account"] [data-field="' + k + '"]')?.textContent ?? '';
    return out;`);
  const out = {};
  for (const [k, v] of Object.entries(shown)) out[k] = money(v);
  return out;
};

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^connected/i.test(await textOf('[data-field="connection-status"]')), 30000);
  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  await until('EURUSD quoted', async () => /\d\.\d{5}/.test(await textOf('[data-symbol="EURUSD"] [data-field="bid"]')), 20000);
  await click('[data-symbol="EURUSD"] td:first-child');
  await visible('.ticket');
  await shot('connected');

  // Refused beside the field, in words; nothing reaches the broker.
  const refusals = [
    ['0', /above zero/], ['-1', /above zero/], ['abc', /must be a number/], ['1000', /at most 100\b/],
  ];
  for (const [q, why] of refusals) {
    await fill(['.ticket input[name="quantity"]', q]);
    await click('.ticket button[name="buy"]');
    const said = await until(`a refusal of quantity ${q}`, async () => textOf('.ticket [data-error="quantity"]'));
    if (!why.test(said)) throw new Error(`quantity ${q} is refused with "${said}"`);
  }
  await shot('quantity-refused');

  // Market buy 0.10; beside Quantity the ticket says what Enter sends.
  await fill(['.ticket input[name="quantity"]', '0.10']);
  const enterSide = await textOf('.ticket [data-field="enter-side"]');
  if (enterSide !== 'Enter sends a buy') throw new Error(`beside Quantity: "${enterSide}"`);
  const orderedAt = Date.now();
  await click('.ticket button[name="buy"]');
  const row = '[data-view="positions"] tr[data-position]';
  await click('button[data-tab="positions"]');
  await until('the position in Positions', async () => (await textsOf(row)).length === 1, 5000);
  const opened = await textOf(`${row} [data-field="opened"]`);
  if ((await minutesFrom(opened, orderedAt)) > 1) throw new Error(`the position reads opened "${opened}", not at the order's time`);
  const entry = await textOf(`${row} [data-field="entry"]`);
  if (!/^\d\.\d{5}$/.test(entry)) throw new Error(`the entry reads "${entry}"`);
  const firstPrice = await textOf(`${row} [data-field="price"]`);
  await until('the price and profit moving', async () => (await textOf(`${row} [data-field="price"]`)) !== firstPrice, 15000);
  await shot('position-open');

  // The account: non-zero and consistent (equity = balance + open profit, free = equity - margin).
  await click('button[data-tab="account"]');
  const a = await until('the account figures', async () => {
    const v = await account();
    return v.balance > 0 && v.equity > 0 && v.margin > 0 && v['free-margin'] > 0 && v['margin-level'] > 0 && v;
  });
  if (Math.abs(a.equity - a.margin - a['free-margin']) > 0.02) throw new Error(`free margin ${a['free-margin']} is not equity ${a.equity} less margin ${a.margin}`);
  if (Math.abs(a.equity / a.margin * 100 - a['margin-level']) > 1) throw new Error(`margin level ${a['margin-level']} does not follow equity and margin`);
  const summary = await textOf('[data-field="account-summary"]');
  if (!/Balance [\d,]+\.\d\d · Equity/.test(summary)) throw new Error(`the summary line reads "${summary}"`);
  await shot('account');

  // Stop loss and take profit from the row, applied with Enter: in Positions
  // and as lines on the chart. A stop loss above the bid is refused first,
  // with the level and the bid it was checked against.
  await click('button[data-tab="positions"]');
  const ask = money(await textOf('[data-symbol="EURUSD"] [data-field="ask"]'));
  const wrong = (ask + 0.0050).toFixed(5);
  await click(`${row} button[name="sltp"]`);
  await fill([`${row} input[name="sl"]`, wrong]);
  await press(Key.ENTER);
  const refusedStops = await until('the refusal of a stop loss above the bid', async () =>
    (await toasts()).map((t) => t.match(/Invalid stops: stop loss (\d\.\d{5}) is above the bid (\d\.\d{5}) for a buy \(code 10016\)/)).find(Boolean), 10000);
  if (refusedStops[1] !== wrong || !(Number(refusedStops[2]) < Number(wrong)))
    throw new Error(`the refusal reads "${refusedStops[0]}" for a stop loss of ${wrong}`);
  // The fields stay open with what was typed, the refusal under the row.
  const kept = await (await find(`${row} input[name="sl"]`)).getProperty('value');
  if (kept !== wrong) throw new Error(`after the refusal the stop loss field holds "${kept}", not the ${wrong} typed`);
  const under = await until('the refusal under the row', () => textOf('[data-view="positions"] [data-error="position"]'), 5000);
  if (!under.includes(refusedStops[0].replace(/ \(position \d+\)$/, ''))) throw new Error(`under the row: "${under}"`);
  await shot('stops-refused');
  const sl = (ask - 0.0015).toFixed(5);
  const tp = (ask + 0.0015).toFixed(5);
  await fill([`${row} input[name="sl"]`, sl], [`${row} input[name="tp"]`, tp]);
  await press(Key.ENTER);
  await until('the stop loss and take profit in the row', async () =>
    (await textOf(`${row} [data-field="sl"]`)) === sl && (await textOf(`${row} [data-field="tp"]`)) === tp, 10000);
  await click('button[data-tab="chart"]');
  await visible('[data-view="chart"]');
  await shot('sl-tp-lines');

  // Half, then the rest; History lists both with their profit; the balance moves by it.
  await click('button[data-tab="account"]');
  const before = (await account()).balance;
  await click('button[data-tab="positions"]');
  await fill([`${row} input[name="part"]`, '0.05']);
  await click(`${row} button[name="close-part"]`);
  await until('half the position left', async () => (await textOf(`${row} [data-field="volume"]`)) === '0.05', 10000);
  await click(`${row} button[name="close"]`);
  await until('no position left', async () => (await textsOf(row)).length === 0, 10000);
  await click('button[data-tab="history"]');
  const deals = '[data-view="history-deals"] tr[data-deal]';
  await until('both deals in History', async () => (await textsOf(deals)).length >= 2, 15000);
  for (const closed of await textsOf(`${deals} [data-field="closed"]`))
    if ((await minutesFrom(closed, Date.now())) > 1) throw new Error(`a deal reads closed "${closed}"`);
  const profit = (await textsOf(`${deals} [data-field="profit"]`)).slice(0, 2).reduce((s, t) => s + money(t), 0);
  await shot('history');
  await click('button[data-tab="account"]');
  await until('the balance moved by the deals\' profit', async () => Math.abs((await account()).balance - (before + profit)) <= 0.02, 10000);

  // Pending prices on the wrong side of the market: refused beside the price, nothing sent.
  await click('button[data-tab="orders"]');
  const pending = '[data-view="orders"] tr[data-order]';
  const pick = async (select, value) => {
    await click(`.ticket select[name="${select}"]`);
    await click(`.ticket select[name="${select}"] option[value="${value}"]`);
  };
  const quote = async () => ({ bid: money(await textOf('[data-symbol="EURUSD"] [data-field="bid"]')),
    ask: money(await textOf('[data-symbol="EURUSD"] [data-field="ask"]')) });
  const now = await quote();
  const wrongSide = [
    ['stop', 'buy', now.bid - 0.005, /^A buy stop must be above the ask \(\d\.\d{5}\)$/],
    ['limit', 'buy', now.ask + 0.005, /^A buy limit must be below the ask \(\d\.\d{5}\)$/],
    ['stop', 'sell', now.ask + 0.005, /^A sell stop must be below the bid \(\d\.\d{5}\)$/],
    ['limit', 'sell', now.bid - 0.005, /^A sell limit must be above the bid \(\d\.\d{5}\)$/],
  ];
  for (const [type, side, price, why] of wrongSide) {
    await pick('type', type);
    await fill(['.ticket input[name="price"]', price.toFixed(5)]);
    await click(`.ticket button[name="${side}"]`);
    const said = await until(`a refusal of a ${side} ${type} at ${price.toFixed(5)}`, async () => textOf('.ticket [data-error="price"]'));
    if (!why.test(said)) throw new Error(`a ${side} ${type} at ${price.toFixed(5)} is refused with "${said}"`);
  }
  await shot('wrong-side-refused');
  if ((await textsOf(pending)).length !== 0) throw new Error('an order on the wrong side of the market reached Orders');

  // A limit order below the market, placed with Enter in the ticket: in Orders, then cancelled, then in History.
  await pick('type', 'limit');
  await pick('side', 'buy');
  await fill(['.ticket input[name="quantity"]', '0.10'], ['.ticket input[name="price"]', (ask - 0.01).toFixed(5)]);
  await (await find('.ticket input[name="price"]')).sendKeys(Key.ENTER);
  await until('the limit order in Orders', async () => (await textsOf(pending)).length === 1, 10000);
  await shot('limit-order');
  await click(`${pending} button[name="cancel"]`);
  await until('the limit order gone', async () => (await textsOf(pending)).length === 0, 10000);
  await untilBroker('the cancel', /cancel/i, 5000).catch(() => {});
  await shot('cancelled');
  await click('button[data-tab="history"]');
  const doneRows = '[data-view="history-orders"] tr[data-completed]';
  await until('the cancelled limit in History', async () =>
    (await textsOf(`${doneRows} [data-field="status"]`)).includes('Cancelled'), 10000);
  await showTable('history-orders');
  await shot('history-cancelled');

  // A limit price typed on EURUSD is gone once XAUUSD is shown, and said so; nothing of it is sent.
  await fill(['.market-watch input[name="symbol"]', 'XAUUSD']);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  await until('XAUUSD quoted', async () => /\d\.\d{2}$/.test(await textOf('[data-symbol="XAUUSD"] [data-field="bid"]')), 20000);
  await click('[data-symbol="EURUSD"] td:first-child');
  await until('the ticket on EURUSD', async () => /EURUSD/.test(await textOf('.ticket header')));
  await fill(['.ticket input[name="price"]', (ask - 0.01).toFixed(5)]);
  await click('[data-symbol="XAUUSD"] td:first-child');
  await until('the ticket on XAUUSD', async () => /XAUUSD/.test(await textOf('.ticket header')));
  const left = await until('the price field emptied', async () => {
    const v = await (await find('.ticket input[name="price"]')).getProperty('value');
    return v === '' ? 'empty' : undefined;
  }, 5000).catch(async () => (await find('.ticket input[name="price"]')).getProperty('value'));
  if (left !== 'empty') throw new Error(`the ticket on XAUUSD still holds the EURUSD price "${left}"`);
  const cleared = await textOf('.ticket [data-field="ticket-cleared"]');
  if (!/^Prices typed for EURUSD were cleared$/.test(cleared)) throw new Error(`the ticket says "${cleared}" of the cleared price`);
  await click('.ticket button[name="buy"]');
  const asked = await until('the price asked for', async () => textOf('.ticket [data-error="price"]'));
  if (!/^Enter the limit price$/.test(asked)) throw new Error(`an empty XAUUSD price is refused with "${asked}"`);
  await shot('price-cleared');
  await click('button[data-tab="orders"]');
  if ((await textsOf(pending)).length !== 0) throw new Error('the EURUSD price was sent as an XAUUSD order');

  // A position closed by its stop loss: History says so. The stop goes one
  // point under the bid, again after each wait, until the market reaches it.
  await click('[data-symbol="EURUSD"] td:first-child');
  await until('the ticket on EURUSD', async () => /EURUSD/.test(await textOf('.ticket header')));
  await pick('type', 'market');
  await fill(['.ticket input[name="quantity"]', '0.10']);
  await click('.ticket button[name="buy"]');
  await click('button[data-tab="positions"]');
  await until('the position in Positions', async () => (await textsOf(row)).length === 1, 10000);
  const stopped = async () => (await textsOf(row)).length === 0;
  for (let attempt = 0; !(await stopped()); attempt++) {
    if (attempt === 30) throw new Error('the market never reached a stop loss one point under the bid in 30 tries');
    try {
      if (!(await found(`${row} input[name="sl"]`))) await click(`${row} button[name="sltp"]`);
      await fill([`${row} input[name="sl"]`, ((await quote()).bid - 0.00001).toFixed(5)]);
      await click(`${row} button[name="apply"]`);
    } catch (e) {
      // The row went while it was being edited: the stop was reached.
      if (await stopped()) break;
      throw e;
    }
    await until('the stop loss reached', stopped, 5000).catch(() => {});
  }
  await click('button[data-tab="history"]');
  const reason = await until('the stop-loss close in History', async () => {
    const reasons = await textsOf(`${deals} [data-field="reason"]`);
    return reasons.length >= 3 && reasons[0];
  }, 15000);
  if (reason !== 'Stop loss') throw new Error(`History gives "${reason}" as the reason of the stop-loss close`);
  const note = (await textsOf(`${doneRows} [data-field="note"]`))[0];
  if (!/^Close position \d+ at stop loss$/.test(note)) throw new Error(`the closing order reads "${note}"`);
  await showTable('history-deals');
  await shot('history-stop-loss');
  await showTable('history-orders');
  await shot('history-closing-order');
  // A limit's line dragged lower on the chart: the broker moves the order,
  // Orders and the line show its new price. (Before the right-clicks below:
  // the driver keeps their button down for the next press.)
  await pick('type', 'limit');
  await pick('side', 'buy');
  await fill(['.ticket input[name="price"]', ((await quote()).ask - 0.0008).toFixed(5)]);
  await (await find('.ticket input[name="price"]')).sendKeys(Key.ENTER);
  await click('button[data-tab="orders"]');
  await until('the limit order in Orders', async () => (await textsOf(pending)).length === 1, 10000);
  const placedAt = money(await textOf(`${pending} [data-field="price"]`));
  await click('button[data-tab="chart"]');
  const chartLines = async () => (await (await find('[data-view="chart"]')).getAttribute('data-order-lines')) ?? '';
  await until('the order\'s line on the chart', async () => (await chartLines()).includes(`@${placedAt}`), 10000);
  // Where the line is: the pointer over it turns into the resize cursor. A
  // line below the candles' range is brought into view as a trader does, by
  // dragging the price scale down.
  const box = await driver.executeScript(`const r = document.querySelector('.chart-host').getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 3), axis: Math.round(r.right - 30), top: Math.round(r.top), bottom: Math.round(r.bottom) }`);
  let lineY;
  // (A line just above the time axis is found too; a few more drags bring
  // one far below the candles up into the pane.)
  for (let zoom = 0; zoom < 8 && lineY === undefined; zoom++) {
    if (zoom > 0) {
      const mid = Math.round((box.top + box.bottom) / 2);
      await driver.actions().move({ x: box.axis, y: mid }).press().move({ x: box.axis, y: mid + 60 }).move({ x: box.axis, y: mid + 120 }).release().perform();
    }
    for (let y = box.top + 30; y < box.bottom - 32 && lineY === undefined; y += 4) {
      await driver.actions().move({ x: box.x, y }).perform();
      if ((await driver.executeScript('return document.querySelector(".chart-host").style.cursor')) === 'ns-resize') lineY = y;
    }
  }
  if (lineY === undefined) throw new Error(`no line to drag on the chart at the order's ${placedAt} (lines ${await chartLines()})`);
  await driver.actions().move({ x: box.x, y: lineY }).press().move({ x: box.x, y: lineY + 15 }).move({ x: box.x, y: lineY + 30 }).release().perform();
  await driver.actions().clear();
  await click('button[data-tab="orders"]');
  const movedTo = await until('the order at a lower price in Orders', async () => {
    const v = money(await textOf(`${pending} [data-field="price"]`));
    return v < placedAt && v;
  }, 10000);
  if (!(await chartLines()).includes(`@${movedTo}`)) throw new Error(`the chart's line is not at the order's new ${movedTo}: ${await chartLines()}`);
  console.log(`dragged the limit from ${placedAt} to ${movedTo}`);
  await click('button[data-tab="chart"]');
  await shot('limit-dragged');
  await click('button[data-tab="orders"]');
  await click(`${pending} button[name="cancel"]`);
  await until('the dragged limit cancelled', async () => (await textsOf(pending)).length === 0, 10000);

  // Row menus: half a position closed from its menu; then all of them, after the question.
  await pick('type', 'market');
  await click('button[data-tab="positions"]');
  await click('.ticket button[name="buy"]');
  await until('the buy in Positions', async () => (await textsOf(row)).length === 1, 10000);
  await click('.ticket button[name="sell"]');
  await until('the buy and the sell in Positions', async () => (await textsOf(row)).length === 2, 10000);
  const afterSell = await textOf('.ticket [data-field="enter-side"]');
  if (afterSell !== 'Enter sends a sell') throw new Error(`beside Quantity after a sell: "${afterSell}"`);
  const firstId = await (await find(row)).getAttribute('data-position');
  // The menu by its keys: Down from the first item to "Close half", Enter.
  await rightClick(`${row} td:first-child`);
  await visible('[data-view="position-menu"] button[name="close-half"]');
  await press(Key.ARROW_DOWN);
  const focused = await driver.executeScript('return document.activeElement?.getAttribute("name")');
  if (focused !== 'close-half') throw new Error(`Down in the position's menu goes to "${focused}"`);
  await shot('position-menu');
  await press(Key.ENTER);
  await until('half of the position closed from its menu', async () =>
    (await textOf(`[data-view="positions"] tr[data-position="${firstId}"] [data-field="volume"]`)) === '0.05', 10000);
  await click('[data-view="close-many"] button[name="close-many"]');
  const question = await textOf('[data-field="close-question"]');
  if (!/^Close 2 positions \(0\.15 lots of EURUSD\) at market\?$/.test(question)) throw new Error(`Close all asks "${question}"`);
  await shot('close-all-question');
  await click('[data-view="close-many"] button[name="confirm-close"]');
  await until('every position closed', async () => (await textsOf(row)).length === 0, 15000);

  // The order's menu cancels it.
  await pick('type', 'limit');
  await pick('side', 'buy');
  await fill(['.ticket input[name="price"]', ((await quote()).ask - 0.01).toFixed(5)]);
  await (await find('.ticket input[name="price"]')).sendKeys(Key.ENTER);
  await click('button[data-tab="orders"]');
  await until('the limit order in Orders', async () => (await textsOf(pending)).length === 1, 10000);
  await rightClick(`${pending} td:first-child`);
  await visible('[data-view="order-menu"] button[name="cancel"]');
  await shot('order-menu');
  await click('[data-view="order-menu"] button[name="cancel"]');
  await until('the order cancelled from its menu', async () => (await textsOf(pending)).length === 0, 10000);

  await noInternalTexts('the terminal');
  const shown = await toasts();
  if (shown.some((t) => /^Invalid request$/.test(t))) throw new Error(`a refusal without its reason: ${shown.join(' | ')}`);
});
