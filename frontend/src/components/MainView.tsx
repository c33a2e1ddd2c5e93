// The main screen: banners, the connection block, the proxy panel, the keys, the
// statistics and the connect, refresh and emergency actions.
import { useCallback, useEffect, useRef, useState } from "react";
import { connectKey, failureText, stopTunnel, useActions, type ActionKind, type ActionResult } from "../actions";
import { callBridge } from "../bridge";
import { isEmptyRecord, nextRates, notConnected, type ConnStatus, type RateSample } from "../connection";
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
  const [actions, { running, failure, manual }] = useActions();
  const [keys, setKeys] = useState<Key[]>(session.keys);
  const [selected, setSelected] = useState(session.keys[0]?.name ?? "");
  const [offline, setOffline] = useState(session.offline);
  const [authExpired, setAuthExpired] = useState(false);
  const [status, setStatus] = useState<ConnStatus>(notConnected);
  const [rates, setRates] = useState({ rx: 0, tx: 0 });
  const [since, setSince] = useState<number | null>(null);
  const [, setTick] = useState(0);

  const busy = running !== null;
  const sample = useRef<RateSample | null>(null);
  const ratesRef = useRef(rates);
  const selectedRef = useRef(selected);
  const alive = useRef(true);
  selectedRef.current = selected;
  ratesRef.current = rates;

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

  const loadKeys = useCallback(async (visible: boolean) => {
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
    }
  }, []);

  // A visible refresh is an action of its own; a silent one never runs beside an action.
  const refresh = useCallback(
    async (visible: boolean) => {
      if (visible) {
        await actions.run("refresh", async () => {
          actions.setFailure(null);
          await loadKeys(true);
        });
      } else if (actions.running === null) {
        await loadKeys(false);
      }
    },
    [actions, loadKeys],
  );

  // The answers of actions, for as long as this screen shows; an action that ends while
  // Settings shows leaves its status to the first poll here.
  useEffect(
    () =>
      actions.onResult((r: ActionResult) => {
        if (r.status) setStatus(r.status);
        if (r.resetRates) {
          ratesRef.current = { rx: 0, tx: 0 };
          setRates(ratesRef.current);
        }
        if (r.refreshKeys) requestAnimationFrame(() => void refresh(false));
      }),
    [actions, refresh],
  );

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

  const connect = () => {
    if (selectedRef.current) void connectKey(actions, selectedRef.current, wireguardMode);
  };
  const stop = (method: "Disconnect" | "EmergencyDisconnect") => void stopTunnel(actions, method);

  const state = connState(busy, status, selected !== "");
  const uptimeSec = since === null ? 0 : (Date.now() - since) / 1000;
  const embedded = wireguardMode === "embedded";
  const showOfflineHint = offline || status.from_cache === true;
  const error = failure ? failureText(failure, t) : "";
  // The guide opens with the failure it belongs to, not with whatever the poll says now.
  const openGuide = () =>
    actions.openManual({ record: failure?.record ?? status, error: failure?.record ? failure.message : error });

  return (
    <div className="main-view screen">
      <AppChrome
        user={session.login}
        subtitle={t("productLine")}
        onOpenLogs={onOpenLogs}
        onOpenSettings={onOpenSettings}
        onSignOut={onSignOut}
        signOutDisabled={busy}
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
          <TunnelButton
            running={running}
            connected={connected}
            canConnect={selected !== ""}
            onConnect={connect}
            onDisconnect={() => stop("Disconnect")}
          />
          <button type="button" className="btn ghost" disabled={busy} onClick={() => void refresh(true)}>
            {t("refreshKeys")}
          </button>
          <button
            type="button"
            className="btn ghost"
            disabled={busy}
            title={t("emergencyDisconnectHint")}
            onClick={() => stop("EmergencyDisconnect")}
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
              <button type="button" className="link-btn" onClick={openGuide}>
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
        <ManualSetupDialog record={manual.record} error={manual.error} onClose={() => actions.openManual(null)} />
      )}
    </div>
  );
}

// The main button names the action that runs, whatever the status says meanwhile (the
// tunnel reports itself up from the first bring-up, long before Connect ends).
function TunnelButton({
  running,
  connected,
  canConnect,
  onConnect,
  onDisconnect,
}: {
  running: ActionKind | null;
  connected: boolean;
  canConnect: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
}) {
  const { t } = usePrefs();
  if (running === "connect") {
    return (
      <button type="button" className="btn primary connecting" disabled>
        {t("connecting")}
      </button>
    );
  }
  if (running === "disconnect") {
    return (
      <button type="button" className="btn danger" disabled>
        {t("stopping")}
      </button>
    );
  }
  if (connected) {
    return (
      <button type="button" className="btn danger" disabled={running !== null} onClick={onDisconnect}>
        {t("disconnect")}
      </button>
    );
  }
  return (
    <button type="button" className="btn primary" disabled={running !== null || !canConnect} onClick={onConnect}>
      {t("connect")}
    </button>
  );
}
