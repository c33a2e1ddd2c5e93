// The connection block and the statistics row of the main screen.
import { formatBytes, formatUptime } from "../format";
import { handshakeSeen, type ConnStatus } from "../connection";
import { usePrefs } from "../prefs";

export type ConnState = "busy" | "on" | "waiting" | "ready" | "idle";

// "waiting": the tunnel is up but the server has not answered yet, so nothing flows.
export function connState(busy: boolean, status: ConnStatus, hasKey: boolean): ConnState {
  if (busy) return "busy";
  if (status.connected === true) return handshakeSeen(status) ? "on" : "waiting";
  if (hasKey) return "ready";
  return "idle";
}

export function ConnectionBlock({ state, status, uptimeSec }: { state: ConnState; status: ConnStatus; uptimeSec: number }) {
  const { t } = usePrefs();
  const title = {
    busy: t("statusBusy"),
    on: t("statusOn"),
    waiting: t("statusWaiting"),
    ready: t("statusReady"),
    idle: t("statusIdle"),
  }[state];
  let detail: string;
  if (state === "busy") detail = t("statusBusyHint");
  else if (state === "on") detail = status.endpoint || status.message || t("tunnelActiveHint");
  else if (state === "waiting") detail = t("statusWaitingHint");
  else if (state === "ready") detail = t("readyToConnectHint");
  else detail = t("selectKeyHint");
  const up = state === "on" || state === "waiting";
  // Only the state is announced; the uptime beside it changes every second.
  return (
    <section className={`conn-hero state-${state}`}>
      <span className="signal" aria-hidden="true">
        <span className="signal-ring" />
        <span className="signal-dot" />
      </span>
      <div className="conn-text" role="status" aria-live="polite">
        <div className="conn-title">{title}</div>
        <div className="conn-detail">{detail}</div>
        {up && status.key_name ? <div className="conn-key mono">{status.key_name}</div> : null}
      </div>
      {up && (
        <div className="conn-uptime">
          <div className="conn-uptime-label">{t("uptime")}</div>
          <div className="conn-uptime-value mono">{formatUptime(uptimeSec)}</div>
        </div>
      )}
    </section>
  );
}

export function StatsRow({ rates, status }: { rates: { rx: number; tx: number }; status: ConnStatus }) {
  const { t } = usePrefs();
  return (
    <section className="stats-row">
      <div className="stat">
        <div className="stat-label">{t("download")}</div>
        <div className="stat-value mono" data-stat="download">{`${formatBytes(rates.rx)}/s`}</div>
      </div>
      <div className="stat">
        <div className="stat-label">{t("upload")}</div>
        <div className="stat-value mono" data-stat="upload">{`${formatBytes(rates.tx)}/s`}</div>
      </div>
      <div className="stat">
        <div className="stat-label">{t("totalRxTx")}</div>
        <div className="stat-value mono" data-stat="total">{`${formatBytes(status.transfer_rx)} / ${formatBytes(status.transfer_tx)}`}</div>
      </div>
    </section>
  );
}
