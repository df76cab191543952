// The window and its bridge, through scripts run in the page: the packed page
// at any route, the bridge's answers and its refusals of what no well-behaved
// page sends (the 300 MB message never reaching the program), the shell's
// deep links and a second launch handing its own over, a dark window, and
// the window's place and size across restarts.
// ZZ_UI_ASSETS names the folder of the packed page's built assets.
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { driver, env, journey, shot, until, untilProgramGone, visible } from './lib.mjs';

const home = env('ZZ_HOME');
const state = join(home, '.config/Diravore/Zuzorir/state/app_state.json');
// The program's output: the driver that started it writes it beside its own.
const programOutput = () => readFileSync(join(home, 'driver.log'), 'utf8');
const expect = (what, got, want) => {
  if (got !== want) throw new Error(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

// Runs `body` (the text of an async function body) in the page; its value or
// the text of its failure comes back.
const inPage = (body) => driver.executeAsyncScript(`
  const done = arguments[arguments.length - 1];
  (async () => { ${body} })().then((v) => done(v), (e) => done('thrown ' + String(e)));`);
const invoke = (cmd, args) => inPage(`
  return window.__ZZ__.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
    .then((v) => JSON.stringify(v), (e) => 'refused ' + e);`);

function programPid() {
  const program = realpathSync(env('ZZ_PROGRAM'));
  return readdirSync('/proc').filter((d) => /^\d+$/.test(d)).find((d) => {
    try {
      return readlinkSync(`/proc/${d}/exe`) === program;
    } catch {
      return false;
    }
  });
}

const windowId = () => until('the window named Zuzorir', () =>
  execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Zuzorir$'], { encoding: 'utf8' }).split('\n')[0].trim());
async function geometry() {
  const shell = execFileSync('xdotool', ['getwindowgeometry', '--shell', await windowId()], { encoding: 'utf8' });
  const v = Object.fromEntries(shell.trim().split('\n').map((l) => l.split('=')));
  return { x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}
const shown = async () => {
  await driver.executeScript('return 1');
  return visible('[data-view="market-watch"]', 60000);
};

await journey(async () => {
  // The bridge probes build and post hundreds of megabytes in the page: slow on a busy machine.
  await driver.manage().setTimeouts({ script: 300000 });
  // An unknown route of the interface is answered with the page itself.
  const url = new URL(await driver.getCurrentUrl());
  url.pathname = '/charts/EURUSD';
  url.hash = '';
  await driver.get(url.href);
  await until('the page started at another route', async () =>
    driver.executeScript(`return location.pathname === '/charts/EURUSD' && !document.getElementById('loading') && !!document.querySelector('.shell')`), 90000);
  await shown();
  if (!programOutput().includes('Trading platform initialized: true')) throw new Error('the setup hook did not run');

  expect('get_panel_sizes through the bridge', await invoke('get_panel_sizes', {}), '[200,300,150]');
  expect('a facility command the page may not call', await invoke('plugin:window|set_size', { value: { width: 10, height: 10 } }),
    'refused Command plugin:window|set_size not allowed by ACL');
  expect('the configured window size', await invoke('plugin:window|outer_size', {}), '{"height":800,"width":1280}');

  // Malformed, deeply nested, not text, and too long: each gets an error reply.
  const probes = await inPage(`
    const raw = window.webkit.messageHandlers.zz;
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const out = {};
    for (const [name, text] of [
      ['open_url_text', JSON.stringify({ cmd: 'plugin:opener|open_url', args: 'x' })],
      ['open_url_number', JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: 5 } })],
      ['notify_number', JSON.stringify({ cmd: 'plugin:notification|notify', args: { title: 5 } })],
      ['deep_facility', '{"cmd":"plugin:event|emit","args":{"event":"e","payload":' + deep + '}}'],
      ['deep_command', '{"cmd":"get_panel_sizes","args":' + deep + '}'],
      ['not_json', '{"cmd":'],
    ]) out[name] = await raw.postMessage(text);
    out.object_function = await raw.postMessage({ cmd: 'get_panel_sizes', args: {}, f: () => 1 });
    out.object_plain = await raw.postMessage({ cmd: 'get_panel_sizes', args: {} });
    // Over the size cap: refused by its length, before the program copies it
    // when posted directly, in the page when it goes through the bridge.
    out.long_raw = await raw.postMessage('S'.repeat(32 * 1024 * 1024 + 1));
    out.huge_invoke = await window.__ZZ__.invoke('save_symbol_cache', { symbols: 'S'.repeat(300 * 1024 * 1024) })
      .then(() => 'accepted', (e) => 'refused ' + e);
    return out;`);
  for (const [name, start] of [
    ['open_url_text', '0"invalid args for command `open_url`'],
    ['open_url_number', '0"invalid args `url` for command `open_url`: invalid type: integer `5`'],
    ['notify_number', '0"invalid args `title` for command `notify`'],
    ['deep_facility', '0"Malformed bridge message: recursion limit exceeded'],
    ['deep_command', '0"Malformed bridge message: recursion limit exceeded'],
    ['not_json', '0"Malformed bridge message'],
    ['object_function', '0"Malformed bridge message: a message is a JSON text, not object"'],
    ['object_plain', '0"Malformed bridge message: a message is a JSON text, not object"'],
    ['long_raw', '0"Malformed bridge message: more than the limit of 33554432 bytes"'],
    ['huge_invoke', 'refused Malformed bridge message: more than the limit of 33554432 bytes'],
  ]) {
    if (typeof probes !== 'object' || !String(probes[name]).startsWith(start))
      throw new Error(`the bridge answered ${name} with ${JSON.stringify(typeof probes === 'object' ? probes[name] : probes)}, not ${start}…`);
  }
  // The 300 MB message never reached the program, whose peak stays far below it.
  const pid = programPid();
  const peak = Number(/^VmHWM:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1]);
  console.log(`program peak memory: ${peak} kB`);
  if (!(peak < 600 * 1024)) throw new Error(`the program's memory peaked at ${peak} kB`);

  // A language module of the code editor, loaded on demand through the page's scheme.
  const python = readdirSync(env('ZZ_UI_ASSETS')).find((f) => /^python-[\w-]+\.js$/.test(f));
  if (!python) throw new Error(`no python language module among the built assets in ${env('ZZ_UI_ASSETS')}`);
  const language = await inPage(`const m = await import('/assets/${python}'); return m.language && m.language.tokenizer ? 'tokenizer' : Object.keys(m).join();`);
  expect('the python module loaded through the page\'s scheme', language, 'tokenizer');

  // The shell's deep-link event reaches the page's listeners.
  await inPage(`window.__links = []; await window.__ZZ__.listen('ctrader_deep_link', (u) => window.__links.push(u));`);
  await invoke('plugin:event|emit', { event: 'deep-link://new-url', payload: ['zuzorir://from-event', 7] });
  const links = () => driver.executeScript('return window.__links');
  await until('the deep-link event in the page', async () => (await links()).includes('zuzorir://from-event'), 10000);
  if (!readFileSync(join(home, '.config/mimeapps.list'), 'utf8').includes('x-scheme-handler/zuzorir=zuzorir.desktop'))
    throw new Error('the zuzorir scheme is not registered');

  // A dark window: the window's area is mostly the background colour (the
  // page's forms and panels may lie anywhere on it).
  await shot('window');
  const whole = join(home, 'screen.png');
  execFileSync('import', ['-window', 'root', whole]);
  const share = Number(execFileSync('convert', [whole, '-fill', 'white', '+opaque', '#1E1E1E', '-fill', 'black', '-opaque', '#1E1E1E',
    '-negate', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' }));
  if (!(share >= 0.35)) throw new Error(`only a share of ${share} of the screen is the background #1E1E1E`);

  // A second launch hands its deep link over and exits 0 without a window.
  try {
    execFileSync(env('ZZ_PROGRAM'), ['zuzorir://callback?x=1'], { encoding: 'utf8', stdio: 'pipe', timeout: 60000 });
  } catch (e) {
    throw new Error(`the second launch exited ${e.status ?? e.signal}: ${e.stdout ?? ''}${e.stderr ?? ''}`);
  }
  await until('the second launch\'s deep link in the page', async () => (await links()).includes('zuzorir://callback?x=1'), 10000);
  const out = programOutput();
  if (!out.includes('Deep link received in single-instance: zuzorir://callback/…')) throw new Error('no log line of the deep link');
  if (out.includes('x=1')) throw new Error('the deep link\'s query reached the log');

  // Moving the window rewrites app_state.json.
  execFileSync('xdotool', ['windowmove', await windowId(), '37', '41']);
  await until('app_state.json rewritten after a move', () => {
    const s = readFileSync(state, 'utf8');
    return s.includes('"x": 37.0') && s.includes('"y": 41.0');
  }, 10000);
});
await untilProgramGone();

// The next start restores the place.
await journey(async () => {
  await shown();
  const g = await until('the window back at 37,41', async () => {
    const at = await geometry();
    return at.x === 37 && at.y === 41 && at;
  }, 10000).catch(async (e) => { throw new Error(`${e.message}: it stands at ${JSON.stringify(await geometry())}`); });
  console.log(`restored at ${g.x},${g.y}`);
});
await untilProgramGone();

// A stored geometry no monitor can hold restores on the screen, within its size.
const s = JSON.parse(readFileSync(state, 'utf8'));
Object.assign(s.window_state, { width: 100000.0, height: 100000.0, x: -50000.0, y: -50000.0, is_maximized: false });
writeFileSync(state, JSON.stringify(s));
await journey(async () => {
  await shown();
  const g = await geometry();
  if (!(g.x >= 0 && g.y >= 0 && g.x + g.width <= 1600 && g.y + g.height <= 1000))
    throw new Error(`the window lies off the screen: ${g.x},${g.y} ${g.width}×${g.height}`);
  await shot('oversized-geometry');
});
