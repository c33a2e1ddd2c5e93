// A stand-in for the shell's window.kelvo: methods answer from handlers (a value, or a
// function of the arguments that may throw or return a promise), every call is recorded,
// and events are emitted by hand.
type Handler = unknown | ((...args: unknown[]) => unknown);

export interface FakeBridge {
  calls: { method: string; args: unknown[] }[];
  callsOf: (method: string) => unknown[][];
  emit: (event: string, data: unknown) => void;
  set: (method: string, handler: Handler) => void;
  listeners: (event: string) => number;
}

export function installBridge(handlers: Record<string, Handler> = {}): FakeBridge {
  const table: Record<string, Handler> = { ...handlers };
  const subscribers = new Map<string, Set<(data: unknown) => void>>();
  const calls: { method: string; args: unknown[] }[] = [];
  const App = new Proxy({} as Record<string, (...args: unknown[]) => Promise<unknown>>, {
    get(_, name: string) {
      if (!(name in table)) return undefined;
      return async (...args: unknown[]) => {
        calls.push({ method: name, args });
        const h = table[name];
        if (typeof h === "function") {
          try {
            return await (h as (...a: unknown[]) => unknown)(...args);
          } catch (e) {
            // The shell rejects with the error's text, not an Error.
            throw e instanceof Error ? e.message : e;
          }
        }
        return structuredClone(h);
      };
    },
  });
  window.kelvo = {
    App,
    on(event, callback) {
      if (!subscribers.has(event)) subscribers.set(event, new Set());
      subscribers.get(event)!.add(callback);
      return () => subscribers.get(event)!.delete(callback);
    },
  };
  return {
    calls,
    callsOf: (method) => calls.filter((c) => c.method === method).map((c) => c.args),
    emit: (event, data) => subscribers.get(event)?.forEach((cb) => cb(data)),
    set: (method, handler) => {
      table[method] = handler;
    },
    listeners: (event) => subscribers.get(event)?.size ?? 0,
  };
}

export function fail(text: string): () => never {
  return () => {
    throw new Error(text);
  };
}
