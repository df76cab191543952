// The page's only way to the back end: the bridge the shell injects
// (window.__ZZ__), every command called through it, and the one place where
// a failure is made into the trader's words, from whatever the back end or a
// venue answered: no command names, no JSON, and what to do about it. Every
// call is asynchronous; nothing here blocks the page.
export type Unlisten = () => void;

export interface Backend {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, callback: (payload: unknown) => void): Promise<Unlisten>;
}

interface Injected {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<() => unknown>;
  // How often at most the back end hands the page a quote batch, in ms.
  quotesEveryMs?: number;
}

declare global {
  interface Window {
    __ZZ__?: Injected;
  }
}

// The text of a failed command, as the user is shown it.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  // An error kind with its text, as {"InvalidConfig": "..."}.
  if (e && typeof e === 'object' && !Array.isArray(e)) {
    const entries = Object.entries(e);
    if (entries.length === 1 && typeof entries[0][1] === 'string') return `${entries[0][0]}: ${entries[0][1]}`;
  }
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

const absent: Backend = {
  invoke: () => Promise.reject('The back end is not reachable from this page'),
  listen: () => Promise.resolve(() => {}),
};

function fromInjected(zz: Injected): Backend {
  return {
    invoke: <T>(cmd: string, args?: Record<string, unknown>) => zz.invoke(cmd, args ?? {}) as Promise<T>,
    listen: async (event, callback) => {
      const stop = await zz.listen(event, callback);
      return () => void stop();
    },
  };
}

export const backend: Backend =
  typeof window !== 'undefined' && window.__ZZ__ ? fromInjected(window.__ZZ__) : absent;

// A command whose back end is not part of this build answers with one of
// these texts; views show them as "not available in this build".
export function isNotBuilt(text: string): boolean {
  return /not available in this build|not built|not supported in this build|unknown command|not allowed/i.test(text);
}

// Where a failed command is told: the log and, unless the caller says it
// itself, a toast. The entry connects the page's notices here.
let report: (error: string, quiet: boolean) => void = () => {};
export function reportFailures(to: (error: string, quiet: boolean) => void): void {
  report = to;
}

// Runs a command; a failure is shown to the user and returned in the words
// the trader reads (`error`), beside the back end's own text (`raw`), which
// goes to the log.
export async function run<T>(cmd: string, args: Record<string, unknown> = {}, quiet = false): Promise<{ ok: true; value: T } | { ok: false; error: string; raw: string }> {
  try {
    return { ok: true, value: await backend.invoke<T>(cmd, args) };
  } catch (e) {
    const raw = errorText(e);
    const error = failureText(raw, cmd);
    // The back end's own words stay in the developer's console.
    console.warn(`${cmd}: ${raw}`);
    report(error, quiet);
    return { ok: false, error, raw };
  }
}

// What the trader was doing when a command failed, as "Could not <doing>".
const doing: Record<string, string> = {
  connect_provider: 'connect',
  stop_provider: 'disconnect',
  get_tcp_ping_time: 'measure the ping',
  get_websocket_ping_time: 'measure the ping',
  get_ctrader_ping_time: 'measure the ping',
  ctrader_sign_in_start: 'start the cTrader sign-in',
  ctrader_sign_in_complete: 'finish the cTrader sign-in',
  'plugin:opener|open_url': 'open the browser',
  add_to_watchlist: 'add the symbol',
  remove_from_watchlist: 'remove the symbol',
  place_order: 'send the order',
  place_tcp_order: 'send the order',
  modify_order: 'change the order',
  cancel_order: 'cancel the order',
  close_position: 'close the position',
  community_login: 'sign in',
  community_logout: 'sign out',
  community_get_status: 'read the community status',
  community_get_online_devices: 'list your devices',
  ai_chat_stream: 'send the message',
  run_backtest: 'start the back-test',
  cancel_backtest: 'cancel the back-test',
  check_update_available_custom: 'check for updates',
  download_update_exe: 'download the update',
  restart_with_update: 'install the update',
  fs_create_file: 'create the file',
  fs_read_file: 'open the file',
  fs_update_file: 'save the file',
  fs_scan_workspace: 'read the workspace',
  dsl_register_strategy: 'start the strategy',
  dsl_unregister_strategy: 'stop the strategy',
  dsl_register_indicator: 'add the indicator',
  dsl_unregister_indicator: 'remove the indicator',
  rust_chart_data_lazy_loader_create: 'load the chart',
  rust_chart_data_lazy_loader_execute_request: 'load the chart history',
  request_more_ticks: 'load more history',
  set_panel_sizes: 'keep the panel sizes',
};

// A field's key in words: "account_number" and "accountNumber" read "account number".
function words(key: string): string {
  return key.replace(/([a-z0-9])([A-Z])/g, '$1 $2').replace(/[_-]+/g, ' ').toLowerCase().trim();
}

const loginRefused = 'The login was refused. Check the account number and password (or the key), then try again.';
// The community account is signed in with an e-mail or user name, not a broker's account number.
const hintFor: Record<string, Record<string, string>> = {
  community_login: { [loginRefused]: 'The sign-in was refused. Check the e-mail or user name and the password, then try again.' },
};

