// What every journey shares: a WebDriver session on the real program (started
// by run.sh's driver in automation mode, in an isolated home, beside the local
// demo broker), a screenshot per step, waits that name what did not happen,
// and typed ways to read, type, click and size the window as a trader does.
//
// Environment (set by run.sh): ZZ_DRIVER (the driver's URL), ZZ_PROGRAM (the
// program), ZZ_BROKER and ZZ_HISTORY (the demo broker's address and history
// base URL), ZZ_BROKER_LOG (the broker's output), ZZ_OUT (the screenshots).
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { By, Capabilities, Key, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

export { By, Key };

export const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
};

/** @type {import('selenium-webdriver').WebDriver} */
export let driver;
let steps = 0;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A screenshot of the window for this step, numbered in the order taken.
// Taken from the X screen: the driver's own screenshot never returns once
// the page has been idle for a few seconds.
export async function shot(step) {
  const out = env('ZZ_OUT');
  mkdirSync(out, { recursive: true });
  const name = `${String(++steps).padStart(2, '0')}-${step}.png`;
  const r = await driver.manage().window().getRect();
  // A frame for what the page was just told to draw.
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  execFileSync('import', ['-window', 'root', '-crop', `${r.width}x${r.height}+${Math.max(0, r.x)}+${Math.max(0, r.y)}`, '+repage',
    join(out, name)]);
  console.log(`step ${step}`);
}

// The whole X screen (menus and other windows outside the page included).
export function screenShot(step) {
  const name = `${String(++steps).padStart(2, '0')}-${step}-screen.png`;
  execFileSync('import', ['-window', 'root', join(env('ZZ_OUT'), name)]);
  console.log(`step ${step} (screen)`);
}

