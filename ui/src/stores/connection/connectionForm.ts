// The connection form's state. It lives outside the view: the view is made
// anew whenever its tab is shown again, and what the trader typed (and the
// provider chosen) must still be there.
import { signal } from '@preact/signals';
import { backend, type Backend } from '../../commands';

export interface Field {
  key: string; label: string; secret?: boolean;
  type?: 'text' | 'number' | 'checkbox' | 'select' | 'keytext';
  options?: { value: string; label: string }[];
  hint?: string;
  // Filled by the form itself (the cTrader sign-in picks the account), not typed.
  hidden?: boolean;
}
// `defaults`: field values a fresh form starts with; `fixed`: credentials sent without a field;
// `venue`: the back end finds the venue's addresses from the account type and
// the test-network choice, so the form asks for no address.
export interface Provider {
  id: string; label: string; protocol?: string; url: string; history?: string; fields: Field[]; ping: string; badge?: string;
  defaults?: Record<string, string>; fixed?: Record<string, unknown>; venue?: boolean; testHistory?: string;
  // Signs in through the browser instead of asking for a token.
  signIn?: boolean;
}

const tcpFields: Field[] = [
  { key: 'account_number', label: 'Account number', type: 'number' },
  { key: 'password', label: 'Password', secret: true },
];
const testnet: Field = { key: 'testnet', label: 'Test network', type: 'checkbox' };
// The WebSocket API signs in with an Ed25519 key: its private key in PEM form.
const binanceFields: Field[] = [
  { key: 'apiKey', label: 'API key' },
  { key: 'apiSecret', label: 'Private key (Ed25519, PEM)', secret: true, type: 'keytext',
    hint: 'Paste the private key or choose its file' },
  testnet,
];
const bybitFields: Field[] = [
  { key: 'apiKey', label: 'API key' },
  { key: 'apiSecret', label: 'API secret', secret: true },
  { key: 'account_type', label: 'Account type', type: 'select', options: [
    { value: 'spot', label: 'Spot' }, { value: 'linear', label: 'USDT perpetual' }] },
  testnet,
];

export const providers: Provider[] = [
  { id: 'tcp', label: 'TCP broker server', protocol: 'tcp', url: '127.0.0.1:9000', fields: tcpFields, ping: 'get_tcp_ping_time' },
  { id: 'mt5', badge: '/assets/mt5-92eab11f.png', label: 'MetaTrader 5', protocol: 'tcp', url: '127.0.0.1:9001', fields: tcpFields, ping: 'get_tcp_ping_time' },
  // The tokens of the sign-in stay in the back end: an empty one asks it for them.
  // Its candles come from the Open API link itself, by the service's own address.
  { id: 'ctrader', badge: '/assets/ctrader-8b71f07f.png', label: 'cTrader', protocol: 'ctrader', url: '', ping: 'get_ctrader_ping_time',
    history: 'https://openapi.ctrader.com',
    signIn: true, fixed: { access_token: '' }, fields: [
      { key: 'account_id', label: 'Account', type: 'number', hidden: true },
      { key: 'is_live', label: 'Live account', type: 'checkbox', hidden: true },
    ] },
  { id: 'binance', badge: '/assets/icons/binance.png', label: 'Binance spot', url: '', venue: true, fixed: { account_type: 'spot' },
    history: 'https://api.binance.com/api/v3', testHistory: 'https://testnet.binance.vision/api/v3', fields: binanceFields, ping: 'get_websocket_ping_time' },
  { id: 'binance_futures', badge: '/assets/icons/binance.png', label: 'Binance futures', url: '', venue: true, fixed: { account_type: 'futures' },
    history: 'https://fapi.binance.com/fapi/v1', testHistory: 'https://testnet.binancefuture.com/fapi/v1', fields: binanceFields, ping: 'get_websocket_ping_time' },
  { id: 'bybit', badge: '/assets/icons/bybit.png', label: 'Bybit', url: '', venue: true, fields: bybitFields, ping: 'get_websocket_ping_time' },
  // Vizovud signs in with the account number and password (the link's login reads them as key and secret).
  { id: 'vizovud', badge: '/assets/vizovud-49de4a2f.png', label: 'Vizovud', url: '', ping: 'get_websocket_ping_time', fields: [
    { key: 'apiKey', label: 'Account number' },
    { key: 'apiSecret', label: 'Password', secret: true },
  ] },
  // FXCM admits the price stream by the account's access token.
  { id: 'fxcm', label: 'FXCM', url: '', fields: [{ key: 'access_token', label: 'Access token', secret: true }], ping: 'get_websocket_ping_time' },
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

// The credentials the provider's connect takes: filled fields only, numbers as
// numbers, a choice's first option when none was made, and what the entry fixes.
export function credentialsOf(p: Provider, values: Record<string, string | boolean>): Record<string, unknown> | null {
  const credentials: Record<string, unknown> = { ...(p.fixed ?? {}) };
  for (const f of p.fields) {
    let v: string | boolean | undefined = values[f.key];
    if ((v === undefined || v === '') && f.type === 'select') v = f.options?.[0]?.value;
    if (v === undefined || v === '') continue;
    credentials[f.key] = f.type === 'number' ? Number(v) : typeof v === 'string' && f.type !== 'keytext' ? v.trim() : v;
  }
  return Object.keys(credentials).length ? credentials : null;
}

// Where candle history comes from for the provider as the form now stands.
export function historyOf(p: Provider, values: Record<string, string | boolean>, typed: string): string {
  if (!p.venue && !p.signIn) return typed.trim();
  return String((values.testnet && p.testHistory) || p.history || '');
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
