// Connect and watch prices: the status bar says connected with the account;
// the market watch lists the broker's symbols with bid, ask, spread and the
// day's change at each symbol's digits, moving; a symbol is removed and added
// again, one the broker does not have is refused in words; another is found
// by searching the broker's catalogue as it is typed and added from the
// list; the row's own menu and the column sort work; rows are moved with the
// menu, the keyboard and a drag, and the order is there again after a
// restart; a symbol's contract details read the broker's contract, with no
// hint of a row over them; every column, the remove control and the contract
// details fit at 1024 × 640 and at full screen.
import { execFileSync } from 'node:child_process';
import {
  Key, all, click, driver, fill, find, journey, notFitting, noInternalTexts, press, resize, rightClick, screenSize, shot,
  textOf, textsOf, until, untilProgramGone, viewableWindows, visible,
} from './lib.mjs';

// The digits the demo broker quotes each symbol with.
const digits = { EURUSD: 5, USDJPY: 3, XAUUSD: 2 };
const priceAt = (d) => new RegExp(`^\\d+\\.\\d{${d}}$`);
const cell = (symbol, field) => textOf(`.market-watch tr[data-symbol="${symbol}"] [data-field="${field}"]`);
const listed = async () => Promise.all((await all('.market-watch tbody tr[data-symbol]')).map((r) => r.getAttribute('data-symbol')));

async function addSymbol(typed) {
  await fill(['.market-watch input[name="symbol"]', typed]);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
}

// Every heading, every cell of every row in view and each remove control lies
// wholly inside the window, unclipped, with no sideways scroll.
async function allFit(where) {
  const wrong = await notFitting('.market-watch thead th, .market-watch tbody tr[data-symbol] td, .market-watch tbody tr[data-symbol] button[name="remove"]');
  if (wrong.length) throw new Error(`at ${where} in the market watch: ${wrong.slice(0, 5).join('; ')}`);
  if ((await all('.market-watch tbody tr[data-symbol] button[name="remove"]')).length < 3) throw new Error(`at ${where} the remove controls are gone`);
}

// The rows' order as the first run leaves it.
let keptOrder = [];

