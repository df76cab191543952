// Provider choice, the credentials each needs, connect and disconnect, status and ping.
import { useSignal } from '@preact/signals';
import { chooseProvider, chosenProvider, connectionForm, credentialsOf, providers, setField } from '../connectionForm';
import { link, market, refreshWatchlist, run, type LinkStatus } from '../app';

export function Connection() {
  const { chosen, url, historyUrl, values } = connectionForm;
  const busy = useSignal(false);
  const p = chosenProvider();

  const connect = async (e: Event) => {
    e.preventDefault();
    busy.value = true;
    link.status.value = 'connecting';
    link.error.value = '';
    // Another venue offers other symbols.
    market.catalogue.value = new Set();
    const r = await run('connect_provider', { providerId: p.id, url: url.value, protocol: p.protocol ?? 'websocket',
      credentials: credentialsOf(p, values.value) });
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
      {link.status.value !== 'connected' && (
        <p class="lead" data-field="first-steps">
          Press <strong>Connect</strong> to reach the market at the address below. Live prices then appear in the
          market watch on the left; click a symbol there to open its chart, and trade from the ticket on the right.
        </p>
      )}
      <label>Provider
        <span class="row venue-choice">
        {p.badge ? <img class="venue" src={p.badge} alt="" data-field="venue-badge" /> : <i class="codicon codicon-server venue" />}
        <select value={chosen.value} onChange={(e) => chooseProvider((e.target as HTMLSelectElement).value)}>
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
                onChange={(e) => setField(f.key, (e.target as HTMLInputElement).checked)} />
            : <input name={f.key} type={f.secret ? 'password' : 'text'} autocomplete="off" value={String(values.value[f.key] ?? '')}
                onInput={(e) => setField(f.key, (e.target as HTMLInputElement).value)} />}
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

const statusWords: Record<LinkStatus, string> = {
  disconnected: 'Not connected',
  connecting: 'Connecting…',
  connected: 'Connected',
  error: 'Not connected: the connection failed',
};

export function StatusBar() {
  const s = link.status.value;
  const connected = s === 'connected';
  return (
    <span class={`status status-${s}`} data-field="connection-status" title={s === 'error' ? link.error.value : undefined}>
      <i class="codicon codicon-circle-filled" /> {statusWords[s]}
      {connected && link.account.value && ` · account ${link.account.value}`}
      {connected && link.ping.value !== undefined && ` · ${link.ping.value} ms`}
    </span>
  );
}
