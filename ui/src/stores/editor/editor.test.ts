import { describe, expect, it } from 'vitest';
import { EditorStore, folderOf, joinPath, nameProblem, renamedPath, type EditorFile } from './editor';

// An editor back end that keeps open files as the real one does, answering
// each command after a delay of its own so that the page's order is what
// decides the outcome.
function backEnd(disk: Record<string, string>, delays: Record<string, number> = {}) {
  const open = new Map<string, EditorFile>();
  let active = '';
  const calls: string[] = [];
  const written: Record<string, string> = {};
  const wait = (cmd: string) => new Promise((r) => setTimeout(r, delays[cmd] ?? 0));
  const invoke = async <T>(cmd: string, a: Record<string, unknown> = {}): Promise<T> => {
    calls.push(cmd);
    await wait(cmd);
    const path = String(a.path ?? a.relativePath ?? '');
    const f = open.get(path);
    const answer = (): unknown => {
      switch (cmd) {
        case 'ide_open_file': {
          if (f) return f;
          if (!(path in disk)) throw new Error(`Failed to open file ${path}: missing`);
          const n = { path, name: path.split('/').pop()!, content: disk[path], is_dirty: false, language: 'tradingdsl', last_modified: 0, size: 0 };
          open.set(path, n);
          active = path;
          return n;
        }
        case 'ide_update_content':
          if (!f) throw new Error('File not found');
          if (f.content === a.content) return false;
          f.content = String(a.content);
          f.is_dirty = true;
          return true;
        case 'ide_save_file':
          if (!f) throw new Error('File not found');
          if (!f.is_dirty) return false;
          disk[path] = written[path] = f.content;
          f.is_dirty = false;
          return true;
        case 'ide_save_all':
          return [...open.values()].filter((x) => x.is_dirty).map((x) => { disk[x.path] = written[x.path] = x.content; x.is_dirty = false; return x.path; });
        case 'ide_is_file_dirty': return f?.is_dirty ?? false;
        case 'ide_close_file':
          open.delete(path);
          if (active === path) active = [...open.keys()][0] ?? '';
          return !!f;
        case 'ide_set_active_file':
          if (!f) throw new Error('File not found');
          active = path;
          return true;
        case 'ide_get_open_files': return [...open.values()].map((x) => ({ ...x }));
        case 'ide_get_active_file': return open.get(active) ?? null;
        case 'ide_switch_to_next_tab': {
          const keys = [...open.keys()];
          active = keys[(keys.indexOf(active) + 1) % keys.length];
          return active;
        }
        case 'ide_get_file_content': return f?.content;
        default: throw new Error(`unexpected ${cmd}`);
      }
    };
    return answer() as T;
  };
  return { invoke, calls, written, open };
}

describe('editor store', () => {
  it('saves the last text typed even when updates answer slowly, and the mark follows the back end', async () => {
    const b = backEnd({ 's/a.zv': 'x' }, { ide_update_content: 5 });
    const s = new EditorStore(b.invoke);
    await s.open('s/a.zv');
    expect(s.tabs.value).toEqual([{ path: 's/a.zv', name: 'a.zv', dirty: false }]);
    void s.edit('s/a.zv', 'xy');
    void s.edit('s/a.zv', 'xyz');
    const typed = s.edit('s/a.zv', 'xyz!');
    const saved = s.save('s/a.zv');
    await typed;
    expect(s.isDirty('s/a.zv')).toBe(true);
    expect(await saved).toBe(true);
    expect(b.written['s/a.zv']).toBe('xyz!');
    expect(s.isDirty('s/a.zv')).toBe(false);
    // Keys typed in one burst cost at most two updates, not one per key.
    expect(b.calls.filter((c) => c === 'ide_update_content').length).toBeLessThanOrEqual(2);
  });

  it('keeps a file unsaved when the text is typed back to what the back end holds, and saves all dirty files', async () => {
    const b = backEnd({ a: '1', b: '2', c: '3' });
    const s = new EditorStore(b.invoke);
    for (const p of ['a', 'b', 'c']) await s.open(p);
    await s.edit('a', '1');
    expect(s.isDirty('a')).toBe(false);
    await s.edit('a', '10');
    await s.edit('c', '30');
    expect(s.tabs.value.filter((t) => t.dirty).map((t) => t.path)).toEqual(['a', 'c']);
    const saved = s.saveAll();
    // Typed after Save all was asked: not part of what it wrote.
    expect((await saved).sort()).toEqual(['a', 'c']);
    expect(b.written).toEqual({ a: '10', c: '30' });
    expect(s.tabs.value.some((t) => t.dirty)).toBe(false);
  });

  it('follows the back end when a tab closes or the next tab is chosen', async () => {
    const b = backEnd({ a: '1', b: '2' });
    const s = new EditorStore(b.invoke);
    await s.open('a');
    await s.open('b');
    expect(s.active.value).toBe('b');
    expect(await s.switchTab(true)).toBe('a');
    await s.edit('a', 'changed');
    await s.close('a');
    expect(s.tabs.value.map((t) => t.path)).toEqual(['b']);
    expect(s.active.value).toBe('b');
    // Text typed into a file that was closed is not sent afterwards.
    expect(b.calls.lastIndexOf('ide_update_content')).toBeLessThan(b.calls.lastIndexOf('ide_close_file'));
  });

  it('answers the unsaved text of a file opened again, e.g. after the view was left', async () => {
    const b = backEnd({ a: 'disk' });
    const s = new EditorStore(b.invoke);
    await s.open('a');
    await s.edit('a', 'typed');
    const again = new EditorStore(b.invoke);
    const files = await again.refresh();
    expect(files[0].content).toBe('typed');
    expect(again.tabs.value[0].dirty).toBe(true);
    expect((await again.open('a')).content).toBe('typed');
  });

  it('refuses to open a file the workspace does not have, leaving no tab', async () => {
    const s = new EditorStore(backEnd({}).invoke);
    await expect(s.open('none')).rejects.toThrow(/Failed to open/);
    expect(s.tabs.value).toEqual([]);
  });
});

describe('workspace names', () => {
  it.each([
    ['s/a.zv', false, 's'], ['a.zv', false, ''], ['s/t', true, 's/t'], ['', true, ''],
  ])('%s (folder %s) holds new items in "%s"', (path, isFolder, folder) => expect(folderOf(path, isFolder)).toBe(folder));

  it.each([['', 'x.zv', 'x.zv'], ['s', ' x.zv ', 's/x.zv'], ['s', '/x', 's/x']])('%s + %s is %s', (f, n, p) => expect(joinPath(f, n)).toBe(p));

  it.each([
    ['ok.zv', false, ''], ['', false, 'Enter a name.'], ['  ', false, 'Enter a name.'], ['a/b', false, 'A name cannot hold "/".'],
    ['a/b', true, ''], ['..', false, 'The name must stay inside the workspace.'], ['../x', true, 'The name must stay inside the workspace.'],
    ['/etc', true, 'The name must stay inside the workspace.'], ['a//b', true, 'The name has an empty part.'],
  ])('name %j (paths %s): %j', (name, allow, problem) => expect(nameProblem(name, allow)).toBe(problem));

  it.each([
    ['s/a.zv', 's/a.zv', 's/b.zv', 's/b.zv'], ['s/a.zv', 's', 't', 't/a.zv'], ['sx/a.zv', 's', 't', 'sx/a.zv'], ['other', 's', 't', 'other'],
  ])('%s after renaming %s to %s is %s', (path, from, to, now) => expect(renamedPath(path, from, to)).toBe(now));
});
