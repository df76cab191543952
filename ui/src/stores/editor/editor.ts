// The editor's open files as the back end keeps them: tabs, the active file
// and each file's unsaved mark come from the editor commands, never from the
// page's own guess. Changes of text go to the back end one after another, so
// a save always writes the last text the trader typed.
import { signal } from '@preact/signals';

// One open file as the editor back end answers it.
export interface EditorFile {
  path: string;
  name: string;
  content: string;
  is_dirty: boolean;
  language: string;
  last_modified: number;
  size: number;
}

export interface Tab { path: string; name: string; dirty: boolean }

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export class EditorStore {
  readonly tabs = signal<Tab[]>([]);
  readonly active = signal<string>('');
  // Text typed but not yet handed to the back end, by path.
  private pending = new Map<string, string>();
  private queued = new Set<string>();
  private chain: Promise<unknown> = Promise.resolve();

  constructor(private readonly invoke: Invoke) {}

  // Work on the editor state runs in the order it was asked for.
  private queue<T>(work: () => Promise<T>): Promise<T> {
    const next = this.chain.then(work, work);
    this.chain = next.catch(() => undefined);
    return next;
  }

  private setDirty(path: string, dirty: boolean): void {
    if (this.tabs.value.some((t) => t.path === path && t.dirty !== dirty))
      this.tabs.value = this.tabs.value.map((t) => (t.path === path ? { ...t, dirty } : t));
  }

  // The open files, their marks and the active file, as the back end has them.
  refresh(): Promise<EditorFile[]> {
    return this.queue(async () => {
      const files = await this.invoke<EditorFile[]>('ide_get_open_files');
      const active = await this.invoke<EditorFile | null>('ide_get_active_file');
      const list = Array.isArray(files) ? files : [];
      this.tabs.value = list.map((f) => ({ path: f.path, name: f.name, dirty: !!f.is_dirty }));
      this.active.value = active?.path ?? '';
      return list;
    });
  }

  // Opens a workspace file (or answers the open one with its unsaved text).
  async open(path: string): Promise<EditorFile> {
    const file = await this.queue(() => this.invoke<EditorFile>('ide_open_file', { relativePath: path }));
    await this.activate(path);
    await this.refresh();
    return file;
  }

  // The trader changed the text: it reaches the back end after the changes
  // before it, and a burst of keys costs one update.
  edit(path: string, text: string): Promise<void> {
    this.pending.set(path, text);
    return this.flush(path);
  }

  private flush(path: string): Promise<void> {
    if (this.queued.has(path)) return this.chain.then(() => undefined);
    this.queued.add(path);
    return this.queue(async () => {
      this.queued.delete(path);
      const text = this.pending.get(path);
      if (text === undefined) return;
      this.pending.delete(path);
      const changed = await this.invoke<boolean>('ide_update_content', { path, content: text });
      if (changed) this.setDirty(path, true);
    });
  }

  private async flushAll(): Promise<void> {
    await Promise.all([...this.pending.keys()].map((p) => this.flush(p)));
  }

  // Saves one file; its mark is read back from the back end afterwards.
  async save(path: string): Promise<boolean> {
    await this.flush(path);
    return this.queue(async () => {
      const saved = await this.invoke<boolean>('ide_save_file', { path });
      this.setDirty(path, await this.invoke<boolean>('ide_is_file_dirty', { path }));
      return saved;
    });
  }

  async saveAll(): Promise<string[]> {
    await this.flushAll();
    const saved = await this.queue(() => this.invoke<string[]>('ide_save_all'));
    await this.refresh();
    return Array.isArray(saved) ? saved : [];
  }

  async close(path: string): Promise<void> {
    this.pending.delete(path);
    await this.queue(() => this.invoke<boolean>('ide_close_file', { path }));
    await this.refresh();
  }

  async activate(path: string): Promise<void> {
    await this.queue(() => this.invoke<boolean>('ide_set_active_file', { path }));
    this.active.value = path;
  }

  // The neighbouring tab, as the back end orders the tabs.
  async switchTab(forward: boolean): Promise<string> {
    await this.flush(this.active.value);
    const path = await this.queue(() => this.invoke<string | null>(forward ? 'ide_switch_to_next_tab' : 'ide_switch_to_previous_tab'));
    if (path) this.active.value = path;
    return path ?? '';
  }

  // The back end's text of an open file, unsaved changes included.
  async content(path: string): Promise<string> {
    await this.flush(path);
    return this.queue(() => this.invoke<string>('ide_get_file_content', { path }));
  }

  isDirty(path: string): boolean {
    return this.tabs.value.some((t) => t.path === path && t.dirty);
  }

  hasPending(): boolean {
    return this.pending.size > 0;
  }
}

// The folder a new item goes into: the chosen folder, the folder of the
// chosen file, or the workspace root.
export function folderOf(path: string, isFolder: boolean): string {
  if (isFolder) return path;
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
}

export function joinPath(folder: string, name: string): string {
  const n = name.trim().replace(/^\/+/, '');
  return folder ? `${folder}/${n}` : n;
}

// A name for a new or renamed item: one path component, nothing that climbs.
export function nameProblem(name: string, allowFolders = false): string {
  const n = name.trim();
  if (!n) return 'Enter a name.';
  const parts = n.split('/');
  if (!allowFolders && parts.length > 1) return 'A name cannot hold "/".';
  if (n.startsWith('/') || parts.some((p) => p === '..' || p === '.')) return 'The name must stay inside the workspace.';
  if (parts.some((p) => p === '')) return 'The name has an empty part.';
  return '';
}

// The path an item has after a rename of itself or of a folder above it.
export function renamedPath(path: string, from: string, to: string): string {
  if (path === from) return to;
  return path.startsWith(`${from}/`) ? to + path.slice(from.length) : path;
}