// Known causes, with what the trader can do about each.
const causes: [RegExp, string][] = [
  [/not available in this build|not built|not supported in this build|^Command [a-z0-9_]+ not found$/i,
    'This is not available in this build of the program.'],
  [/connection refused|econnrefused|os error 111|actively refused/i,
    'Nothing answered at that address. Check the address and that the broker is running, then try again.'],
  [/timed? ?out|timeout|os error 110/i, 'The other side did not answer in time. Check your network connection and try again.'],
  [/resolve|not known|no such host|host not found|os error -2\b|getaddrinfo/i,
    'That address could not be found. Check it for typing mistakes.'],
  [/credentials required/i, 'Fill in the account number and password, then try again.'],
  [/invalid credentials|authenticat|unauthori[sz]ed|wrong password|login failed|invalid password|401\b/i, loginRefused],
  [/certificate|tls|ssl handshake/i, 'The secure connection could not be checked. Make sure the address is the venue\'s own.'],
  [/network is unreachable|no route to host|os error 101|os error 113/i, 'Your network cannot reach that address. Check your connection.'],
  [/connection reset|broken pipe|eof|closed by/i, 'The connection was closed by the other side. Try again in a moment.'],
  [/is quitting/i, 'The program is closing.'],
];

// The reason out of a JSON answer: its message, error or text field, or the
// only text it holds.
function fromJson(text: string): string | undefined {
  const t = text.trim();
  if (!/^[[{]/.test(t)) return undefined;
  try {
    const v = JSON.parse(t) as unknown;
    const pick = (o: unknown, depth: number): string | undefined => {
      if (typeof o === 'string') return o;
      if (!o || typeof o !== 'object' || depth > 3) return undefined;
      const rec = o as Record<string, unknown>;
      for (const k of ['message', 'msg', 'error', 'reason', 'detail', 'text', 'description'])
        if (k in rec) {
          const p = pick(rec[k], depth + 1);
          if (p) return p;
        }
      for (const x of Object.values(rec)) {
        const p = pick(x, depth + 1);
        if (p) return p;
      }
      return undefined;
    };
    return pick(v, 0) ?? '';
  } catch {
    // Cut-off JSON: nothing in it is for the trader.
    return '';
  }
}

// The reason of a failure in plain words: prefixes naming commands or error
// kinds removed, JSON read for its message, argument errors told as fields.
export function plainReason(raw: string): string {
  let t = String(raw ?? '').trim();
  const json = fromJson(t);
  if (json !== undefined) t = json.trim() || 'The answer could not be read.';
  const missing = /missing required key `?([A-Za-z0-9_]+)`?/.exec(t);
  if (missing) return `The ${words(missing[1])} is missing. Fill it in and try again.`;
  const invalid = /invalid args `([^`]+)` for command `[^`]+`/.exec(t);
  if (invalid) return `The ${words(invalid[1])} is not valid. Check it and try again.`;
  t = t.replace(/^Command [a-z0-9_]+ (?:failed|refused):\s*/i, '');
  if (/^Command [a-z0-9_]+ (?:is not available in this build|not found)$/i.test(t)) return causes[0][1];
  // "connect_provider: …", "InvalidConfig: …": a name before the reason.
  for (let i = 0; i < 4; i++) {
    const m = /^(?:[a-z][a-z0-9]*(?:_[a-z0-9]+)+|[A-Z][a-z]+(?:[A-Z][a-z0-9]*)+)\s*:\s*/.exec(t);
    if (!m) break;
    t = t.slice(m[0].length);
  }
  // A command name left inside the sentence.
  t = t.replace(/`?\b[a-z]+(?:_[a-z0-9]+){1,}\b`?/g, (name) => (name.replace(/`/g, '') in doing ? 'the request' : words(name.replace(/`/g, ''))));
  t = t.replace(/\s*\(os error -?\d+\)/g, '');
  // "Failed to connect: …" says again what the message starts with.
  t = t.replace(/^(?:failed|unable) to [a-z ]{2,30}:\s*/i, '');
  if (!t) return 'Something went wrong.';
  return t[0].toUpperCase() + t.slice(1);
}

// A failed command as the trader is told it: what could not be done, why,
// and what to do.
export function failureText(raw: string, cmd?: string): string {
  const reason = plainReason(raw);
  const cause = causes.find(([re]) => re.test(raw) || re.test(reason))?.[1];
  const hint = cause && cmd ? hintFor[cmd]?.[cause] ?? cause : cause;
  const what = cmd && doing[cmd] ? `Could not ${doing[cmd]}` : '';
  const because = hint && hint !== reason ? (sameIdea(reason, hint) ? hint : `${withStop(reason)} ${hint}`) : withStop(reason);
  return what ? `${what}: ${lowerFirst(because)}` : because;
}

function withStop(s: string): string {
  return /[.!?]$/.test(s) ? s : `${s}.`;
}
// Venues' names open their own refusals ("Binance refused the API key").
const names = /^(?:Binance|Bybit|Vizovud|MetaTrader|FXCM|cTrader)\b/;
function lowerFirst(s: string): string {
  // A name (EURUSD, TCP, a venue) keeps its capitals.
  return /^[A-Z][a-z]/.test(s) && !names.test(s) ? s[0].toLowerCase() + s.slice(1) : s;
}
// The hint alone says it when the reason is only a bare cause ("Connection refused").
function sameIdea(reason: string, hint: string): boolean {
  return reason.split(/\s+/).length <= 4 && !hint.startsWith(reason);
}