await journey(async () => {
  await click('form.connection button[name="connect"]');
  const status = await until('the status bar to say connected with the account', async () => {
    const t = await textOf('[data-field="connection-status"]');
    return /^Connected · account 1001\b/.test(t) && t;
  }, 30000);
  console.log(`status: ${status}`);
  await shot('connected');

  // The broker's symbols listed; the three of several kinds among them (added when the list lacks one).
  await until('the broker\'s symbols in the market watch', async () => (await listed()).length >= 3, 30000);
  for (const symbol of Object.keys(digits))
    if (!(await listed()).includes(symbol)) {
      await addSymbol(symbol);
      await until(`${symbol} added`, async () => (await listed()).includes(symbol));
    }
  for (const [symbol, d] of Object.entries(digits)) {
    await until(`${symbol} quoted at ${d} digits`, async () => {
      const [bid, ask, spread, change] = await Promise.all(['bid', 'ask', 'spread', 'change'].map((f) => cell(symbol, f)));
      // The spread in points of the last digit: ask − bid at the symbol's digits.
      return priceAt(d).test(bid) && priceAt(d).test(ask) && Number(ask) > Number(bid)
        && spread === String(Math.round((Number(ask) - Number(bid)) * 10 ** d)) && /^[+−]?\d+\.\d{2}%$/.test(change);
    }, 20000);
  }
  const first = await cell('EURUSD', 'bid');
  await until('EURUSD\'s bid to move', async () => {
    const now = await cell('EURUSD', 'bid');
    return now !== first && priceAt(5).test(now);
  }, 20000);
  console.log(`EURUSD ${first} → ${await cell('EURUSD', 'bid')}, USDJPY ${await cell('USDJPY', 'bid')}, XAUUSD ${await cell('XAUUSD', 'bid')}`);
  await shot('prices');

  // Remove one, add it back (typed in lower case, with Enter): quoted again.
  const gone = (await listed()).find((s) => !(s in digits));
  if (!gone) throw new Error('the market watch lists only the three checked symbols');
  await click(`.market-watch tr[data-symbol="${gone}"] button[name="remove"]`);
  await until(`${gone} removed`, async () => !(await listed()).includes(gone));
  await shot('removed');
  await addSymbol(gone.toLowerCase());
  await until(`${gone} back in the list and quoted`, async () => /^\d+\.\d+$/.test(await cell(gone, 'bid')), 20000);
  await shot('added');

  // A symbol the broker does not have: refused beside the field, in words, and not listed.
  await addSymbol('EURXYZ');
  const refusal = await until('the refusal of EURXYZ', () => textOf('[data-field="add-error"]'));
  if (!/EURXYZ is not offered by this broker/.test(refusal)) throw new Error(`the refusal reads "${refusal}"`);
  if ((await listed()).includes('EURXYZ')) throw new Error('EURXYZ was added to the market watch');
  await shot('refused');
  await noInternalTexts('the market watch');

  // Search as it is typed: part of a removed symbol's name lists it from the catalogue; a click adds it.
  const sought = (await listed()).find((s) => !(s in digits) && s !== gone);
  if (!sought) throw new Error('no fourth symbol to search for');
  await click(`.market-watch tr[data-symbol="${sought}"] button[name="remove"]`);
  await until(`${sought} removed`, async () => !(await listed()).includes(sought));
  const part = sought.slice(1, 4).toLowerCase();
  await fill(['.market-watch input[name="symbol"]', part]);
  const offered = await until(`the catalogue's matches of "${part}"`, async () => {
    const t = await Promise.all((await all('[data-view="symbol-search"] li[data-symbol]')).map((li) => li.getAttribute('data-symbol')));
    return t.length && t;
  });
  if (!offered.includes(sought) || offered.some((s) => !s.toLowerCase().includes(part) && s !== sought))
    throw new Error(`typing "${part}" offers ${offered.join(', ')}`);
  if (offered.some((s) => s !== sought && (Object.keys(digits).includes(s) || s === gone)))
    throw new Error(`the search offers symbols already watched: ${offered.join(', ')}`);
  await shot('search');
  await click(`[data-view="symbol-search"] li[data-symbol="${sought}"]`);
  await until(`${sought} added from the search and quoted`, async () => /^\d+\.\d+$/.test(await cell(sought, 'bid')), 20000);
  if ((await all('[data-view="symbol-search"] li')).length) throw new Error('the search list stays open after adding');
  await shot('search-added');

  // The row's own menu: chart, trade, remove; Escape closes it; "Open chart" opens that symbol's chart.
  await rightClick('.market-watch tr[data-symbol="USDJPY"] [data-field="symbol"]');
  const items = await until('the row\'s menu', async () => {
    const t = await textsOf('[data-view="row-menu"] button');
    return t.length && t;
  });
  if (items.join('|') !== 'Open chart|Trade|Contract details|Move up|Move down|Remove from the list') throw new Error(`the row's menu offers ${items.join(', ')}`);
  await shot('row-menu');
  await press(Key.ESCAPE);
  await until('the menu closed by Escape', async () => (await all('[data-view="row-menu"]')).length === 0);
  await rightClick('.market-watch tr[data-symbol="USDJPY"] [data-field="symbol"]');
  await click('[data-view="row-menu"] button[name="chart"]');
  await until('the chart tab open on USDJPY', async () =>
    (await textOf('button[data-tab="chart"].active')) === 'Chart'
    && (await find('tr[data-symbol="USDJPY"]').then((r) => r.getAttribute('class'))).includes('selected'));
  await shot('menu-chart');

  // Sorting by the bid: the rows in the order of their bids, then the other way.
  const bids = async () => Promise.all((await textsOf('.market-watch tbody tr[data-symbol] [data-field="bid"]')).map(Number));
  await click('.market-watch th[data-column="bid"]');
  await until('the rows sorted by bid, lowest first', async () => {
    const b = await bids();
    return b.length >= 3 && b.every((v, i) => i === 0 || v >= b[i - 1]);
  }, 5000);
  await shot('sorted-bid');
  await click('.market-watch th[data-column="bid"]');
  await until('the rows sorted by bid, highest first', async () => {
    const b = await bids();
    return b.every((v, i) => i === 0 || v <= b[i - 1]);
  }, 5000);
  await shot('sorted-bid-down');
  await click('.market-watch th[data-column="bid"]');
  await until('the list\'s own order again', async () => (await all('.market-watch th[data-sort]')).length === 0, 5000);

  // Moving rows: the menu moves one down, Alt+Up moves it back, a drag puts the last first.
  const order = await listed();
  const [one, two] = order;
  await rightClick(`.market-watch tr[data-symbol="${one}"] [data-field="symbol"]`);
  await click('[data-view="row-menu"] button[name="down"]');
  await until(`${one} moved below ${two}`, async () => (await listed()).slice(0, 2).join() === [two, one].join());
  await shot('moved-down');
  await click(`.market-watch tr[data-symbol="${one}"] [data-field="spread"]`);
  await press(Key.ALT, Key.ARROW_UP);
  await until(`${one} moved back up by Alt+Up`, async () => (await listed()).join() === order.join());
  const lastOne = order[order.length - 1];
  const from = await find(`.market-watch tr[data-symbol="${lastOne}"] [data-field="symbol"]`);
  const to = await find(`.market-watch tr[data-symbol="${one}"] [data-field="symbol"]`);
  await driver.actions({ async: true }).move({ origin: from }).press().move({ origin: from, y: -8 }).move({ origin: to, y: -4 }).release().perform();
  const dragged = [lastOne, ...order.slice(0, -1)];
  await until(`${lastOne} dragged to the top`, async () => (await listed()).join() === dragged.join(), 5000);
  await shot('dragged');

  // A row's hint, where the pointer rests on it, is the page's own.
  const goldCell = '.market-watch tr[data-symbol="XAUUSD"] [data-field="symbol"]';
  await driver.actions().move({ origin: await find(goldCell) }).perform();
  const hint = await until('the hint of XAUUSD\'s row', () => textOf('[role="tooltip"]'));
  if (hint !== 'XAUUSD: drag to move, or Alt+Up / Alt+Down') throw new Error(`XAUUSD's row hints "${hint}"`);
  // The X server's own pointer rests where the contract details will stand:
  // a tooltip of the window's own would show there the text of the row last
  // hovered, over the dialog.
  const win = await driver.manage().window().getRect();
  execFileSync('xdotool', ['mousemove', Math.round(win.x + win.width / 2), Math.round(win.y + win.height / 2)].map(String));
  const windows = viewableWindows().length;

  // The contract details of gold: the broker's contract at its digits.
  await rightClick(goldCell);
  await click('[data-view="row-menu"] button[name="contract"]');
  await visible('[data-dialog="symbol-spec"]');
  // No hint over them: the page's own has gone, and nothing in the market
  // watch or the dialog leaves a text for the window's tooltips.
  if ((await all('[role="tooltip"]')).length) throw new Error(`a hint stays over the contract details: ${await textOf('[role="tooltip"]')}`);
  const titled = await Promise.all((await all('.market-watch [title], [data-dialog="symbol-spec"] [title]')).map((e) => e.getAttribute('title')));
  if (titled.length) throw new Error(`the window would show these over the contract details: ${titled.join('; ')}`);
  const spec = async (label) => textOf(`[data-dialog="symbol-spec"] td[data-spec="${label}"]`);
  const [size, tick, tickValue, vmin, vstep] = await Promise.all(['Contract size', 'Tick size', 'Tick value', 'Minimum', 'Step'].map(spec));
  const contract = Number(size.replace(/,/g, ''));
  if (!(contract > 0) || tick !== '0.01' || Math.abs(Number(tickValue) - 0.01 * contract) > 1e-9
    || !/^\d+(\.\d+)? lots$/.test(vmin) || !/^\d+(\.\d+)? lots$/.test(vstep))
    throw new Error(`XAUUSD's contract details read contract ${size}, tick ${tick} worth ${tickValue}, volume from ${vmin} by ${vstep}`);
  console.log(`XAUUSD: contract ${size}, tick ${tick} = ${tickValue}, volume ${vmin} by ${vstep}`);
  await noInternalTexts('the contract details');
  await shot('contract');
  if (viewableWindows().length > windows) throw new Error('a window of its own (a tooltip) opened over the contract details');
  execFileSync('xdotool', ['mousemove', '0', '0']);
  await press(Key.ESCAPE);
  await until('the contract details closed by Escape', async () => (await all('[data-dialog="symbol-spec"]')).length === 0);

  // Fits in the smallest window and at full screen, the contract details too.
  const specFits = async (where) => {
    await rightClick('.market-watch tr[data-symbol="XAUUSD"] [data-field="symbol"]');
    await click('[data-view="row-menu"] button[name="contract"]');
    const wrong = await notFitting('[data-dialog="symbol-spec"], [data-dialog="symbol-spec"] button[name="close"]');
    if (wrong.length) throw new Error(`at ${where} the contract details: ${wrong.slice(0, 5).join('; ')}`);
    await shot(`contract-${where.replace(/ /g, '')}`);
    await click('[data-dialog="symbol-spec"] button[name="close"]');
    await until('the contract details closed', async () => (await all('[data-dialog="symbol-spec"]')).length === 0);
  };
  await resize(1024, 640);
  await allFit('1024 × 640');
  await shot('fits-1024x640');
  await specFits('1024 × 640');
  const [w, h] = await screenSize();
  await resize(w, h);
  await allFit(`${w} × ${h}`);
  await shot('fits-full-screen');
  await specFits(`${w} × ${h}`);
  keptOrder = await listed();
});

// Started again in the same home and connected: the rows in the order they were left.
if (!process.exitCode) await untilProgramGone();
if (!process.exitCode) await journey(async () => {
  await click('button[data-tab="connection"]');
  await click('form.connection button[name="connect"]');
  await until('the market watch as it was left', async () => (await listed()).join() === keptOrder.join(), 30000);
  await shot('order-after-restart');
});
