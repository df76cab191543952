import { describe, expect, it, vi } from 'vitest';
import { chartIndicators, connectionSetting, indicatorsOf, keepPassword, readState, reconnectOfferOf, restoreState } from './restore';
import { backend } from '../../commands';
import type { AppStateData, ChartState } from '../../generated/records';
import { connectionForm } from '../connection/connectionForm';
import { link } from '../connection/link';

describe('the interface state kept across a restart', () => {
  it('reads the parts the page restores and nothing it cannot use', () => {
    const r = readState({
      chart_states: { main: { selected_symbol: 'GBPUSD', selected_timeframe: '5m', zoom_level: null, scroll_position: null,
        indicators: ['builtin/sma.tbc'], indicator_settings: [], crosshair_enabled: null, chart_type: null, last_updated: 1 } },
      panel_states: { left: { is_visible: true, width: 410, height: null, active_tab: null, tab_states: {}, last_updated: 1 } },
      ide_state: { open_files: ['a.zuve', 'b.zuve'], active_file: 'b.zuve', cursor_positions: {}, scroll_positions: {}, editor_settings: {}, last_updated: 1 },
      backtest_state: { config: { days: '30', balance: 5000 }, strategy_code: null, active_bottom_tab: null, active_top_tab: null, results_summary: null, last_updated: 1 },
      app_settings: { connection: { provider: 'tcp', url: '127.0.0.1:7000' }, other: 5 },
    });
    expect(r.chart?.selected_symbol).toBe('GBPUSD');
    expect(r.panels.left.width).toBe(410);
    expect(r.editor).toEqual({ open: ['a.zuve', 'b.zuve'], active: 'b.zuve' });
    expect(r.backtest).toEqual({ days: '30' });
    expect(r.connection).toEqual({ provider: 'tcp', url: '127.0.0.1:7000' });
    expect(readState(null)).toEqual({ panels: {}, chart: undefined });
  });

  it('keeps the password only when asked, and then only sealed', async () => {
    connectionForm.chosen.value = 'tcp';
    connectionForm.url.value = '127.0.0.1:7000';
    connectionForm.values.value = { account_number: '5001', password: 'pw' };
    const seal = async (v: string) => `sealed(${v.length})`;
    keepPassword.value = false;
    expect(await connectionSetting(seal)).toEqual({ provider: 'tcp', url: '127.0.0.1:7000', history: connectionForm.historyUrl.value,
      values: { account_number: '5001' }, sealed: {}, keep_password: false, connected: false });
    keepPassword.value = true;
    const kept = await connectionSetting(seal);
    expect(kept.sealed).toEqual({ password: 'sealed(2)' });
    expect(JSON.stringify(kept)).not.toContain('"pw"');
  });

  it('offers to connect again the link left connected at the quit, and only that', async () => {
    connectionForm.chosen.value = 'tcp';
    connectionForm.values.value = { account_number: '5001' };
    keepPassword.value = false;
    link.wanted.value = true;
    const kept = await connectionSetting(async () => undefined);
    expect(reconnectOfferOf(kept)).toEqual({ provider: 'tcp', label: 'TCP broker server', account: '5001' });
    link.wanted.value = false;
    expect(reconnectOfferOf(await connectionSetting(async () => undefined))).toBeNull();
    expect(reconnectOfferOf({ provider: 'ctrader', values: { account_id: 42 }, connected: true }))
      .toEqual({ provider: 'ctrader', label: 'cTrader', account: '42' });
    // A state from before, a provider this version lacks, or no state.
    expect(reconnectOfferOf({ provider: 'tcp', values: { account_number: '5001' } })).toBeNull();
    expect(reconnectOfferOf({ provider: 'gone', connected: true })).toBeNull();
    expect(reconnectOfferOf(undefined)).toBeNull();
  });

  it.each([
    ['a state from before settings were kept: the files at their defaults',
      { indicators: ['builtin/bands.tbc', 7, '', 'user/mine.tbc'] },
      [{ path: 'builtin/bands.tbc', params: {}, lines: [] }, { path: 'user/mine.tbc', params: {}, lines: [] }]],
    ['settings kept: each with its values and lines, in order',
      { indicators: ['builtin/bands.tbc', 'builtin/rsi.tbc'], indicator_settings: [
        { path: 'builtin/bands.tbc', params: { period: 30, std_dev: 2 }, lines: [{ color: '#ff0000', width: 3 }, { color: null, width: null }] },
        { path: 'builtin/rsi.tbc', params: { period: 9 }, lines: [] }] },
      [{ path: 'builtin/bands.tbc', params: { period: 30, std_dev: 2 }, lines: [{ color: '#ff0000', width: 3 }, { color: null, width: null }] },
        { path: 'builtin/rsi.tbc', params: { period: 9 }, lines: [] }]],
    ['settings another version wrote: what cannot be read is left at the defaults',
      { indicators: ['a.tbc'], indicator_settings: [{ path: 'a.tbc', params: 'x', lines: [{ color: 5, width: 2.5 }, 'x'] }, { params: {} }, null] },
      [{ path: 'a.tbc', params: {}, lines: [{ color: null, width: null }, { color: null, width: null }] }]],
    ['no chart kept', undefined, []],
  ])('%s', (_, chart, want) => expect(indicatorsOf(chart as Partial<ChartState> | undefined)).toEqual(want));

  it('saves each indicator with its settings and the files apart, and starts from an older state\'s bare files', async () => {
    vi.useFakeTimers();
    const saved: Record<string, unknown>[] = [];
    const old = { chart_states: { main: { selected_symbol: 'EURUSD', selected_timeframe: '1h', zoom_level: null, scroll_position: null,
      indicators: ['builtin/bands.tbc'], crosshair_enabled: null, chart_type: null, last_updated: 1 } }, panel_states: {}, app_settings: {} };
    const invoke = vi.spyOn(backend, 'invoke').mockImplementation(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd === 'load_app_state') return old as never;
      if (cmd === 'save_chart_state') saved.push(args!);
      return null as never;
    });
    try {
      await restoreState({ value: '' });
      expect(chartIndicators.value).toEqual([{ path: 'builtin/bands.tbc', params: {}, lines: [] }]);
      const bands = { path: 'builtin/bands.tbc', params: { period: 30, std_dev: 2, source: 1 }, lines: [{ color: '#ff0000', width: 3 }] };
      chartIndicators.value = [bands];
      await vi.advanceTimersByTimeAsync(1000);
      expect(saved.length).toBe(1);
      const state = saved[0].state as ChartState;
      expect(saved[0].key).toBe('main');
      expect(state.indicators).toEqual(['builtin/bands.tbc']);
      expect(state.indicator_settings).toEqual([bands]);
      // What was saved is what the next start reads.
      const next = readState({ chart_states: { main: state } } as Partial<AppStateData>);
      expect(indicatorsOf(next.chart)).toEqual([bands]);
    } finally {
      invoke.mockRestore();
      vi.useRealTimers();
    }
  });
});
