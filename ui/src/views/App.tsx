// The terminal's layout: market watch on the left, the work area in the
// middle, the order ticket on the right and the terminal below.
import { signal } from '@preact/signals';
import { Connection, StatusBar } from './Connection';
import { MarketWatch } from './MarketWatch';
import { Chart } from './Chart';
import { Ticket } from './Ticket';
import { Account, History, Log, Orders, Positions } from './Terminal';
import { Editor } from './Editor';
import { Strategies } from './Strategies';
import { Backtest } from './Backtest';
import { Assistant, Community, UpdateBanner, Updates } from './Panels';
import { toasts } from '../notify';
import { formatTime } from '../format';
import { market } from '../app';
import { workTab } from '../selection';
import logo from '../ZZR.svg';

interface Tab { id: string; label: string; view: () => preact.JSX.Element }
export const workTabs: Tab[] = [];
export const terminalTabs: Tab[] = [];

const terminalTab = signal('');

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

function Tabs({ tabs, current }: { tabs: Tab[]; current: typeof workTab }) {
  const active = tabs.find((t) => t.id === current.value) ?? tabs[0];
  return (
    <>
      <nav class="tabs">
        {tabs.map((t) => (
          <button class={t === active ? 'active' : ''} data-tab={t.id} onClick={() => (current.value = t.id)}>{t.label}</button>
        ))}
      </nav>
      <div class="tab-body">{active && <active.view />}</div>
    </>
  );
}

export function App() {
  return (
    <div class="shell">
      <header class="top">
        <img src={logo} alt="" class="mark" />
        <strong>Trading Platform</strong>
        <StatusBar />
        <UpdateBanner />
        <span class="muted right" data-field="top-market-time">{formatTime(market.marketTime.value)}</span>
      </header>
      <aside class="left"><MarketWatch /></aside>
      <aside class="right"><Ticket /></aside>
      <main class="work"><Tabs tabs={workTabs} current={workTab} /></main>
      {terminalTabs.length > 0 && <section class="bottom"><Tabs tabs={terminalTabs} current={terminalTab} /></section>}
      <div class="toasts">{toasts.value.map((t) => <div class={`toast ${t.kind}`}>{t.text}</div>)}</div>
    </div>
  );
}
