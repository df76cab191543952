// What the trader left is kept in the back end's interface state (the state
// commands) and given back at the next start: the chart's symbol, timeframe
// and indicators, panel sizes and tabs, the editor's open files, the
// connection form (its password only when the trader asked to keep it, and
// then only sealed) and the back-test settings. The watchlist is kept by the
// market manager itself.
import { effect, signal } from '@preact/signals';
import { run } from '../../commands';
import { connectionForm, demoProviderId, providers } from '../connection/connectionForm';
import { link, type ReconnectOffer } from '../connection/link';
import { clampSizes, panelSizes } from './panels';
import { selectedSymbol, selectedTimeframe, workTab } from './selection';
import type { AppStateData, ChartIndicatorLine, ChartIndicatorSetting, ChartState, PanelState } from '../../generated/records';

// Set by the views that own these parts; plain data only.
export const terminalTabState = signal('');
export const keepPassword = signal(false);
// The indicators on the chart, in the order they were added, each with its
// parameter values and the trader's colours and widths of its lines.
export const chartIndicators = signal<ChartIndicatorSetting[]>([]);
// The back-test form's fields as the trader left them.
export const backtestSettings = signal<Record<string, string>>({});
export const editorFiles = signal<{ open: string[]; active: string }>({ open: [], active: '' });

export interface Restored {
  chart?: ChartState;
  panels: Record<string, PanelState>;
  connection?: Record<string, unknown>;
  editor?: { open: string[]; active: string };
  backtest?: Record<string, string>;
}

const text = (v: unknown) => (typeof v === 'string' ? v : undefined);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function lineOf(v: unknown): ChartIndicatorLine {
  const o = isObject(v) ? v : {};
  const width = typeof o.width === 'number' && Number.isInteger(o.width) && o.width > 0 ? o.width : null;
  return { color: typeof o.color === 'string' && o.color ? o.color : null, width };
}

// A chart's indicators as kept: with their settings where the state has
// them, else (a state from before settings were kept) the files alone, at
// their defaults.
export function indicatorsOf(ch: Partial<ChartState> | undefined): ChartIndicatorSetting[] {
  const settings = Array.isArray(ch?.indicator_settings) ? ch.indicator_settings : [];
  const kept = settings.flatMap((v: unknown) => {
    if (!isObject(v) || typeof v.path !== 'string' || !v.path) return [];
    return [{ path: v.path, params: isObject(v.params) ? { ...v.params } : {}, lines: Array.isArray(v.lines) ? v.lines.map(lineOf) : [] }];
  });
  if (kept.length) return kept;
  const paths = Array.isArray(ch?.indicators) ? ch.indicators : [];
  return paths.filter((p): p is string => typeof p === 'string' && p !== '').map((path) => ({ path, params: {}, lines: [] }));
}

// The parts of a stored state this page restores, read defensively: a state
// written by another version may lack any of them.
export function readState(s: Partial<AppStateData> | null | undefined): Restored {
  const out: Restored = { panels: s?.panel_states ?? {} };
  out.chart = s?.chart_states?.main;
  const c = s?.app_settings?.connection;
  if (c && typeof c === 'object' && !Array.isArray(c)) out.connection = c as Record<string, unknown>;
  if (s?.ide_state) out.editor = { open: s.ide_state.open_files.filter((p) => typeof p === 'string'), active: s.ide_state.active_file ?? '' };
  const cfg = s?.backtest_state?.config;
  if (cfg && typeof cfg === 'object' && !Array.isArray(cfg)) {
    const b: Record<string, string> = {};
    for (const [k, v] of Object.entries(cfg as Record<string, unknown>)) if (typeof v === 'string') b[k] = v;
    out.backtest = b;
  }
  return out;
}

// The connection form as it is kept: which provider, its address, history
// address and fields; secret fields only when the trader keeps them, sealed.
export async function connectionSetting(seal: (v: string) => Promise<string | undefined>): Promise<Record<string, unknown>> {
  const p = providers.find((x) => x.id === connectionForm.chosen.value) ?? providers[0];
  const values: Record<string, unknown> = {};
  const sealed: Record<string, string> = {};
  for (const f of p.fields) {
    const v = connectionForm.values.value[f.key];
    if (v === undefined || v === '') continue;
    if (!f.secret) values[f.key] = v;
    else if (keepPassword.value && typeof v === 'string') {
      const s = await seal(v);
      if (s) sealed[f.key] = s;
    }
  }
  return { provider: p.id, url: connectionForm.url.value, history: connectionForm.historyUrl.value, values, sealed,
    keep_password: keepPassword.value, connected: link.wanted.value };
}

// The link the trader left connected, offered again (never connected
// without a click): which provider and account.
export function reconnectOfferOf(c: Record<string, unknown> | undefined): ReconnectOffer | null {
  if (!c || c.connected !== true) return null;
  const p = providers.find((x) => x.id === c.provider);
  if (!p) return null;
  const v = (c.values ?? {}) as Record<string, unknown>;
  const account = [v.account_number, v.account_id].find((a) => typeof a === 'string' || typeof a === 'number');
  return { provider: p.id, label: p.label, account: account === undefined ? '' : String(account) };
}

