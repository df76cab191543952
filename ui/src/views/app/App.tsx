// The terminal's layout: market watch on the left, the work area in the
// middle, the order ticket on the right and the terminal below.
import { signal } from '@preact/signals';
import { Connection, StatusBar } from '../connection/Connection';
import { MarketWatch } from '../market-watch/MarketWatch';
import { Chart } from '../chart/Chart';
import { Ticket } from '../ticket/Ticket';
import { Positions } from '../terminal/Positions';
import { Orders } from '../terminal/Orders';
import { History } from '../terminal/History';
import { Account, AccountSummary } from '../terminal/Account';
import { Log } from '../terminal/Log';
import { Strategies } from '../strategies/Strategies';
import { Backtest } from '../backtest/Backtest';
import { Assistant } from '../assistant/Assistant';
import { Community } from '../community/Community';
import { UpdateBanner, Updates } from '../updates/Updates';
import { dismiss, toasts } from '../../stores/notices/notify';
import { formatTime } from '../../format';
import { market } from '../../stores/market/feed';
import { onceAFrame, onTurn } from '../../stores/market/frames';
import { workTab } from '../../stores/layout/selection';
import { useEffect, useState } from 'preact/hooks';
import { clampSizes, dragSizes, fitSizes, panelSizes, windowSize, type PanelSizes } from '../../stores/layout/panels';
import { run } from '../../commands';
import logo from './ZZR.svg';

interface Tab { id: string; label: string; view: () => preact.JSX.Element | null }

// The strategy editor with its code editor library, loaded the first time
// the editor is shown: the rest of the page does not wait for it.
let editorView: (() => preact.JSX.Element) | undefined;
let editorLoad: Promise<void> | undefined;
const loadEditor = () => (editorLoad ??= import('../editor/Editor').then((m) => void (editorView = m.Editor)));
function Editor() {
  const [, loaded] = useState(0);
  useEffect(() => {
    if (!editorView) void loadEditor().then(() => loaded((n) => n + 1));
  }, []);
  const View = editorView;
  return View ? <View /> : <section class="editor" data-view="editor-loading"><p class="muted">Opening the strategy editor…</p></section>;
}
export const workTabs: Tab[] = [];
export const terminalTabs: Tab[] = [];

export const terminalTab = signal('');

workTabs.push({ id: 'connection', label: 'Connection', view: Connection }, { id: 'chart', label: 'Chart', view: Chart },
  { id: 'editor', label: 'Strategy editor', view: Editor }, { id: 'strategies', label: 'Strategies', view: Strategies },
  { id: 'backtest', label: 'Back-test', view: Backtest }, { id: 'assistant', label: 'Assistant', view: Assistant },
  { id: 'community', label: 'Community', view: Community }, { id: 'updates', label: 'Updates', view: Updates });
terminalTabs.push(
  { id: 'positions', label: 'Positions', view: Positions },
  { id: 'orders', label: 'Orders', view: Orders },
  { id: 'history', label: 'History', view: History },
  { id: 'account', label: 'Account', view: Account },
  { id: 'log', label: 'Log', view: Log },
);

// `kept` views stay mounted (hidden) once shown: the chart's live candles
// feed the strategies running on its symbol while another tab is open.
function Tabs({ tabs, current, extra, kept = [] }: { tabs: Tab[]; current: typeof workTab; extra?: preact.ComponentChildren; kept?: string[] }) {
  const active = tabs.find((t) => t.id === current.value) ?? tabs[0];
  const [shown] = useState(() => new Set<string>());
  if (active && kept.includes(active.id)) shown.add(active.id);
  return (
    <>
      <nav class="tabs strip">
        {tabs.map((t) => (
          <button class={t === active ? 'active' : ''} data-tab={t.id} onClick={() => (current.value = t.id)}>{t.label}</button>
        ))}
        {extra}
      </nav>
      {tabs.filter((t) => shown.has(t.id)).map((t) => (
        <div key={t.id} class="tab-body" style={t === active ? undefined : { display: 'none' }}><t.view /></div>
      ))}
      {active && !shown.has(active.id) && <div key={active.id} class="tab-body"><active.view /></div>}
    </>
  );
}

// The panel sizes as shown in the window now.
const shownSizes = () => fitSizes(panelSizes.value, windowSize.value.width, windowSize.value.height);

// A drag handle on a panel's edge; the new size is handed to the back end on
// release. A drag starts from the size shown.
function Splitter({ edge }: { edge: keyof PanelSizes }) {
  const down = (e: PointerEvent) => {
    e.preventDefault();
    const start = { x: e.clientX, y: e.clientY, sizes: shownSizes() };
    const move = (m: PointerEvent) => {
      const dx = m.clientX - start.x;
      const dy = m.clientY - start.y;
      const size = edge === 'left' ? start.sizes.left + dx : edge === 'right' ? start.sizes.right - dx : start.sizes.bottom - dy;
      const { width, height } = windowSize.value;
      panelSizes.value = dragSizes(start.sizes, edge, size, width, height);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      const s = panelSizes.value;
      void run('set_panel_sizes', { leftWidth: s.left, rightWidth: s.right, bottomHeight: s.bottom });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return <div class={`splitter splitter-${edge}`} onPointerDown={down} />;
}

// The market's clock moves every second: read here, not in App, so that it
// redraws this line and not the whole window; and on the frames the quotes
// are not taken in on (see frameTurns), as the ticket's prices, so that the
// market watch's rows and this line across the window are not painted in
// one frame.
let shownTime: ReturnType<typeof onceAFrame<number>> | undefined;
function TopMarketTime() {
  shownTime ??= onceAFrame(market.marketSecond, onTurn(1));
  return <span class="muted right" data-field="top-market-time">{formatTime(shownTime.value.value)}</span>;
}

export function App() {
  useEffect(() => {
    void run<unknown>('get_panel_sizes', {}, true).then((r) => r.ok && (panelSizes.value = clampSizes(r.value)));
  }, []);
  const s = shownSizes();
  return (
    <div class="shell" style={{ gridTemplateColumns: `${s.left}px 1fr ${s.right}px`, gridTemplateRows: `34px 1fr ${s.bottom}px` }}>
      <header class="top">
        <img src={logo} alt="" class="mark" />
        <strong>Trading Platform</strong>
        <StatusBar />
        <UpdateBanner />
        <TopMarketTime />
      </header>
      <aside class="left"><MarketWatch /><Splitter edge="left" /></aside>
      <aside class="right"><Ticket /><Splitter edge="right" /></aside>
      <main class="work"><Tabs tabs={workTabs} current={workTab} kept={['chart']} /></main>
      {terminalTabs.length > 0 && <section class="bottom"><Splitter edge="bottom" /><Tabs tabs={terminalTabs} current={terminalTab} extra={<AccountSummary />} /></section>}
      <div class="toasts">{toasts.value.map((t) => (
        <div class={`toast ${t.kind}`} role={t.kind === 'error' ? 'alert' : 'status'}>
          <span class="toast-text">{t.text}</span>
          {t.count > 1 && <span class="toast-count" title={`${t.count} times`}>×{t.count}</span>}
          <button class="icon" title="Dismiss" onClick={() => dismiss(t.id)}><i class="codicon codicon-close" /></button>
        </div>))}
      </div>
    </div>
  );
}
