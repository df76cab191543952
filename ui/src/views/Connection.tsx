// Provider choice, the credentials each needs, connect and disconnect, status and ping.
import { useSignal } from '@preact/signals';
import { link, refreshWatchlist, run } from '../app';

interface Field { key: string; label: string; secret?: boolean; type?: 'text' | 'number' | 'checkbox' }
interface Provider { id: string; label: string; protocol?: string; url: string; history?: string; fields: Field[]; ping: string; badge?: string }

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

export function Connection() {
  const chosen = useSignal(providers[0].id);
  const url = useSignal(providers[0].url);
  const historyUrl = useSignal(providers[0].history ?? '');
  const values = useSignal<Record<string, string | boolean>>({});
  const busy = useSignal(false);
  const p = providers.find((x) => x.id === chosen.value)!;

  const connect = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    link.status.value = 'connecting';
    link.error.value = '';
    const credentials: Record<string, unknown> = {};
    for (const f of p.fields) {
      const v = values.value[f.key];
      if (v === undefined || v === '') continue;
      credentials[f.key] = f.type === 'number' ? Number(v) : v;
    }
    const r = await run('connect_provider', { providerId: p.id, url: url.value, protocol: p.protocol ?? 'websocket',
      credentials: Object.keys(credentials).length ? credentials : null });
    busy.value = false;
    if (!r.ok) {
      link.status.value = 'error';
      link.error.value = r.error;
      return;
    }
    link.provider.value = p.id;
    link.historyUrl.value = historyUrl.value.trim();
    const s = await run<boolean>('get_global_connection_status', {}, true);
    if (s.ok && s.value) link.status.value = 'connected';
    void refreshWatchlist();
  };
  const disconnect = async () => {
    await run('stop_provider', {});
    link.status.value = 'disconnected';
    link.account.value = '';
  };
  const measure = async () => {
    const r = await run<number>(p.ping, {});
    if (r.ok) link.ping.value = r.value;
  };

  return (
    <form class="connection" data-view="connection" onSubmit={connect}>
      <label>Provider
        <span class="row venue-choice">
        {p.badge ? <img class="venue" src={p.badge} alt="" data-field="venue-badge" /> : <i class="codicon codicon-server venue" />}
        <select value={chosen.value} onChange={(e) => {
          chosen.value = (e.target as HTMLSelectElement).value;
          url.value = providers.find((x) => x.id === chosen.value)!.url;
          historyUrl.value = providers.find((x) => x.id === chosen.value)!.history ?? '';
          values.value = {};
        }}>
          {providers.map((x) => <option value={x.id}>{x.label}</option>)}
        </select>
        </span>
      </label>
      {p.protocol !== 'ctrader' && (
        <label>Address<input name="url" value={url.value} onInput={(e) => (url.value = (e.target as HTMLInputElement).value)} /></label>
      )}
      <label>Candle history URL
        <input name="history" value={historyUrl.value} placeholder="http://host:port" onInput={(e) => (historyUrl.value = (e.target as HTMLInputElement).value)} />
      </label>
      {p.fields.map((f) => (
        <label>{f.label}
          {f.type === 'checkbox'
            ? <input type="checkbox" name={f.key} checked={!!values.value[f.key]}
                onChange={(e) => (values.value = { ...values.value, [f.key]: (e.target as HTMLInputElement).checked })} />
            : <input name={f.key} type={f.secret ? 'password' : 'text'} autocomplete="off" value={String(values.value[f.key] ?? '')}
                onInput={(e) => (values.value = { ...values.value, [f.key]: (e.target as HTMLInputElement).value })} />}
        </label>
      ))}
      <div class="row">
        <button type="submit" name="connect" disabled={busy.value}>{busy.value ? 'Connecting…' : 'Connect'}</button>
        <button type="button" name="disconnect" onClick={disconnect} disabled={link.status.value === 'disconnected'}>Disconnect</button>
        <button type="button" name="ping" onClick={measure} disabled={link.status.value !== 'connected'}>Ping</button>
      </div>
      {link.error.value && <p class="error" data-field="connection-error">{link.error.value}</p>}
    </form>
  );
}

export function StatusBar() {
  const s = link.status.value;
  return (
    <span class={`status status-${s}`} data-field="connection-status">
      <i class="codicon codicon-circle-filled" /> {s}
      {link.account.value && ` · account ${link.account.value}`}
      {link.ping.value !== undefined && ` · ${link.ping.value} ms`}
    </span>
  );
}