// Waits for a condition the page must reach; a miss names what did not happen.
// How often a wait looks at the screen. Each look is a few WebDriver
// commands, and each command leaves 0.1 to 0.5 MB of garbage in the page:
// a long run that measures the page looks less often (ZZ_POLL_MS).
const pollMs = Number(process.env.ZZ_POLL_MS) > 0 ? Number(process.env.ZZ_POLL_MS) : 100;
export async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
      last = undefined;
    } catch (e) {
      // A probe that knows the step failed says so at once.
      if (e instanceof Refused) throw e;
      // The page re-renders: an element can go between finding and reading it.
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}${last ? ` (${last.message})` : ''}`);
    await sleep(pollMs);
  }
}

// Thrown by a probe when the screen shows the step failed: no point waiting on.
export class Refused extends Error {}

export const find = (css) => driver.findElement(By.css(css));
export const found = async (css) => (await driver.findElements(By.css(css)))[0];
export const all = (css) => driver.findElements(By.css(css));
export const visible = (css, ms) => until(`${css} shown`, async () => {
  const el = await found(css);
  return el && (await el.isDisplayed()) && el;
}, ms);

// The text of the first element matching css ('' when there is none).
export async function textOf(css) {
  const el = await found(css);
  return el ? (await el.getText()).trim() : '';
}
export async function textsOf(css) {
  return Promise.all((await all(css)).map(async (e) => (await e.getText()).trim()));
}
// Everything the page shows as text.
export const pageText = () => driver.findElement(By.css('body')).getText();

// Types into fields once, as a user does (select all, type over it); each
// must then read what was typed and keep it.
export async function fill(...pairs) {
  for (const [css, text] of pairs) {
    const el = await visible(css);
    try {
      // Apart: WebKit's driver types nothing that follows a chord in one call.
      await el.sendKeys(Key.chord(Key.CONTROL, 'a'));
      await el.sendKeys(text === '' ? Key.BACK_SPACE : text);
    } catch (e) {
      throw new Error(`typing into ${css} at ${JSON.stringify(await el.getRect())}: ${e.name} ${e.message}`);
    }
  }
  // A moment for the page to render what it was told, then nothing typed may be gone.
  await sleep(300);
  const shown = await Promise.all(pairs.map(async ([css]) => (await find(css)).getProperty('value')));
  if (!shown.every((v, i) => v === pairs[i][1]))
    throw new Error(`typed ${JSON.stringify(pairs.map(([, t]) => t))} but the fields read ${JSON.stringify(shown)}`);
}

// Keys to whatever has the focus (Escape, Enter, chords such as Ctrl+S),
// typed into the focused element: the driver's key actions leave a state
// behind that makes later typing lose Shift (":" comes out as ";").
// Keys after a modifier are pressed with it held (Ctrl+S); other keys and
// texts are pressed one after another.
const modifiers = new Set([Key.CONTROL, Key.SHIFT, Key.ALT, Key.META]);
export async function press(...keys) {
  const el = await driver.switchTo().activeElement();
  await el.sendKeys(keys.length > 1 && modifiers.has(keys[0]) ? Key.chord(...keys) : keys.join(''));
}

async function target(what) {
  return typeof what === 'string' ? visible(what) : what;
}
// True once the element stands where it stood a moment before and is what
// the pointer would hit at its middle: a click computed from a row still
// being laid out, or under something drawn over it, goes elsewhere. Timed,
// not by frames: an idle page may draw no frame for as long as the script
// is allowed to run.
const settledScript = `
  const [el, done] = arguments;
  const at = () => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height].join(); };
  if (!el.isConnected) return done(false);
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const first = at();
  setTimeout(() => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2, y = r.top + r.height / 2;
    const inView = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
    const hit = inView ? document.elementFromPoint(x, y) : el;
    done(el.isConnected && at() === first && !!hit && (hit === el || el.contains(hit) || hit.contains(el)));
  }, 50);`;

export async function click(what) {
  // A selector is looked up again on every try: a row re-rendered between
  // finding and clicking leaves a stale element behind.
  let el;
  await until(`${what} enabled`, async () => {
    el = await target(what);
    return el.isEnabled();
  });
  // A short wait: where it never settles (a moving chart), the click itself
  // says what took it.
  await until(`${what} in place and uncovered`, async () => {
    el = await target(what);
    return driver.executeAsyncScript(settledScript, el);
  }, 2000).catch(() => {});
  try {
    await el.click();
  } catch (e) {
    throw new Error(`clicking ${what} at ${JSON.stringify(await el.getRect().catch(() => null))}: ${e.name} ${e.message}`);
  }
}
export async function rightClick(what) {
  const el = await target(what);
  await driver.actions().contextClick(el).perform();
  await driver.actions().clear();
}

export async function choose(selectCss, what, pick, ms) {
  // Every option read in one call (a call per option takes seconds on a long
  // list when the machine is busy), and its text before the click: a list
  // may be drawn anew once picked from.
  const [option, text] = await until(what, async () => {
    const options = await driver.executeScript(`return [...document.querySelectorAll(arguments[0])].map((o) => [o, o.value, o.text]);`,
      `${selectCss} option`);
    const hit = options.find(([, value, label]) => pick(value, label));
    return hit && [hit[0], hit[2]];
  }, ms);
  await option.click();
  return text;
}

export const toasts = () => textsOf('.toast');

// The window's outer size; the page then lays itself out for it.
export async function resize(width, height) {
  await driver.manage().window().setRect({ width, height, x: 0, y: 0 });
  await until(`the page laid out at ${width} × ${height}`, async () => {
    const [w, h] = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    return Math.abs(w - width) <= 40 && Math.abs(h - height) <= 80;
  });
  await sleep(200);
}
// The size of the X screen the window is on (full screen).
export async function screenSize() {
  return driver.executeScript('return [screen.width, screen.height]');
}

// Whether each element matching css lies wholly inside the window and inside
// each scrolling box around it (nothing clipped, nothing past a scroll):
// what is wrong with each that does not, as "<its text> <what>", or [].
export async function notFitting(css) {
  return driver.executeScript(`
    const wrong = [];
    for (const el of document.querySelectorAll(arguments[0])) {
      const r = el.getBoundingClientRect();
      const name = JSON.stringify((el.innerText || el.title || el.getAttribute('name') || el.tagName).trim());
      if (r.width === 0 || r.height === 0) { wrong.push(name + ' has no size'); continue; }
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        wrong.push(name + ' lies outside the window at ' + JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round)) + ' of ' + innerWidth + '×' + innerHeight);
        continue;
      }
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const b = p.getBoundingClientRect();
        if (r.left < b.left - 0.5 || r.right > b.right + 0.5) { wrong.push(name + ' is cut off by ' + (p.className || p.tagName)); break; }
      }
      if (el.scrollWidth > el.clientWidth + 1) wrong.push(name + ' cuts its own text (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
    }
    return wrong;`, css);
}

// The X windows mapped on the screen (a browser menu is one of its own).
export function mappedWindows() {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return tree.split('\n').filter((l) => /^\s+0x[0-9a-f]+/.test(l)).map((l) => l.trim());
}
export function viewableWindows() {
  return mappedWindows().filter((l) => {
    const id = l.split(' ')[0];
    try {
      return /Map State: IsViewable/.test(execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }));
    } catch {
      return false;
    }
  });
}

// What the demo broker wrote: its output file, read whole each time.
export function brokerLog() {
  try {
    return readFileSync(env('ZZ_BROKER_LOG'), 'utf8');
  } catch {
    return '';
  }
}
export const untilBroker = (what, pattern, ms) => until(`the broker to see ${what}`, () => {
  const m = brokerLog().match(pattern);
  return m ?? undefined;
}, ms);

// Texts a trader must never see: a command name before a colon, JSON, a stack.
const internal = [
  [/\b[a-z]+(?:_[a-z0-9]+)+\s*:/, 'a command name'],
  [/[{[]\s*"[^"]*"\s*:/, 'a JSON text'],
  [/\bat [\w$.]+ \(|Error: |undefined|\[object Object\]|NaN/, 'a program error'],
];
export function internalText(text) {
  for (const [re, what] of internal) {
    const m = re.exec(text);
    if (m) return `${what} (${JSON.stringify(m[0])} in ${JSON.stringify(text.slice(Math.max(0, m.index - 40), m.index + 60))})`;
  }
  return '';
}
// Fails when anything on screen reads as an internal text.
export async function noInternalTexts(where = 'the screen') {
  const bad = internalText(await pageText());
  if (bad) throw new Error(`${where} shows ${bad}`);
}

// Runs one journey: a session on the program, the journey, a screenshot of
// the failure (and what the page said) when it fails.
export async function journey(body) {
  const name = basename(process.argv[1] ?? 'journey', '.mjs');
  const caps = new Capabilities();
  caps.set('webkitgtk:browserOptions', { binary: env('ZZ_PROGRAM'), args: ['--automation'] });
  try {
    driver = WebDriver.createSession(new Executor(new HttpClient(env('ZZ_DRIVER'))), caps);
    await driver.getSession();
  } catch (e) {
    console.error(`FAIL: no session on the program: ${e.message}`);
    process.exitCode = 1;
    return;
  }
  try {
    // The page is shown once its start-up has put the layout in place of the
    // loading screen (slow on a busy machine: the bundle is large).
    await until('the page to finish starting', async () =>
      driver.executeScript(`return !document.getElementById('loading') && !!document.querySelector('.shell')`), 90000);
    await body();
    console.log(`${name} passed`);
  } catch (e) {
    const shown = await toasts().catch(() => []);
    // Where in the journey: the first frame of a journey script.
    const at = (e.stack ?? '').split('\n').find((l) => /\/J\d+_|session\.mjs/.test(l))?.trim() ?? '';
    console.error(`FAIL: ${e.message} ${at}${shown.length ? ` (shown: ${shown.join(' | ')})` : ''}`);
    await shot('failure').catch(() => {});
    process.exitCode = 1;
  } finally {
    await driver.quit().catch(() => {});
  }
}

// Waits until no process runs the program in this run's home any more (a
// closed window's program saves what it holds before it ends), so that the
// next journey() starts it afresh in the same home. Another run's program
// (a day run, another case) may go on beside it.
export async function untilProgramGone(ms = 20000) {
  const program = realpathSync(env('ZZ_PROGRAM'));
  const home = `HOME=${env('ZZ_HOME')}`;
  const running = () => readdirSync('/proc').filter((d) => /^\d+$/.test(d)).some((d) => {
    try {
      // A program file built again while it runs reads as "<path> (deleted)".
      return readlinkSync(`/proc/${d}/exe`).replace(/ \(deleted\)$/, '') === program &&
        readFileSync(`/proc/${d}/environ`, 'latin1').split('\0').includes(home);
    } catch {
      return false;
    }
  });
  try {
    await until('the program to end after its window closed', () => !running(), ms);
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    process.exitCode = 1;
  }
}
