// Provider choice, the credentials each needs, connect and disconnect, status and ping.
import { useEffect, useState } from 'preact/hooks';
import { chooseProvider, chosenProvider, connectionForm, providers, setField, type Field } from '../../stores/connection/connectionForm';
import { link, linkState } from '../../stores/connection/link';
import { statusWords } from '../../stores/connection/status';
import { connecting, connectLink, disconnectLink } from '../../stores/connection/connect';
import { workTab } from '../../stores/layout/selection';
import { run } from '../../commands';
import { keepPassword } from '../../stores/layout/restore';
import { accountLabel, chooseAccount, signIn, startSignIn } from '../../stores/connection/ctraderSignIn';

export function Connection() {
  const { chosen, url, historyUrl, values } = connectionForm;
  const p = chosenProvider();
  const busy = connecting.value;

  const connect = (e: Event) => {
    e.preventDefault();
    void connectLink();
  };
  const disconnect = () => void disconnectLink();
  const measure = async () => {
    const r = await run<number>(p.ping, {});
    if (r.ok) link.ping.value = r.value;
  };
  const now = useNow(link.retryAt.value !== undefined);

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
      <ReconnectOffer />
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
        <button type="submit" name="connect" disabled={busy || (!!p.signIn && !values.value.account_id)}>{busy ? 'Connecting…' : 'Connect'}</button>
        <button type="button" name="disconnect" onClick={disconnect} disabled={link.status.value === 'disconnected'}>Disconnect</button>
        <button type="button" name="ping" onClick={measure} disabled={link.status.value !== 'connected'}>Ping</button>
      </div>
      {link.status.value !== 'connected' && link.status.value !== 'disconnected' && (
        <p class={link.status.value === 'error' ? 'error' : 'status-connecting'} data-field="connection-progress">{statusWords(linkState(), now)}</p>
      )}
      {link.error.value && <p class="error" data-field="connection-error">{link.error.value}</p>}
      {link.sessionError.value && <p class="error" data-field="connection-session-error">{link.sessionError.value}</p>}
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

// A clock for the countdown to the link's next attempt, ticking only while there is one.
function useNow(ticking: boolean): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!ticking) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [ticking]);
  return ticking ? now : Date.now();
}

// The offer stands while the link is down and the form still holds that provider.
function currentOffer() {
  const offer = link.offer.value;
  return offer && link.status.value === 'disconnected' && chosenProvider().id === offer.provider ? offer : null;
}

// What the form lacks to connect again: the secrets not kept at the last quit.
function missingSecrets(): string[] {
  return chosenProvider().fields.filter((f) => f.secret && !connectionForm.values.value[f.key]).map((f) => f.label.toLowerCase());
}

// The link the trader had at the last quit, one click from being connected again.
export function ReconnectOffer() {
  const offer = currentOffer();
  if (!offer) return null;
  const needs = missingSecrets();
  return (
    <div class="row reconnect" data-field="reconnect-offer">
      <span>At the last quit you were connected to {offer.label}{offer.account && `, account ${offer.account}`}.
        {needs.length > 0 && ` Type the ${needs.join(' and ')} below to connect again.`}</span>
      {needs.length === 0 && <button type="button" name="reconnect" disabled={connecting.value} onClick={() => void connectLink()}>Reconnect</button>}
      <button type="button" name="dismiss-reconnect" class="icon" title="Not now" onClick={() => (link.offer.value = null)}><i class="codicon codicon-close" /></button>
    </div>
  );
}

export function StatusBar() {
  const s = link.status.value;
  const connected = s === 'connected';
  const now = useNow(link.retryAt.value !== undefined);
  const offer = currentOffer();
  return (
    <span class={`status status-${s}`} data-field="connection-status" title={s === 'error' ? link.error.value : link.sessionError.value || undefined}>
      <i class="codicon codicon-circle-filled" /> {statusWords(linkState(), now)}
      {connected && link.account.value && ` · account ${link.account.value}`}
      {connected && link.ping.value !== undefined && ` · ${link.ping.value} ms`}
      {connected && link.sessionError.value && <span class="status-error" data-field="session-error"> · {link.sessionError.value}</span>}
      {offer && ' · '}
      {offer && (
        <button type="button" name="status-reconnect" class="link" disabled={connecting.value} onClick={() => { if (missingSecrets().length) workTab.value = 'connection'; else void connectLink(); }}
          title={`Connect again to ${offer.label}${offer.account ? `, account ${offer.account}` : ''}`}>Reconnect</button>
      )}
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
