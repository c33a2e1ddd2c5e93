// Settings: version and updates, look and language, the WireGuard mode and the launch
// settings of the free-turn client. Every change is saved as it is made.
import { useEffect, useId, useState } from "react";
import { describeError } from "../actions";
import { callBridge } from "../bridge";
import { usePrefs } from "../prefs";
import { AppChrome } from "./AppChrome";
import { ProxyPanel } from "./ProxyPanel";
import { Segment } from "./Segment";
import { DownloadState, type CheckResult, type UpdateDownload } from "./UpdateDialog";

function checkMessage(r: CheckResult | null | undefined): string {
  if (!r) return "";
  if (r.message) return r.message;
  return r.error ?? "";
}

export function SettingsView({
  onBack,
  onOpenLogs,
  download,
}: {
  onBack: () => void;
  onOpenLogs: () => void;
  download: UpdateDownload;
}) {
  const p = usePrefs();
  const { t } = p;
  const [version, setVersion] = useState("—");
  const [result, setResult] = useState<CheckResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const ids = { template: useId(), routes: useId(), workDir: useId(), env: useId() };

  useEffect(() => {
    let cancelled = false;
    callBridge("GetAppVersion").then(
      (v) => !cancelled && typeof v === "string" && v !== "" && setVersion(v),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const check = async () => {
    setBusy(true);
    setMessage("");
    try {
      const r = await callBridge<CheckResult>("CheckForUpdates");
      setResult(r && typeof r === "object" ? r : null);
      setMessage(checkMessage(r));
    } catch (e) {
      setMessage(describeError(e, t));
    } finally {
      setBusy(false);
    }
  };
  const startDownload = async () => {
    if (!result?.download_url) return;
    setMessage("");
    const done = await download.start(result.download_url);
    if (done !== null) setMessage(done);
  };

  return (
    <div className="settings-view screen">
      <AppChrome title={t("settings")} onOpenLogs={onOpenLogs} onBack={onBack} />
      <main className="app-content">
        <section className="panel-card settings-card">
          <div className="setting-block">
            <div className="field-label">{t("appVersion")}</div>
            <div className="mono-block">{version}</div>
            <div className="button-row">
              <button
                type="button"
                className="btn ghost small"
                disabled={busy || download.downloading}
                onClick={() => void check()}
              >
                {busy ? t("updateChecking") : t("checkForUpdates")}
              </button>
              {result?.update_available === true && result.download_url ? (
                <button
                  type="button"
                  className="btn primary small"
                  disabled={busy || download.downloading}
                  onClick={() => void startDownload()}
                >
                  {t("downloadUpdate")}
                </button>
              ) : null}
            </div>
            <DownloadState download={download} />
            {result?.remote ? <p className="hint">{`${t("remoteVersion")}: ${result.remote}`}</p> : null}
            {message ? (
              <p className="hint" role="status">
                {message}
              </p>
            ) : null}
          </div>
          <Segment
            label={t("theme")}
            value={p.theme}
            onChange={p.setTheme}
            options={[
              { value: "dark", label: t("themeDark") },
              { value: "light", label: t("themeLight") },
            ]}
          />
          <Segment
            label={t("language")}
            value={p.lang}
            onChange={p.setLang}
            options={[
              { value: "ru", label: t("langRu") },
              { value: "en", label: t("langEn") },
            ]}
          />
          <div className="setting-block">
            <Segment
              radio
              label={t("wgMode")}
              value={p.wireguardMode}
              onChange={p.setWireguardMode}
              options={[
                { value: "auto", label: t("wgModeAuto") },
                { value: "embedded", label: t("wgModeEmbedded") },
                { value: "external", label: t("wgModeExternal") },
              ]}
            />
            <p className="hint">{t("wgModeHint")}</p>
          </div>
        </section>

        <section className="panel-card settings-card">
          <h2 className="card-title">{t("ftLaunchSection")}</h2>
          <div className="setting-block">
            <label className="field-label" htmlFor={ids.template}>
              {t("ftLaunchTemplate")}
            </label>
            <textarea
              id={ids.template}
              className="field mono"
              rows={4}
              spellCheck={false}
              value={p.ftLaunchTemplate}
              onChange={(e) => p.setFreeTurnLaunch({ ftLaunchTemplate: e.target.value })}
            />
            <p className="hint">{t("ftLaunchTemplateHint")}</p>
            <p className="hint mono">{t("ftPlaceholders")}</p>
          </div>
          <div className="setting-block">
            <Segment
              label={t("ftPipeRoutes")}
              value={p.ftDisablePipeRoutes ? "off" : "on"}
              onChange={(v) => p.setFreeTurnLaunch({ ftDisablePipeRoutes: v === "off" })}
              options={[
                { value: "on", label: t("ftPipeRoutesOn") },
                { value: "off", label: t("ftPipeRoutesOff") },
              ]}
            />
            <p className="hint">{t("ftPipeRoutesHint")}</p>
          </div>
          <div className="setting-block">
            <label className="field-label" htmlFor={ids.routes}>
              {t("ftRoutesPath")}
            </label>
            <input
              id={ids.routes}
              className="field mono"
              placeholder="routes-macos.sh"
              spellCheck={false}
              value={p.ftRoutesPath}
              onChange={(e) => p.setFreeTurnLaunch({ ftRoutesPath: e.target.value })}
            />
            <p className="hint">{t("ftRoutesPathHint")}</p>
          </div>
          <div className="setting-block">
            <label className="field-label" htmlFor={ids.workDir}>
              {t("ftWorkDir")}
            </label>
            <input
              id={ids.workDir}
              className="field mono"
              spellCheck={false}
              value={p.ftWorkDir}
              onChange={(e) => p.setFreeTurnLaunch({ ftWorkDir: e.target.value })}
            />
            <p className="hint">{t("ftWorkDirHint")}</p>
          </div>
          <div className="setting-block">
            <Segment
              label={t("ftShellMode")}
              value={p.ftShellMode}
              onChange={(v) => p.setFreeTurnLaunch({ ftShellMode: v as "direct" | "bash" | "sh" })}
              options={[
                { value: "direct", label: t("ftShellDirect") },
                { value: "bash", label: t("ftShellBash") },
                { value: "sh", label: t("ftShellSh") },
              ]}
            />
            <p className="hint">{t("ftShellModeHint")}</p>
          </div>
          <div className="setting-block">
            <label className="field-label" htmlFor={ids.env}>
              {t("ftExtraEnv")}
            </label>
            <textarea
              id={ids.env}
              className="field mono"
              rows={3}
              spellCheck={false}
              placeholder={"FOO=bar\nBAZ=1"}
              value={p.ftExtraEnv}
              onChange={(e) => p.setFreeTurnLaunch({ ftExtraEnv: e.target.value })}
            />
            <p className="hint">{t("ftExtraEnvHint")}</p>
          </div>
          <div className="button-row">
            <button type="button" className="btn ghost small" onClick={() => void p.resetFreeTurnLaunch()}>
              {t("ftResetLaunch")}
            </button>
            <span className="hint">{t("ftLaunchSaved")}</span>
          </div>
        </section>

        <ProxyPanel title={t("freeTurnTitle")} onOpenLogs={onOpenLogs} />
        <p className="hint">{t("settingsHint")}</p>
      </main>
    </div>
  );
}
