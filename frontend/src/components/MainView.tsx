// The main screen: banners, the connection block, the proxy panel, the keys, the
// statistics and the connect, refresh and emergency actions.
import { useCallback, useEffect, useRef, useState } from "react";
import { callBridge, errorText, onBridgeEvent } from "../bridge";
import {
  connectErrorText,
  failureRecord,
  isEmptyRecord,
  nextRates,
  notConnected,
  shouldOpenManual,
  withLocalFacts,
  type ConnStatus,
  type RateSample,
} from "../connection";
import type { Key } from "../format";
import { usePrefs } from "../prefs";
import { AppChrome } from "./AppChrome";
import type { Session } from "./AppShell";
import { ConnectionBlock, StatsRow, connState } from "./Connection";
import { KeyList } from "./KeyList";
import { ManualSetupDialog } from "./ManualSetupDialog";
import { ProxyPanel } from "./ProxyPanel";

export const STATUS_POLL_MS = 1500;
export const FIRST_REFRESH_MS = 1500;
export const REFRESH_EVERY_MS = 45_000;
export const CONNECT_EVENT_GRACE_MS = 1000;

interface KeysResult {
  keys?: Key[] | null;
  from_cache?: boolean;
  offline?: boolean;
  auth_expired?: boolean;
}

function keepSelection(keys: Key[], selected: string): string {
  return keys.some((k) => k.name === selected) ? selected : (keys[0]?.name ?? "");
}

