// What a running script (a strategy or an indicator) says: its log lines,
// alerts, notices and sounds, each read by the store of its kind.
import type { Backend, Unlisten } from '../../commands';
import { on } from './listen';
import { addLog, toast } from './notify';

// Script output arrives as {msg, lvl, instance_id} or as plain text. An
// instance with a name in `names` is called by it: in the line where the
// line quotes its id, else in front of the line. Without one, an engine id
// ("chart_1__MaCross_1") is called by the part the engine shows of it.
export function logText(p: unknown, names?: ReadonlyMap<string, string>): string {
  if (typeof p === 'string') return p;
  const o = p as Record<string, unknown> | null;
  const text = o?.msg ?? o?.message ?? o?.text;
  const id = o?.instance_id ? String(o.instance_id) : '';
  const said = text === undefined ? JSON.stringify(p) : String(text);
  const name = id ? names?.get(id) ?? engineName(id) : undefined;
  if (name) {
    const named = said.split(`'${id}'`).join(`'${name}'`);
    return named !== said ? named : `${name}: ${said}`;
  }
  return (id ? `${id}: ` : '') + said;
}

function engineName(id: string): string | undefined {
  const at = id.lastIndexOf('__');
  return at >= 0 && at + 2 < id.length ? id.slice(at + 2) : undefined;
}

function logLevel(p: unknown): string {
  const l = (p as { lvl?: string; level?: string } | null);
  return String(l?.lvl ?? l?.level ?? 'info').toLowerCase();
}

function beep(): void {
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    osc.connect(ctx.destination);
    osc.start();
    osc.stop(ctx.currentTime + 0.15);
  } catch {
    // No audio device: the log line is enough.
  }
}

// The `${kind}-log`, -alert, -notify and -sound events of one kind of script;
// `names` calls its instances by name, `logged` sees each log line too.
export function wireScriptOutput(b: Backend, kind: 'strategy' | 'indicator', names: () => ReadonlyMap<string, string>,
  logged?: (payload: unknown) => void): Promise<Unlisten>[] {
  return [
    on(b, `${kind}-log`, (p) => {
      addLog(kind, logLevel(p), logText(p, names()));
      logged?.(p);
    }),
    on(b, `${kind}-alert`, (p) => { addLog(kind, 'alert', logText(p, names())); toast('info', logText(p, names())); }),
    on(b, `${kind}-notify`, (p) => { addLog(kind, 'info', logText(p, names())); toast('info', logText(p, names())); }),
    on(b, `${kind}-sound`, () => beep()),
  ];
}
