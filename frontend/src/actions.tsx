// The one action that changes the tunnel or the session (connect, disconnect, emergency
// restore, a visible key refresh, sign-out). It belongs to the shell, not to a screen: a
// Connect keeps running while the user visits Settings, and no second action starts
// beside it from a fresh main screen. What an action ends with (its failure, the manual
// guide it opens) stays here too, so leaving the screen does not lose it.
import { createContext, useContext, useState, useSyncExternalStore, type ReactNode } from "react";
import { BridgeTimeout, UNREACHABLE_PREFIX, callBridge, errorText, onBridgeEvent } from "./bridge";
import {
  connectErrorText,
  failureRecord,
  isEmptyRecord,
  notConnected,
  shouldOpenManual,
  withLocalFacts,
  type ConnStatus,
} from "./connection";
import { fillPlaceholder, type TFunction } from "./texts";

export type ActionKind = "connect" | "disconnect" | "emergency" | "refresh" | "signout";

// A failed action as the error line shows it. `record` is set for a refused Connect: the
// sentence and the manual guide are made from it, in the language shown at the time.
export interface Failure {
  message: string;
  record?: ConnStatus;
  noAnswerSec?: number;
}

export interface ManualRequest {
  record: ConnStatus;
  error: string;
}

export interface ActionSnapshot {
  running: ActionKind | null;
  failure: Failure | null;
  manual: ManualRequest | null;
}

// What the main screen on show takes from an action's answer.
export interface ActionResult {
  status?: ConnStatus;
  resetRates?: boolean;
  refreshKeys?: boolean;
}

// The headless bridge delivers events on their own connection, so the connect-failed
// event may trail the call's answer by a moment; it carries the machine code.
export const CONNECT_EVENT_GRACE_MS = 1000;

export function failureOf(e: unknown): Failure {
  if (e instanceof BridgeTimeout) return { message: e.message, noAnswerSec: Math.round(e.limitMs / 1000) };
  return { message: errorText(e) };
}

// A failure's message in the user's language where the page knows one: no answer, no
// application, a refused Connect's code; otherwise the message as the application wrote it.
export function failureText(f: Failure, t: TFunction): string {
  if (f.noAnswerSec !== undefined) return fillPlaceholder(t("errNoAnswer"), "seconds", String(f.noAnswerSec));
  if (f.message.startsWith(UNREACHABLE_PREFIX)) return t("errBridgeUnreachable");
  if (f.record) return connectErrorText(f.record, f.message, t);
  return f.message;
}

export class ActionStore {
  private snap: ActionSnapshot = { running: null, failure: null, manual: null };
  private readonly listeners = new Set<() => void>();
  private readonly results = new Set<(r: ActionResult) => void>();

  getSnapshot = (): ActionSnapshot => this.snap;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The main screen on show registers here for the answers of actions.
  onResult(sink: (r: ActionResult) => void): () => void {
    this.results.add(sink);
    return () => this.results.delete(sink);
  }

  get running(): ActionKind | null {
    return this.snap.running;
  }

  // Runs `work` as the one action, or refuses (false) while another runs.
  async run(kind: ActionKind, work: () => Promise<void>): Promise<boolean> {
    if (this.snap.running !== null) return false;
    this.update({ running: kind });
    try {
      await work();
    } finally {
      this.update({ running: null });
    }
    return true;
  }

  setFailure(failure: Failure | null) {
    this.update({ failure });
  }

  openManual(request: ManualRequest | null) {
    this.update({ manual: request });
  }

  // A new session starts with nothing left over from the previous one.
  reset() {
    this.update({ failure: null, manual: null });
  }

  publish(result: ActionResult) {
    for (const sink of [...this.results]) sink(result);
  }

  private update(change: Partial<ActionSnapshot>) {
    this.snap = { ...this.snap, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}

// Connect of one key: the returned status, or the failure record with the local facts
// that the manual guide needs.
export function connectKey(store: ActionStore, key: string, mode: string): Promise<boolean> {
  return store.run("connect", async () => {
    store.setFailure(null);
    let failedPayload: unknown = undefined;
    let arrived: () => void = () => {};
    const payloadArrived = new Promise<void>((resolve) => (arrived = resolve));
    const off = onBridgeEvent("connect-failed", (payload) => {
      failedPayload = payload;
      arrived();
    });
    let refreshKeys = false;
    try {
      const st = await callBridge<ConnStatus>("Connect", key);
      store.publish({ status: isEmptyRecord(st) ? notConnected : st });
      refreshKeys = st?.from_cache !== true;
    } catch (e) {
      if (e instanceof BridgeTimeout) {
        // Nothing came back to build a record from; the status poll shows what happened.
        store.setFailure(failureOf(e));
        return;
      }
      const fallback = errorText(e);
      if (failedPayload === undefined) {
        let grace: ReturnType<typeof setTimeout> | undefined;
        await Promise.race([payloadArrived, new Promise((r) => (grace = setTimeout(r, CONNECT_EVENT_GRACE_MS)))]);
        clearTimeout(grace);
      }
      let received: unknown = failedPayload;
      if (received === undefined) received = await callBridge("GetConnectionStatus").catch(() => ({}));
      const base = isEmptyRecord(received) ? notConnected : (received as ConnStatus);
      store.publish({ status: base });
      let record = failureRecord(base, fallback, mode);
      try {
        const [confPath, platform, installed] = await Promise.all([
          callBridge("GetLastConfPath"),
          callBridge("GetPlatform"),
          callBridge("WireGuardInstalled"),
        ]);
        record = withLocalFacts(record, { confPath, platform, installed });
      } catch {
        // Without those facts the dialog asks for them itself.
      }
      store.setFailure({ message: fallback, record });
      if (shouldOpenManual(record, mode)) store.openManual({ record, error: fallback });
    } finally {
      off();
    }
    if (refreshKeys) store.publish({ refreshKeys: true });
  });
}

// Disconnect, or the emergency restore (which also closes the manual guide).
export function stopTunnel(store: ActionStore, method: "Disconnect" | "EmergencyDisconnect"): Promise<boolean> {
  return store.run(method === "Disconnect" ? "disconnect" : "emergency", async () => {
    store.setFailure(null);
    try {
      const st = await callBridge<ConnStatus>(method);
      store.publish({ status: isEmptyRecord(st) ? notConnected : st, resetRates: true });
      if (method === "EmergencyDisconnect") store.openManual(null);
    } catch (e) {
      store.setFailure(failureOf(e));
    }
  });
}

// The text of a failure for places that show a bare message (sign-in, proxy actions,
// update check): the page's own sentence for no answer and no application.
export function describeError(e: unknown, t: TFunction): string {
  return failureText(failureOf(e), t);
}

const ActionsContext = createContext<ActionStore | null>(null);

export function ActionsProvider({ store, children }: { store?: ActionStore; children: ReactNode }) {
  const [own] = useState(() => store ?? new ActionStore());
  return <ActionsContext.Provider value={own}>{children}</ActionsContext.Provider>;
}

// The store and its current snapshot; re-renders on every change.
export function useActions(): [ActionStore, ActionSnapshot] {
  const store = useContext(ActionsContext);
  if (!store) throw new Error("useActions outside ActionsProvider");
  return [store, useSyncExternalStore(store.subscribe, store.getSnapshot)];
}
