// The connection form's state. It lives outside the view: the view is made
// anew whenever its tab is shown again, and what the trader typed (and the
// provider chosen) must still be there.
import { signal } from '@preact/signals';
import { backend, type Backend } from './bridge';

export interface Field { key: string; label: string; secret?: boolean; type?: 'text' | 'number' | 'checkbox' }
// `defaults`: field values a fresh form starts with; `fixed`: credentials sent without a field.
export interface Provider {
  id: string; label: string; protocol?: string; url: string; history?: string; fields: Field[]; ping: string; badge?: string;
  defaults?: Record<string, string>; fixed?: Record<string, unknown>;
}

const tcpFields: Field[] = [
  { key: 'account_number', label: 'Account number', type: 'number' },
  { key: 'password', label: 'Password', secret: true },
];
const keyFields: Field[] = [
  { key: 'apiKey', label: 'API key' },
  { key: 'apiSecret', label: 'API secret', secret: true },
];

export const providers: Provider[] = [
  { id: 'tcp', label: 'TCP broker server', protocol: 'tcp', url: '127.0.0.1:9000', fields: tcpFields, ping: 'get_tcp_ping_time' },
  { id: 'mt5', badge: '/assets/mt5-92eab11f.png', label: 'MetaTrader 5', protocol: 'tcp', url: '127.0.0.1:9001', fields: tcpFields, ping: 'get_tcp_ping_time' },
  { id: 'ctrader', badge: '/assets/ctrader-8b71f07f.png', label: 'cTrader', protocol: 'ctrader', url: '', ping: 'get_ctrader_ping_time', fields: [
    { key: 'access_token', label: 'Access token', secret: true },
    { key: 'refresh_token', label: 'Refresh token', secret: true },
    { key: 'account_id', label: 'Account id', type: 'number' },
    { key: 'is_live', label: 'Live account', type: 'checkbox' },
  ] },
  { id: 'binance', badge: '/assets/icons/binance.png', label: 'Binance spot', url: 'wss://stream.binance.com:9443/ws', history: 'https://api.binance.com/api/v3', fields: keyFields, ping: 'get_websocket_ping_time' },
  { id: 'binance_futures', badge: '/assets/icons/binance.png', label: 'Binance futures', url: 'wss://fstream.binance.com/ws', history: 'https://fapi.binance.com/fapi/v1', fields: keyFields, ping: 'get_websocket_ping_time' },
  { id: 'bybit', badge: '/assets/icons/bybit.png', label: 'Bybit', url: 'wss://stream.bybit.com/v5/public/spot', fields: keyFields, ping: 'get_websocket_ping_time' },
  { id: 'vizovud', badge: '/assets/vizovud-49de4a2f.png', label: 'Vizovud', url: '', fields: [{ key: 'token', label: 'Token', secret: true }], ping: 'get_websocket_ping_time' },
  { id: 'fxcm', label: 'FXCM', url: '', fields: [{ key: 'token', label: 'Token', secret: true }], ping: 'get_websocket_ping_time' },
];

export const connectionForm = {
  chosen: signal(providers[0].id),
  url: signal(providers[0].url),
  historyUrl: signal(providers[0].history ?? ''),
  values: signal<Record<string, string | boolean>>({}),
};

export function chosenProvider(): Provider {
  return providers.find((x) => x.id === connectionForm.chosen.value) ?? providers[0];
}

// Another provider: its own address and history defaults, no credentials of the last one.
export function chooseProvider(id: string): void {
  const p = providers.find((x) => x.id === id);
  if (!p) return;
  connectionForm.chosen.value = p.id;
  connectionForm.url.value = p.url;
  connectionForm.historyUrl.value = p.history ?? '';
  connectionForm.values.value = { ...(p.defaults ?? {}) };
}

export function setField(key: string, value: string | boolean): void {
  connectionForm.values.value = { ...connectionForm.values.value, [key]: value };
}

// The credentials the provider's connect takes: filled fields only, numbers as numbers.
export function credentialsOf(p: Provider, values: Record<string, string | boolean>): Record<string, unknown> | null {
  const credentials: Record<string, unknown> = { ...(p.fixed ?? {}) };
  for (const f of p.fields) {
    const v = values[f.key];
    if (v === undefined || v === '') continue;
    credentials[f.key] = f.type === 'number' ? Number(v) : v;
  }
  return Object.keys(credentials).length ? credentials : null;
}

// The demo broker `make run` starts beside the program, as `get_demo_broker` tells it.
export interface DemoBroker { address: string; history_url?: string | null }

export const demoProviderId = 'demo';

// Offers the demo broker first among the providers, address and history
// address filled in, and picks it when the trader has not started on the
// form: any account number is a demo account there, so Connect is enough.
export function offerDemoBroker(demo: DemoBroker | null | undefined): void {
  if (!demo || typeof demo.address !== 'string' || !demo.address.trim()) return;
  const fresh = connectionForm.chosen.value === providers[0].id && connectionForm.url.value === providers[0].url
    && connectionForm.historyUrl.value === (providers[0].history ?? '') && !Object.keys(connectionForm.values.value).length;
  const provider: Provider = {
    id: demoProviderId, label: 'Demo broker (this computer)', protocol: 'tcp', url: demo.address.trim(),
    history: (demo.history_url ?? '').trim(), ping: 'get_tcp_ping_time',
    fields: [{ key: 'account_number', label: 'Account number', type: 'number' }],
    defaults: { account_number: '1001' }, fixed: { password: '' },
  };
  const at = providers.findIndex((p) => p.id === demoProviderId);
  if (at >= 0) providers[at] = provider;
  else providers.unshift(provider);
  if (fresh || connectionForm.chosen.value === demoProviderId) chooseProvider(demoProviderId);
}

// Asks the back end once at start; a back end without it offers nothing.
export async function loadDemoBroker(b: Pick<Backend, 'invoke'> = backend): Promise<void> {
  try {
    offerDemoBroker(await b.invoke<DemoBroker | null>('get_demo_broker', {}));
  } catch {
    // No demo broker: the form keeps its usual first provider.
  }
}
