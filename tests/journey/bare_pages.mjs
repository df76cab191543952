import { createServer } from 'node:http';
import { Capabilities, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { env, until } from './lib.mjs';

// A session of the run's driver (ZZ_DRIVER) on the bare window program
// `binary`, its view showing `html` served from here over loopback HTTP:
// { bare (the session), close() (the session and the server ended) }.
export async function openBare(binary, html) {
  const server = createServer((req, res) => {
    if (new URL(req.url, 'http://x').pathname !== '/page.html') return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' }).end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary, args: ['--automation'] });
  const bare = WebDriver.createSession(new Executor(new HttpClient(env('ZZ_DRIVER'))), caps);
  const close = async () => {
    await bare.quit().catch(() => {});
    server.close();
  };
  try {
    await bare.getSession();
    await until('the bare window', async () => (await bare.getTitle()) === 'Bare', 60000);
    await bare.get(`http://127.0.0.1:${server.address().port}/page.html`);
  } catch (e) {
    await close();
    throw e;
  }
  return { bare, close };
}

// A bare page for the window's market watch to be measured beside (the
// window measure, measure.mjs, and the day's tool, tools/day): a list of the
// symbols and their bid and ask at `box` (the market watch's place on the
// program's screen), quoted in the page itself. Loaded, window.quotes(rate)
// starts the quotes and window.quoted() tells when every row has had one.
// `symbols` is [[name, digits], ...].
export const watchPage = (box, symbols) => `<!doctype html><html><head><meta charset="utf-8"><title>Bare watch</title>
<style>html,body{margin:0;background:#1e1e1e;color:#ccc;font:12px sans-serif}
#watch{position:absolute;left:${box.x}px;top:${box.y}px;width:${box.width}px;height:${box.height}px;overflow:auto;contain:strict}
.row{height:22px;display:flex;contain:strict;width:100%}.row span{flex:1;padding:0 6px;overflow:hidden;white-space:nowrap}</style>
</head><body><div id="watch"></div><script>
// A list of the symbols and their bid and ask: quotes come in batches each
// 16 ms, and each frame writes the rows in view that were quoted since.
const symbols = ${JSON.stringify(symbols)};
const watch = document.getElementById('watch');
const rows = symbols.map(([name, digits], i) => {
  const row = watch.appendChild(document.createElement('div'));
  row.className = 'row';
  const [symbol, bid, ask] = [0, 1, 2].map(() => row.appendChild(document.createElement('span')).appendChild(document.createTextNode('')));
  symbol.data = name;
  return { i, digits, bid, ask, price: 1 + i / 1000 };
});
const changed = new Set();
const draw = () => {
  const top = Math.floor(watch.scrollTop / 22), end = top + Math.ceil(watch.clientHeight / 22);
  for (const r of changed) {
    if (r.i < top || r.i > end) continue;
    r.bid.data = r.price.toFixed(r.digits);
    r.ask.data = (r.price + 0.0002).toFixed(r.digits);
    changed.delete(r);
  }
  requestAnimationFrame(draw);
};
requestAnimationFrame(draw);
let timer = 0, next = 0;
// Batches taken in so far.
window.batches = 0;
window.quotes = (rate) => {
  clearInterval(timer);
  let last = performance.now(), due = 0;
  timer = setInterval(() => {
    const now = performance.now();
    due += (rate * (now - last)) / 1000;
    last = now;
    if (due >= 1) window.batches++;
    for (; due >= 1; due--) {
      const r = rows[next];
      next = (next + 1) % rows.length;
      r.price += (Math.random() - 0.5) * 0.0002;
      changed.add(r);
    }
  }, 16);
};
// Every row has had a quote (those out of view keep theirs until shown).
window.quoted = () => next > 0 && rows.every((r) => changed.has(r) || r.bid.data !== '');
</script></body></html>`;
