// The page's own process ends under a live link (as a crash in the renderer
// does): a new page takes the window's place by itself and says why, in a
// toast and in the Log; the status bar reads connected with the account, the
// open position and the strategies started from the window are listed, the
// market watch's prices move; the program's log says once why the page was started again and never
// that the dead page refused the program's calls.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { Key, screenShot, click, driver, env, fill, find, journey, noInternalTexts, shot, textOf, textsOf, toasts, until, visible } from './lib.mjs';

// The program of this run (its home) and its web process.
function programPid() {
  const program = realpathSync(env('ZZ_PROGRAM'));
  const home = `HOME=${env('ZZ_HOME')}`;
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).find((d) => {
    try {
      return readlinkSync(`/proc/${d}/exe`).replace(/ \(deleted\)$/, '') === program &&
        readFileSync(`/proc/${d}/environ`, 'latin1').split('\0').includes(home);
    } catch {
      return false;
    }
  });
}
// Its web processes: below it in the process tree (a sandbox may stand between).
function webProcesses(program) {
  const parentOf = new Map();
  const names = new Map();
  for (const d of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const [, name, rest] = /^\d+ \((.*)\) (.*)$/s.exec(readFileSync(`/proc/${d}/stat`, 'latin1')) ?? [];
      parentOf.set(d, rest.split(' ')[1]);
      names.set(d, name);
    } catch {
      // Gone meanwhile.
    }
  }
  const below = (d) => {
    for (let p = parentOf.get(d), n = 0; p && p !== '0' && n < 64; p = parentOf.get(p), n++) if (p === program) return true;
    return false;
  };
  return [...names].filter(([d, name]) => name.startsWith('WebKitWebProces') && below(d)).map(([d]) => d);
}
// The text in part of the X screen (tesseract, on a grey, enlarged copy).
function readScreen(r, scale = '300%') {
  const file = join(env('ZZ_HOME'), 'ocr.png');
  execFileSync('import', ['-window', 'root', '-crop', `${r.width}x${r.height}+${Math.max(0, r.x)}+${Math.max(0, r.y)}`, '+repage',
    '-colorspace', 'Gray', '-negate', '-resize', scale, file]);
  return execFileSync('tesseract', [file, 'stdout'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).replace(/\s+/g, ' ');
}
function screenPixels(r) {
  return execFileSync('import', ['-window', 'root', '-crop', `${r.width}x${r.height}+${Math.max(0, r.x)}+${Math.max(0, r.y)}`, '+repage', 'rgb:-'],
    { maxBuffer: 64 << 20 });
}
const programLog = () => readFileSync(`${env('ZZ_HOME')}/driver.log`, 'utf8');
const row = '[data-view="positions"] tr[data-position]';

await journey(async () => {
  await visible('[data-view="market-watch"]');
  await click('form.connection button[name="connect"]');
  await until('the connected status', async () => /^Connected · account 1001\b/.test(await textOf('[data-field="connection-status"]')), 30000);
  await fill(['.market-watch input[name="symbol"]', 'EURUSD']);
  await (await find('.market-watch input[name="symbol"]')).sendKeys(Key.ENTER);
  await until('EURUSD quoted', async () => /\d\.\d{5}/.test(await textOf('[data-symbol="EURUSD"] [data-field="bid"]')), 20000);
  await click('[data-symbol="EURUSD"] td:first-child');
  await visible('.ticket');
  await fill(['.ticket input[name="quantity"]', '0.10']);
  await click('.ticket button[name="buy"]');
  await click('button[data-tab="positions"]');
  await until('the position in Positions', async () => (await textsOf(row)).length === 1, 10000);
  const entry = await textOf(`${row} [data-field="entry"]`);
  await shot('before');

  // The list of strategies started from this window, as the page keeps it
  // (one entry written in its form: running one would need a compile), and
  // the Strategies tab open, so the new page opens there too.
  await driver.executeScript(`sessionStorage.setItem('zz.strategies.instances', JSON.stringify([{ id: 'chart_1__Zebra_1',
    name: 'Zebracross', path: 'strategies/Zebra.tbc', tbcPath: '/w/Zebra.tbc', symbol: 'EURUSD', timeframe: '1m',
    parameters: {}, state: 'running', startedAt: Date.now() }]))`);
  await click('button[data-tab="strategies"]');
  await visible('[data-view="strategies"]');
  await shot('strategies-before');
  const pid = programPid();
  if (!pid) throw new Error('the program of this run is not found');
  const pages = webProcesses(pid);
  if (pages.length !== 1) throw new Error(`the program has ${pages.length} web processes, not one`);
  const logBefore = programLog().length;
  const rect = await driver.manage().window().getRect();
  process.kill(Number(pages[0]), 'SIGKILL');

  // A new page, started by the program itself, in the same window.
  await until('a new web process', async () => {
    const now = webProcesses(pid);
    return now.length === 1 && now[0] !== pages[0];
  }, 30000);
  // The driver's session ends with the page it drove ("session deleted
  // because of page crash"): from here the window is read off the X screen.
  // The notice first, while it is shown (a toast stays 8 s): only its
  // corner is read, which is quick; then the whole window.
  const seen = { notice: '', connected: '', position: '', strategy: '' };
  await until('the notice of the restart in the window\'s bottom left corner', async () => {
    const t = readScreen({ x: rect.x, y: rect.y + rect.height - 320, width: 300, height: 320 });
    if (/started\s+again.*process\s+crashed/.test(t)) seen.notice = t;
    return seen.notice;
  }, 90000);
  // Each look reads the whole window (a few seconds on a small, busy
  // machine); a miss says what was read and leaves the screen beside it.
  let lastRead = '';
  try {
    await until('the new page, read off the screen, to show the link connected, the position and the strategy started before', async () => {
      const all = readScreen(rect, '200%');
      lastRead = all;
      if (/Connected\W+account 1001\b/.test(all)) seen.connected = all.match(/Connected\W+account 1001\b/)[0];
      // OCR may read a stray mark beside a word ("EURUSD'"): the fields are
      // taken apart by whatever is not a word.
      const p = new RegExp(`100001\\W+EURUSD\\W+Buy\\W+0\\.1\\W+${entry.replace('.', '\\.')}\\b`).exec(all);
      if (p) seen.position = p[0];
      if (/Zebracross/.test(all)) seen.strategy = 'Zebracross';
      return seen.connected && seen.position && seen.strategy;
    }, 150000);
  } catch (e) {
    screenShot('restarted-not-read');
    const missing = Object.entries(seen).filter(([, v]) => !v).map(([k]) => k).join(', ');
    throw new Error(`${e.message}; not read: ${missing} (position looked for: 100001 EURUSD Buy 0.1 ${entry}); the last read: ${lastRead.slice(0, 3000)}`);
  }
  console.log(`read off the screen: "${seen.connected}", "${seen.position}", notice "${seen.notice}"`);
  screenShot('restarted');
  // Prices still moving: the market watch's pixels change.
  const watch = { x: rect.x, y: rect.y + 60, width: Math.round(rect.width * 0.2), height: Math.round(rect.height * 0.4) };
  const before = screenPixels(watch);
  await until('the market watch\'s prices to move on the new page', async () => !screenPixels(watch).equals(before), 20000);

  const said = programLog().slice(logBefore);
  if (!/The page stopped \(the page's process crashed\); starting it again/.test(said))
    throw new Error(`the program's log does not say why the page was started again:\n${said.slice(-2000)}`);
  if (/The page did not take a call/.test(said)) throw new Error('the program logged the dead page refusing its calls');
});
