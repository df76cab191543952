// The page's only way to the back end: the bridge the shell injects
// (window.__ZZ__). Every call is asynchronous; nothing here blocks the page.
export type Unlisten = () => void;

export interface Backend {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, callback: (payload: unknown) => void): Promise<Unlisten>;
}

interface Injected {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Promise<() => unknown>;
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
