// The connection form's state. It lives outside the view: the view is made
// anew whenever its tab is shown again, and what the trader typed (and the
// provider chosen) must still be there.
import { signal } from '@preact/signals';

export interface Field { key: string; label: string; secret?: boolean; type?: 'text' | 'number' | 'checkbox' }
export interface Provider { id: string; label: string; protocol?: string; url: string; history?: string; fields: Field[]; ping: string; badge?: string }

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
  connectionForm.values.value = {};
}

export function setField(key: string, value: string | boolean): void {
  connectionForm.values.value = { ...connectionForm.values.value, [key]: value };
}

// The credentials the provider's connect takes: filled fields only, numbers as numbers.
export function credentialsOf(p: Provider, values: Record<string, string | boolean>): Record<string, unknown> | null {
  const credentials: Record<string, unknown> = {};
  for (const f of p.fields) {
    const v = values[f.key];
    if (v === undefined || v === '') continue;
    credentials[f.key] = f.type === 'number' ? Number(v) : v;
  }
  return Object.keys(credentials).length ? credentials : null;
}