async function applyConnection(c: Record<string, unknown>): Promise<void> {
  const p = providers.find((x) => x.id === c.provider);
  if (!p) return;
  connectionForm.chosen.value = p.id;
  // The demo broker of this run has addresses of its own: only its fields are kept.
  if (p.id === demoProviderId) {
    connectionForm.url.value = p.url;
    connectionForm.historyUrl.value = p.history ?? '';
  } else {
    if (text(c.url) !== undefined) connectionForm.url.value = text(c.url)!;
    if (text(c.history) !== undefined) connectionForm.historyUrl.value = text(c.history)!;
  }
  const values: Record<string, string | boolean> = {};
  const kept = (c.values ?? {}) as Record<string, unknown>;
  for (const f of p.fields) {
    const v = kept[f.key];
    if (!f.secret && (typeof v === 'string' || typeof v === 'boolean' || typeof v === 'number')) values[f.key] = typeof v === 'number' ? String(v) : v;
  }
  keepPassword.value = c.keep_password === true;
  if (keepPassword.value) {
    for (const [k, v] of Object.entries((c.sealed ?? {}) as Record<string, unknown>)) {
      if (typeof v !== 'string' || !p.fields.some((f) => f.key === k && f.secret)) continue;
      const r = await run<string>('decrypt_data', { encrypted: v }, true);
      if (r.ok && typeof r.value === 'string') values[k] = r.value;
    }
  }
  connectionForm.values.value = values;
}

const now = () => Math.floor(Date.now() / 1000);
const panel = (p: Partial<PanelState>): PanelState => ({ is_visible: true, width: null, height: null, active_tab: null,
  tab_states: {}, last_updated: now(), ...p });

// Each part is saved a moment after it stops changing (a dragged splitter
// changes many times a second).
function saver(save: () => unknown, wait = 400): () => void {
  let t: ReturnType<typeof setTimeout> | undefined;
  return () => {
    if (t) clearTimeout(t);
    t = setTimeout(() => void save(), wait);
  };
}

export let restored: Restored = { panels: {} };

export async function restoreState(terminalTab: { value: string }): Promise<void> {
  const r = await run<AppStateData>('load_app_state', {}, true);
  restored = readState(r.ok ? r.value : null);
  const ch = restored.chart;
  if (ch?.selected_symbol) selectedSymbol.value = ch.selected_symbol;
  if (ch?.selected_timeframe) selectedTimeframe.value = ch.selected_timeframe;
  chartIndicators.value = indicatorsOf(ch);
  const { left, right, bottom, work, terminal } = restored.panels;
  if (left?.width || right?.width || bottom?.height) {
    const s = clampSizes([left?.width ?? panelSizes.value.left, right?.width ?? panelSizes.value.right, bottom?.height ?? panelSizes.value.bottom]);
    panelSizes.value = s;
    void run('set_panel_sizes', { leftWidth: s.left, rightWidth: s.right, bottomHeight: s.bottom }, true);
  }
  if (work?.active_tab) workTab.value = work.active_tab;
  if (terminal?.active_tab) terminalTab.value = terminal.active_tab;
  if (restored.connection) {
    await applyConnection(restored.connection);
    if (link.status.value === 'disconnected') link.offer.value = reconnectOfferOf(restored.connection);
  }
  if (restored.editor) editorFiles.value = restored.editor;
  if (restored.backtest) backtestSettings.value = restored.backtest;
  watch(terminalTab);
}

function watch(terminalTab: { value: string }): void {
  const saveChart = saver(() => run('save_chart_state', { key: 'main', state: { selected_symbol: selectedSymbol.value || null,
    selected_timeframe: selectedTimeframe.value || null, zoom_level: null, scroll_position: null,
    indicators: chartIndicators.value.map((i) => i.path), indicator_settings: chartIndicators.value,
    crosshair_enabled: null, chart_type: null, last_updated: now() } satisfies ChartState }, true));
  const saveSizes = saver(async () => {
    const s = panelSizes.value;
    await run('save_panel_state', { key: 'left', state: panel({ width: s.left }) }, true);
    await run('save_panel_state', { key: 'right', state: panel({ width: s.right }) }, true);
    await run('save_panel_state', { key: 'bottom', state: panel({ height: s.bottom }) }, true);
  });
  const saveTabs = saver(async () => {
    await run('save_panel_state', { key: 'work', state: panel({ active_tab: workTab.value }) }, true);
    await run('save_panel_state', { key: 'terminal', state: panel({ active_tab: terminalTab.value || null }) }, true);
  }, 100);
  const saveConnection = saver(async () => {
    const value = await connectionSetting(async (v) => {
      const r = await run<string>('encrypt_data', { value: v }, true);
      return r.ok && typeof r.value === 'string' ? r.value : undefined;
    });
    await run('save_app_setting', { key: 'connection', value }, true);
  });
  const saveEditor = saver(() => run('save_ide_state', { state: { open_files: editorFiles.value.open, active_file: editorFiles.value.active || null,
    cursor_positions: {}, scroll_positions: {}, editor_settings: {}, last_updated: now() } }, true));
  const saveBacktest = saver(() => run('save_backtest_state', { state: { config: backtestSettings.value, strategy_code: null,
    active_bottom_tab: null, active_top_tab: null, results_summary: null, last_updated: now() } }, true));
  // Each effect runs once at once (reading what it watches) and saves only on later changes.
  const onChange = (read: () => unknown, save: () => void) => {
    let first = true;
    effect(() => {
      read();
      if (first) first = false;
      else save();
    });
  };
  onChange(() => [selectedSymbol.value, selectedTimeframe.value, chartIndicators.value], saveChart);
  onChange(() => panelSizes.value, saveSizes);
  onChange(() => [workTab.value, terminalTab.value], saveTabs);
  onChange(() => [connectionForm.chosen.value, connectionForm.url.value, connectionForm.historyUrl.value, connectionForm.values.value,
    keepPassword.value, link.wanted.value], saveConnection);
  onChange(() => editorFiles.value, saveEditor);
  onChange(() => backtestSettings.value, saveBacktest);
}
