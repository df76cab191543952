// Provider choice, the credentials each needs, connect and disconnect, status and ping.
import { useSignal } from '@preact/signals';
import { chooseProvider, chosenProvider, connectionForm, credentialsOf, historyOf, providers, setField, type Field } from '../../stores/connection/connectionForm';
import { market, refreshWatchlist } from '../../stores/events';
import { link, type LinkStatus } from '../../stores/connection/link';
import { run } from '../../commands';
import { keepPassword } from '../../stores/layout/restore';
import { accountLabel, chooseAccount, signIn, startSignIn } from '../../stores/connection/ctraderSignIn';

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
    // The venues' start-up (account, catalogue, prices) reads over the web-request service.
    if (p.venue) await run('initialize_rust_webrequest', {}, true);
    const r = await run('connect_provider', { providerId: p.id, url: p.venue ? '' : url.value, protocol: p.protocol ?? 'websocket',
      credentials: credentialsOf(p, values.value) });
    busy.value = false;
    if (!r.ok) {
      link.status.value = 'error';
      link.error.value = r.error;
      return;
    }
    link.provider.value = p.id;
    link.historyUrl.value = historyOf(p, values.value, historyUrl.value);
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
      {link.status.value !== 'connected' && p.signIn && (
        <p class="lead" data-field="first-steps">
          Press <strong>Sign in</strong> to sign in to cTrader in your browser, pick the account, then press <strong>Connect</strong>.
          Live prices then appear in the market watch on the left.
        </p>
      )}
      {link.status.value !== 'connected' && !p.signIn && (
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
      {p.protocol !== 'ctrader' && !p.venue && (
        <label>Address<input name="url" value={url.value} onInput={(e) => (url.value = (e.target as HTMLInputElement).value)} /></label>
      )}
      {!p.venue && !p.signIn && (
        <label>Candle history URL
          <input name="history" value={historyUrl.value} placeholder="http://host:port" onInput={(e) => (historyUrl.value = (e.target as HTMLInputElement).value)} />
        </label>
      )}
      {p.signIn && <CTraderSignIn />}
      {p.fields.filter((f) => !f.hidden).map((f) => <FieldInput field={f} value={values.value[f.key]} />)}
      {p.fields.some((f) => f.secret) && (
        <label class="check"><input type="checkbox" name="keep-password" checked={keepPassword.value}
          onChange={(e) => (keepPassword.value = (e.target as HTMLInputElement).checked)} />Keep the password for the next start (stored sealed)</label>
      )}
      <div class="row">
        <button type="submit" name="connect" disabled={busy.value || (!!p.signIn && !values.value.account_id)}>{busy.value ? 'Connecting…' : 'Connect'}</button>
        <button type="button" name="disconnect" onClick={disconnect} disabled={link.status.value === 'disconnected'}>Disconnect</button>
        <button type="button" name="ping" onClick={measure} disabled={link.status.value !== 'connected'}>Ping</button>
      </div>
      {link.error.value && <p class="error" data-field="connection-error">{link.error.value}</p>}
    </form>
  );
}

// Sign in through the browser, then pick one of the accounts it lists.
function CTraderSignIn() {
  const chosenId = String(connectionForm.values.value.account_id ?? '');
  const accounts = signIn.accounts.value;
  // An account chosen before this start: its tokens are still kept.
  const options = accounts.length ? accounts : chosenId ? [{ accountId: Number(chosenId), live: !!connectionForm.values.value.is_live }] : [];
  const step = signIn.step.value;
  return (
    <div class="sign-in" data-field="ctrader-sign-in">
      <div class="row">
        <button type="button" name="sign-in" onClick={() => void startSignIn()} disabled={step === 'checking'}>
          {options.length ? 'Sign in again' : 'Sign in'}
        </button>
      </div>
      {signIn.message.value && (
        <p class={step === 'failed' ? 'error' : 'hint'} data-field="sign-in-status">{signIn.message.value}</p>
      )}
      {options.length > 0 && (
        <label>Account
          <select name="account_id" value={chosenId} onChange={(e) => {
            const a = options.find((x) => String(x.accountId) === (e.target as HTMLSelectElement).value);
            if (a) chooseAccount(a);
          }}>
            {options.map((a) => <option value={String(a.accountId)}>{accountLabel(a)}</option>)}
          </select>
        </label>
      )}
    </div>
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

// A PEM key from its file: read in the page, never sent anywhere but the connect.
async function loadKeyFile(key: string, input: HTMLInputElement): Promise<void> {
  const file = input.files?.[0];
  if (!file) return;
  setField(key, (await file.text()).trim());
  input.value = '';
}

function FieldInput({ field: f, value }: { field: Field; value: string | boolean | undefined }) {
  if (f.type === 'checkbox') {
    return (
      <label class="check">{f.label}
        <input type="checkbox" name={f.key} checked={!!value} onChange={(e) => setField(f.key, (e.target as HTMLInputElement).checked)} />
      </label>
    );
  }
  if (f.type === 'select') {
    return (
      <label>{f.label}
        <select name={f.key} value={String(value ?? f.options?.[0]?.value ?? '')} onChange={(e) => setField(f.key, (e.target as HTMLSelectElement).value)}>
          {f.options?.map((o) => <option value={o.value}>{o.label}</option>)}
        </select>
      </label>
    );
  }
  if (f.type === 'keytext') {
    return (
      <label>{f.label}
        <textarea name={f.key} rows={3} autocomplete="off" spellcheck={false} placeholder={f.hint} class="key-text"
          value={String(value ?? '')} onInput={(e) => setField(f.key, (e.target as HTMLTextAreaElement).value)} />
        <input type="file" name={`${f.key}-file`} accept=".pem,.key,.txt"
          onChange={(e) => void loadKeyFile(f.key, e.target as HTMLInputElement)} />
      </label>
    );
  }
  return (
    <label>{f.label}
      <input name={f.key} type={f.secret ? 'password' : 'text'} autocomplete="off" value={String(value ?? '')}
        onInput={(e) => setField(f.key, (e.target as HTMLInputElement).value)} />
    </label>
  );
}
