// The free-turn client's state and its hand controls.
import { useCallback, useEffect, useRef, useState } from "react";
import { callBridge, errorText } from "../bridge";
import { formatUptime } from "../format";
import { usePrefs } from "../prefs";

export const PROXY_POLL_MS = 2500;

export interface ProxyStatus {
  state?: string;
  running?: boolean;
  uptime_sec?: number;
  last_error?: string;
  [field: string]: unknown;
}

const stopped: ProxyStatus = { state: "stopped", running: false };

function asProxyStatus(value: unknown): ProxyStatus {
  return value && typeof value === "object" && Object.keys(value).length > 0 ? (value as ProxyStatus) : stopped;
}

export type ProxyAction = "StartFreeTurn" | "StopFreeTurn" | "RestartFreeTurn" | "RedownloadFreeTurn";

export function useFreeTurnStatus() {
  const [status, setStatus] = useState<ProxyStatus>(stopped);
  const [busy, setBusy] = useState(false);
  const [actionError, setActionError] = useState("");
  const alive = useRef(true);

  const fetchStatus = useCallback(
    () =>
      callBridge("GetFreeTurnStatus").then(
        (s) => alive.current && setStatus(asProxyStatus(s)),
        () => {},
      ),
    [],
  );

  useEffect(() => {
    alive.current = true;
    void fetchStatus();
    const timer = setInterval(fetchStatus, PROXY_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [fetchStatus]);

  const run = useCallback(
    async (action: ProxyAction) => {
      setBusy(true);
      setActionError("");
      try {
        const s = await callBridge(action);
        if (alive.current) setStatus(asProxyStatus(s));
      } catch (e) {
        if (alive.current) setActionError(errorText(e));
        await fetchStatus();
      } finally {
        if (alive.current) setBusy(false);
      }
    },
    [fetchStatus],
  );
  return { status, busy, actionError, run };
}

export function ProxyPanel({ title, onOpenLogs }: { title: string; onOpenLogs?: () => void }) {
  const { t } = usePrefs();
  const { status, busy, actionError, run } = useFreeTurnStatus();
  const state = status.state || (status.running ? "running" : "stopped");
  const running = status.running === true || state === "running";
  const pill =
    state === "running"
      ? { text: t("freeTurnStateRunning"), tone: "success" }
      : state === "starting"
        ? { text: t("freeTurnStateStarting"), tone: "info" }
        : state === "error"
          ? { text: t("freeTurnStateError"), tone: "error" }
          : { text: t("freeTurnStateStopped"), tone: "neutral" };
  const uptime = typeof status.uptime_sec === "number" ? status.uptime_sec : 0;
  const lastError = status.last_error || actionError;

  return (
    <section className="panel-card freeturn-panel">
      <div className="freeturn-head">
        <h2 className="card-title">{title}</h2>
        <div className="freeturn-state">
          {running && uptime > 0 ? (
            <span className="freeturn-uptime mono">{`${t("freeTurnUptime")}: ${formatUptime(uptime)}`}</span>
          ) : null}
          <span className={`pill ${pill.tone}`} data-state={state}>
            {pill.text}
          </span>
        </div>
      </div>
      {state === "error" && lastError ? (
        <p className="freeturn-error clamp2" title={lastError}>{`${t("freeTurnLastError")}: ${lastError}`}</p>
      ) : actionError ? (
        <p className="freeturn-error">{actionError}</p>
      ) : null}
      <div className="button-row">
        {running ? (
          <button type="button" className="btn ghost small" disabled={busy} onClick={() => void run("StopFreeTurn")}>
            {busy ? t("freeTurnBusy") : t("freeTurnStop")}
          </button>
        ) : (
          <button type="button" className="btn ghost small" disabled={busy} onClick={() => void run("StartFreeTurn")}>
            {busy ? t("freeTurnBusy") : t("freeTurnStart")}
          </button>
        )}
        <button type="button" className="btn ghost small" disabled={busy} onClick={() => void run("RestartFreeTurn")}>
          {t("freeTurnRestart")}
        </button>
        <button type="button" className="btn ghost small" disabled={busy} onClick={() => void run("RedownloadFreeTurn")}>
          {t("freeTurnRedownload")}
        </button>
        {onOpenLogs && (
          <button type="button" className="btn ghost small" onClick={onOpenLogs}>
            {t("openLogs")}
          </button>
        )}
      </div>
    </section>
  );
}