export function MainView({
  session,
  onSignOut,
  onOpenSettings,
  onOpenLogs,
}: {
  session: Session;
  onSignOut: () => void;
  onOpenSettings: () => void;
  onOpenLogs: () => void;
}) {
  const { t, wireguardMode } = usePrefs();
  const [keys, setKeys] = useState<Key[]>(session.keys);
  const [selected, setSelected] = useState(session.keys[0]?.name ?? "");
  const [offline, setOffline] = useState(session.offline);
  const [authExpired, setAuthExpired] = useState(false);
  const [busy, setBusyState] = useState(false);
  const [error, setError] = useState("");
  const [status, setStatus] = useState<ConnStatus>(notConnected);
  const [rates, setRates] = useState({ rx: 0, tx: 0 });
  const [since, setSince] = useState<number | null>(null);
  const [, setTick] = useState(0);
  const [manual, setManual] = useState<{ record: ConnStatus; error: string } | null>(null);

  const busyRef = useRef(false);
  const sample = useRef<RateSample | null>(null);
  const ratesRef = useRef(rates);
  const selectedRef = useRef(selected);
  const alive = useRef(true);
  selectedRef.current = selected;
  ratesRef.current = rates;

  const setBusy = (value: boolean) => {
    busyRef.current = value;
    setBusyState(value);
  };

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const takeStatus = useCallback((answer: unknown) => {
    const { sample: next, rates: nextR } = nextRates(sample.current, answer as ConnStatus, Date.now(), ratesRef.current);
    sample.current = next;
    ratesRef.current = nextR;
    setRates(nextR);
    setStatus(isEmptyRecord(answer) ? notConnected : (answer as ConnStatus));
  }, []);

  // Status polling, as long as the screen is shown.
  useEffect(() => {
    const poll = () =>
      callBridge("GetConnectionStatus").then(
        (s) => alive.current && takeStatus(s),
        () => {},
      );
    void poll();
    const timer = setInterval(poll, STATUS_POLL_MS);
    return () => clearInterval(timer);
  }, [takeStatus]);

  // Connected-since, counted by the page.
  const connected = status.connected === true;
  useEffect(() => {
    if (!connected) {
      setSince(null);
      return;
    }
    setSince((s) => s ?? Date.now());
    const tick = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(tick);
  }, [connected]);

  const refresh = useCallback(async (visible: boolean) => {
    if (visible) {
      setBusy(true);
      setError("");
    } else if (busyRef.current) {
      return;
    }
    try {
      const r = await callBridge<KeysResult>("ListKeysStatus");
      if (!alive.current) return;
      if (r && Array.isArray(r.keys)) {
        const list = r.keys;
        const expired = r.auth_expired === true;
        setKeys(list);
        setAuthExpired(expired);
        setOffline((r.offline === true || r.from_cache === true) && !expired);
        setSelected(keepSelection(list, selectedRef.current));
      } else {
        const list = await callBridge<Key[] | null>("ListKeys");
        if (!alive.current) return;
        const l = Array.isArray(list) ? list : [];
        setKeys(l);
        setAuthExpired(false);
        setOffline(false);
        setSelected(keepSelection(l, selectedRef.current));
      }
    } catch {
      if (visible && alive.current) setOffline(true);
    } finally {
      if (visible && alive.current) setBusy(false);
    }
  }, []);

  // Silent refreshes: soon after showing, then periodically, on focus and on return.
  useEffect(() => {
    const silent = () => void refresh(false);
    const first = setTimeout(silent, FIRST_REFRESH_MS);
    const every = setInterval(silent, REFRESH_EVERY_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") silent();
    };
    window.addEventListener("focus", silent);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearTimeout(first);
      clearInterval(every);
      window.removeEventListener("focus", silent);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [refresh]);

  const connect = async () => {
    const key = selectedRef.current;
    if (!key || busyRef.current) return;
    setBusy(true);
    setError("");
    let failedPayload: unknown = undefined;
    let arrived: () => void = () => {};
    const payloadArrived = new Promise<void>((resolve) => (arrived = resolve));
    const off = onBridgeEvent("connect-failed", (payload) => {
      failedPayload = payload;
      arrived();
    });
    let refreshAfter = false;
    try {
      const st = await callBridge<ConnStatus>("Connect", key);
      if (!alive.current) return;
      setStatus(isEmptyRecord(st) ? notConnected : st);
      if (st?.from_cache !== true) refreshAfter = true;
    } catch (e) {
      const fallback = errorText(e);
      // The headless bridge delivers events on their own connection, so the event may
      // trail the call's answer by a moment; it carries the machine code.
      if (failedPayload === undefined) {
        await Promise.race([payloadArrived, new Promise((r) => setTimeout(r, CONNECT_EVENT_GRACE_MS))]);
      }
      let received: unknown = failedPayload;
      if (received === undefined) received = await callBridge("GetConnectionStatus").catch(() => ({}));
      if (!alive.current) return;
      const base = isEmptyRecord(received) ? notConnected : (received as ConnStatus);
      setStatus(base);
      let record = failureRecord(base, fallback, wireguardMode);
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
      if (!alive.current) return;
      const text = connectErrorText(record, fallback, t);
      if (shouldOpenManual(record, wireguardMode)) setManual({ record, error: text });
      setError(text);
    } finally {
      off();
      if (alive.current) {
        setBusy(false);
        if (refreshAfter) requestAnimationFrame(() => void refresh(false));
      }
    }
  };

  const stop = async (method: "Disconnect" | "EmergencyDisconnect") => {
    setBusy(true);
    setError("");
    try {
      const st = await callBridge<ConnStatus>(method);
      if (!alive.current) return;
      setStatus(isEmptyRecord(st) ? notConnected : st);
      ratesRef.current = { rx: 0, tx: 0 };
      setRates(ratesRef.current);
      if (method === "EmergencyDisconnect") setManual(null);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const state = connState(busy, status, selected !== "");
  const uptimeSec = since === null ? 0 : (Date.now() - since) / 1000;
  const embedded = wireguardMode === "embedded";
  const showOfflineHint = offline || status.from_cache === true;

  return (
    <div className="main-view screen">
      <AppChrome
        user={session.login}
        subtitle={t("productLine")}
        onOpenLogs={onOpenLogs}
        onOpenSettings={onOpenSettings}
        onSignOut={onSignOut}
      />
      <main className="app-content">
        {authExpired ? (
          <div className="banner" role="status">
            <span>{t("authExpiredBanner")}</span>
            <button type="button" className="btn ghost small" disabled={busy} onClick={onSignOut}>
              {t("signInAgain")}
            </button>
          </div>
        ) : offline ? (
          <div className="banner" role="status">
            <span>{t("offlineBanner")}</span>
            <button type="button" className="btn ghost small" disabled={busy} onClick={() => void refresh(true)}>
              {t("retryConnection")}
            </button>
          </div>
        ) : null}
        <ConnectionBlock state={state} status={status} uptimeSec={uptimeSec} />
        <ProxyPanel title={t("freeTurnTitle")} onOpenLogs={onOpenLogs} />
        <KeyList keys={keys} selected={selected} disabled={connected || busy} onSelect={setSelected} />
        <StatsRow rates={rates} status={status} />
        <div className="action-row">
          {connected ? (
            <button type="button" className="btn danger" disabled={busy} onClick={() => void stop("Disconnect")}>
              {busy ? t("stopping") : t("disconnect")}
            </button>
          ) : (
            <button
              type="button"
              className={busy ? "btn primary connecting" : "btn primary"}
              disabled={busy || !selected}
              onClick={() => void connect()}
            >
              {busy ? t("connecting") : t("connect")}
            </button>
          )}
          <button type="button" className="btn ghost" disabled={busy} onClick={() => void refresh(true)}>
            {t("refreshKeys")}
          </button>
          <button
            type="button"
            className="btn ghost"
            disabled={busy}
            title={t("emergencyDisconnectHint")}
            onClick={() => void stop("EmergencyDisconnect")}
          >
            {t("emergencyDisconnect")}
          </button>
        </div>
        {error && !manual && (
          <>
            <div className="error-box" role="alert">
              {error}
            </div>
            {!embedded && (
              <button type="button" className="link-btn" onClick={() => setManual({ record: status, error })}>
                {t("manualOpenGuide")}
              </button>
            )}
          </>
        )}
        {showOfflineHint && <p className="hint">{t("offlineHint")}</p>}
        {connected && !error && status.message ? <p className="hint">{status.user_message || status.message}</p> : null}
        {status.backend ? (
          <p className="hint">{`${t("backend")}: ${status.backend === "userspace" ? t("backendUserspace") : t("backendSystem")}`}</p>
        ) : null}
        {status.tool_missing || status.needs_admin ? <p className="hint">{t("toolHint")}</p> : null}
      </main>
      {manual && !embedded && (
        <ManualSetupDialog record={manual.record} error={manual.error} onClose={() => setManual(null)} />
      )}
    </div>
  );
}
