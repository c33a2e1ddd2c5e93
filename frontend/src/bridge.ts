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

// How long the page waits for each method before it stops waiting: the method's own
// longest path plus a margin. Connect may fetch the key list (30 s), the relay
// configuration (20 s) with a proxy restart (12 s) and the key's config (30 s), then wait
// for the listener (20 s), DTLS (12 s) and three handshakes (18 + 15 + 12 s): about 170 s.
const SECOND = 1000;
export const CALL_LIMIT_MS: Readonly<Record<string, number>> = Object.freeze({
  Connect: 240 * SECOND,
  Disconnect: 90 * SECOND,
  EmergencyDisconnect: 120 * SECOND,
  RestoreNetwork: 120 * SECOND,
  Login: 90 * SECOND,
  RestoreSession: 90 * SECOND,
  Logout: 90 * SECOND,
  ListKeys: 45 * SECOND,
  ListKeysStatus: 45 * SECOND,
  StartFreeTurn: 90 * SECOND,
  StopFreeTurn: 30 * SECOND,
  RestartFreeTurn: 120 * SECOND,
  RedownloadFreeTurn: 660 * SECOND,
  CheckForUpdates: 40 * SECOND,
  DownloadUpdate: 660 * SECOND,
  ResetFreeTurnLaunchPrefs: 15 * SECOND,
  SetClientPrefs: 15 * SECOND,
});
// Simple reads and the launches of other programs.
export const DEFAULT_CALL_LIMIT_MS = 15 * SECOND;

export function callLimitMs(method: string): number {
  return Object.prototype.hasOwnProperty.call(CALL_LIMIT_MS, method) ? CALL_LIMIT_MS[method] : DEFAULT_CALL_LIMIT_MS;
}

// A call the application did not answer within its limit. The application may still be
// working on it; the page only stops waiting.
export class BridgeTimeout extends Error {
  constructor(
    readonly method: string,
    readonly limitMs: number,
  ) {
    super(`${method}: no answer from the application within ${Math.round(limitMs / SECOND)} s`);
    this.name = "BridgeTimeout";
  }
}

// The shell could not be reached at all (the headless page lost its server).
export const UNREACHABLE_PREFIX = "bridge unreachable:";

export async function callBridge<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
  if (typeof window === "undefined") throw new Error("no window");
  const fn = bridge()?.App?.[method];
  if (typeof fn !== "function") throw new Error(`bridge binding for ${method} is missing`);
  const limit = callLimitMs(method);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new BridgeTimeout(method, limit)), limit);
  });
  try {
    return (await Promise.race([Promise.resolve(fn(...args)), expired])) as T;
  } catch (e) {
    throw asError(e);
  } finally {
    clearTimeout(timer);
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
    // The web view may refuse the clipboard interface; the old copy command still works
    // there, on a focused selection. The focus goes back where it was (inside a dialog,
    // usually) once the buffer is gone.
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    try {
      const area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.className = "copy-buffer";
      document.body.appendChild(area);
      let copied = false;
      try {
        area.focus({ preventScroll: true });
        area.select();
        copied = document.execCommand("copy");
      } finally {
        area.remove();
        if (before?.isConnected) before.focus({ preventScroll: true });
      }
      return copied;
    } catch {
      return false;
    }
  }
}
