// Importing the saved config into the official WireGuard app by hand, when automatic
// activation failed.
import { useEffect, useRef, useState } from "react";
import { callBridge, copyText } from "../bridge";
import { connectErrorText, type ConnStatus } from "../connection";
import { usePrefs } from "../prefs";
import { Modal } from "./Modal";

export const COPIED_MS = 1600;

export function ManualSetupDialog({ record, error, onClose }: { record: ConnStatus; error: string; onClose: () => void }) {
  const { t } = usePrefs();
  const [path, setPath] = useState(typeof record.conf_path === "string" ? record.conf_path : "");
  const [installed, setInstalled] = useState(
    typeof record.wireguard_installed === "boolean" ? record.wireguard_installed : record.wireguard_app === true,
  );
  const [copied, setCopied] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    let cancelled = false;
    if (!path) {
      callBridge("GetLastConfPath").then(
        (p) => !cancelled && typeof p === "string" && p !== "" && setPath(p),
        () => {},
      );
    }
    callBridge("WireGuardInstalled").then(
      (v) => !cancelled && setInstalled(v === true),
      () => {},
    );
    return () => {
      cancelled = true;
      clearTimeout(timer.current);
    };
    // Asked once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const confirm = (ok: boolean) => {
    if (!ok) return;
    setCopied(t("manualCopied"));
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(""), COPIED_MS);
  };
  const copyConf = async () => {
    try {
      const text = await callBridge<string>("GetConfContents");
      confirm(await copyText(typeof text === "string" ? text : ""));
    } catch {
      // Nothing to copy; the path and the Finder remain.
    }
  };

  const message = connectErrorText(record, error, t);
  return (
    <Modal title={t("manualTitle")} onClose={onClose}>
      <p className="lede">{t("manualIntro")}</p>
      {message && <div className="error-box compact">{message}</div>}
      {installed ? (
        <div className="manual-app">
          <span className="badge success">{t("manualWgAppYes")}</span>
          <button type="button" className="btn primary" onClick={() => void callBridge("OpenWireGuardApp").catch(() => {})}>
            {t("openWireGuard")}
          </button>
          <p className="hint">{t("openWireGuardHint")}</p>
        </div>
      ) : (
        <div className="manual-app">
          <p className="hint">{t("manualWgAppNo")}</p>
          <button
            type="button"
            className="btn primary"
            onClick={() => void callBridge("OpenWireGuardDownload").catch(() => {})}
          >
            {t("downloadWireGuard")}
          </button>
          <p className="hint">{t("downloadWireGuardHint")}</p>
        </div>
      )}
      <ol className="manual-steps">
        <li>{t("manualStep1")}</li>
        <li>{t("manualStep2")}</li>
        <li>{t("manualStep3")}</li>
        <li>{t("manualStep4")}</li>
      </ol>
      <p className="warning-line">{t("manualNeverDblClick")}</p>
      <div className="field-label">{t("manualConfPath")}</div>
      <div className="mono-block">{path || "—"}</div>
      <div className="button-row">
        <button type="button" className="btn primary" onClick={() => void callBridge("RevealInFinder", path).catch(() => {})}>
          {t("manualReveal")}
        </button>
        <button type="button" className="btn ghost" disabled={!path} onClick={() => void copyText(path).then(confirm)}>
          {t("manualCopyPath")}
        </button>
        <button type="button" className="btn ghost" onClick={() => void copyConf()}>
          {t("manualCopyConf")}
        </button>
        {copied && (
          <span className="copied" role="status">
            {copied}
          </span>
        )}
      </div>
      <p className="hint">{t("manualTipDarwin")}</p>
      <div className="button-row end">
        <button type="button" className="btn ghost" onClick={onClose}>
          {t("close")}
        </button>
      </div>
    </Modal>
  );
}
