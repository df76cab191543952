// The terminal's layout: market watch on the left, the work area in the
// middle, the order ticket on the right and the terminal below.
import { signal } from '@preact/signals';
import { Connection, StatusBar } from './Connection';
import { MarketWatch } from './MarketWatch';
import { toasts } from '../notify';
import { formatTime } from '../format';
import { market } from '../app';
import logo from '../ZZR.svg';

interface Tab { id: string; label: string; view: () => preact.JSX.Element }
export const workTabs: Tab[] = [];
export const terminalTabs: Tab[] = [];
const workTab = signal('connection');
const terminalTab = signal('');

workTabs.push({ id: 'connection', label: 'Connection', view: Connection });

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
        <span class="muted right" data-field="top-market-time">{formatTime(market.marketTime.value)}</span>
      </header>
      <aside class="left"><MarketWatch /></aside>
      <main class="work"><Tabs tabs={workTabs} current={workTab} /></main>
      {terminalTabs.length > 0 && <section class="bottom"><Tabs tabs={terminalTabs} current={terminalTab} /></section>}
      <div class="toasts">{toasts.value.map((t) => <div class={`toast ${t.kind}`}>{t.text}</div>)}</div>
    </div>
  );
}
