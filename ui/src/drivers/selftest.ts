// Exercises the bridge and records the outcome in the workspace, where the
// shell's tests read it. Runs only when the page is opened at "#selftest".
import { backend } from '../commands';

export async function selfTest(): Promise<void> {
  const zz = backend;
  const log = async (line: string) => zz.invoke('append_to_file', { path: 'selftest.log', content: line + '\n' });
  await log(`panel_sizes ${JSON.stringify(await zz.invoke('get_panel_sizes', {}))}`);
  try {
    await zz.invoke('plugin:window|set_size', { value: { width: 10, height: 10 } });
    await log('refused none');
  } catch (e) {
    await log(`refused ${e}`);
  }
  await log(`outer_size ${JSON.stringify(await zz.invoke('plugin:window|outer_size', {}))}`);
  await zz.listen('ctrader_deep_link', (url) => void log(`deep_link ${url}`));
  await zz.invoke('plugin:event|emit', { event: 'deep-link://new-url', payload: ['zuzorir://from-event', 7] });
  await bridgeProbes(log);
  await log(`interface ${document.querySelector('[data-view="market-watch"]') ? 'market-watch' : 'missing'}`);
  // A language module of the code editor, loaded on demand through the page's scheme.
  const { monaco } = await import('../views/editor/sourceEditor');
  const coloured = await monaco.editor.colorize('def f(): pass', 'python', {}).catch((e) => `failed ${e}`);
  await log(`editor_language python ${/class="mtk(?!1")\d+"/.test(coloured) ? 'highlighted' : coloured}`);
  await log('ready');
}

interface RawHandler { postMessage(message: unknown): Promise<string> }

// Messages no well-behaved page sends: each must get an error reply.
async function bridgeProbes(log: (line: string) => Promise<unknown>): Promise<void> {
  const raw = (window as unknown as { webkit: { messageHandlers: { zz: RawHandler } } }).webkit.messageHandlers.zz;
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const probes: [string, string][] = [
    ['open_url_text', JSON.stringify({ cmd: 'plugin:opener|open_url', args: 'x' })],
    ['open_url_number', JSON.stringify({ cmd: 'plugin:opener|open_url', args: { url: 5 } })],
    ['notify_number', JSON.stringify({ cmd: 'plugin:notification|notify', args: { title: 5 } })],
    ['deep_facility', '{"cmd":"plugin:event|emit","args":{"event":"e","payload":' + deep + '}}'],
    ['deep_command', '{"cmd":"get_panel_sizes","args":' + deep + '}'],
    ['not_json', '{"cmd":'],
  ];
  for (const [name, text] of probes) await log(`probe ${name} ${await raw.postMessage(text)}`);
  // Values that are not text, one of them one WebKit cannot copy at all.
  await log(`probe object_function ${await raw.postMessage({ cmd: 'get_panel_sizes', args: {}, f: () => 1 })}`);
  await log(`probe object_plain ${await raw.postMessage({ cmd: 'get_panel_sizes', args: {} })}`);
  // Over the size cap: refused by its length, in the page when it goes through
  // the bridge, before the program copies it when posted directly.
  await log(`probe long_raw ${await raw.postMessage('S'.repeat(32 * 1024 * 1024 + 1))}`);
  const huge = await backend
    .invoke('save_symbol_cache', { symbols: 'S'.repeat(300 * 1024 * 1024) })
    .then(() => 'accepted', (e) => `refused ${e}`);
  await log(`probe huge_invoke ${huge}`);
}
