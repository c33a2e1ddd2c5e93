// The page's only way to the application: the methods the shell binds on window.kelvo.App
// (each returns a promise, rejected with the error's text) and its event subscription.

type BridgeMethod = (...args: unknown[]) => Promise<unknown>;
interface KelvoBridge {
  App?: Record<string, BridgeMethod | undefined>;
  on?: (event: string, callback: (data: unknown) => void) => () => void;
}

declare global {
  interface Window {
    kelvo?: KelvoBridge;
  }
}

function bridge(): KelvoBridge | undefined {
  return typeof window === "undefined" ? undefined : window.kelvo;
}

function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  return new Error(typeof reason === "string" ? reason : String(reason));
}

export function hasBridgeMethod(method: string): boolean {
  return typeof bridge()?.App?.[method] === "function";
}

export async function callBridge<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  if (typeof window === "undefined") throw new Error("no window");
  const fn = bridge()?.App?.[method];
  if (typeof fn !== "function") throw new Error(`bridge binding for ${method} is missing`);
  try {
    return (await fn(...args)) as T;
  } catch (e) {
    throw asError(e);
  }
}

// Subscribes to an application event; the returned function unsubscribes. Without a
// bridge there are no events and nothing to undo.
export function onBridgeEvent(event: string, callback: (data: unknown) => void): () => void {
  const on = bridge()?.on;
  if (typeof on !== "function") return () => {};
  try {
    const off = on(event, callback);
    return typeof off === "function" ? off : () => {};
  } catch {
    return () => {};
  }
}

export function errorText(e: unknown): string {
  return asError(e).message;
}

export async function copyText(text: string): Promise<boolean> {
  if (!text) return false;
  try {
    if (!navigator.clipboard?.writeText) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // The web view may refuse the clipboard interface; the old copy command still works there.
    try {
      const area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.className = "copy-buffer";
      document.body.appendChild(area);
      area.select();
      let copied = false;
      try {
        copied = document.execCommand("copy");
      } finally {
        area.remove();
      }
      return copied;
    } catch {
      return false;
    }
  }
}
