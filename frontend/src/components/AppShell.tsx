// The top of the page: start-up status (events and a 500 ms poll), session restore, and
// which screen shows.
import { useCallback, useEffect, useState } from "react";
import { ActionsProvider, useActions } from "../actions";
import { callBridge, onBridgeEvent } from "../bridge";
import type { Key } from "../format";
import { usePrefs } from "../prefs";
import { TitlebarSafe } from "./AppChrome";
import { InitView, type BootstrapStatus } from "./InitView";
import { LoginView } from "./LoginView";
import { LogsDialog } from "./LogsDialog";
import { MainView } from "./MainView";
import { SettingsView } from "./SettingsView";
import { UpdateDialog, useUpdateDownload, type CheckResult } from "./UpdateDialog";

export const BOOT_POLL_MS = 500;

export interface AppInfo {
  brand?: string;
  register_url?: string;
  [field: string]: unknown;
}

export interface LoginResponse {
  token?: string;
  login?: string;
  keys?: Key[] | null;
  from_cache?: boolean;
  offline?: boolean;
  restored?: boolean;
}

export interface Session {
  login: string;
  token: string;
  keys: Key[];
  from_cache: boolean;
  offline: boolean;
  restored: boolean;
}

export function toSession(r: LoginResponse | null | undefined): Session | null {
  if (!r || typeof r !== "object" || !r.token) return null;
  return {
    login: r.login ?? "",
    token: r.token,
    keys: Array.isArray(r.keys) ? r.keys : [],
    from_cache: r.from_cache === true,
    offline: r.offline === true || r.from_cache === true,
    restored: r.restored === true,
  };
}

function asStatus(value: unknown): BootstrapStatus {
  return value !== null && typeof value === "object" ? (value as BootstrapStatus) : {};
}

const settled = (s: BootstrapStatus) => s.ready === true || s.phase === "error";

export function AppShell() {
  return (
    <ActionsProvider>
      <Shell />
    </ActionsProvider>
  );
}

function Shell() {
  const { t, wireguardMode } = usePrefs();
  const [actions, { running, manual }] = useActions();
  const [status, setStatus] = useState<BootstrapStatus>({ phase: "boot", ready: false });
  const [info, setInfo] = useState<AppInfo>({});
  const [session, setSession] = useState<Session | null>(null);
  const [restoreDone, setRestoreDone] = useState(false);
  const [view, setView] = useState<"main" | "settings">("main");
  const [logsOpen, setLogsOpen] = useState(false);
  const [update, setUpdate] = useState<CheckResult | null>(null);
  const download = useUpdateDownload();

  useEffect(() => {
    let cancelled = false;
    callBridge<AppInfo>("GetAppInfo").then(
      (i) => !cancelled && i && typeof i === "object" && setInfo(i),
      () => {},
    );
    const poll = () =>
      callBridge("GetBootstrapStatus").then(
        (s) => !cancelled && setStatus(asStatus(s)),
        () => {},
      );
    void poll();
    const offBoot = onBridgeEvent("bootstrap", (s) => setStatus(asStatus(s)));
    const offUpdate = onBridgeEvent("update-available", (r) => {
      if (r && typeof r === "object" && (r as CheckResult).update_available === true) setUpdate(r as CheckResult);
    });
    const timer = setInterval(poll, BOOT_POLL_MS);
    return () => {
      cancelled = true;
      clearInterval(timer);
      offBoot();
      offUpdate();
    };
  }, []);

  const ready = settled(status);
  useEffect(() => {
    if (!ready || restoreDone) return;
    let dropped = false;
    callBridge<LoginResponse | null>("RestoreSession").then(
      (r) => {
        if (dropped) return;
        setSession(toSession(r));
        setRestoreDone(true);
      },
      () => {
        if (dropped) return;
        setRestoreDone(true);
      },
    );
    // The status fell back to an unfinished start-up: drop this answer, restore again later.
    return () => {
      dropped = true;
    };
  }, [ready, restoreDone]);

  // The page signs out at once; Logout (which takes the tunnel down) holds the action
  // lock until it answers, so nothing starts beside it.
  const signOut = useCallback(() => {
    if (actions.running !== null) return;
    setSession(null);
    setView("main");
    actions.reset();
    void actions.run("signout", async () => {
      await callBridge("Logout").catch(() => {});
    });
  }, [actions]);
  const openSettings = useCallback(() => setView("settings"), []);
  const openLogs = useCallback(() => setLogsOpen(true), []);

  const downloadUpdate = async () => {
    if (!update?.download_url) return;
    // On failure the dialog stays open with the reason; the user may try again or close it.
    if ((await download.start(update.download_url)) !== null) setUpdate(null);
  };

  // One dialog at a time: the manual guide of a failed Connect (drawn by the main screen),
  // then the logs, then an announced update; the others wait for it to close.
  const manualShown = manual !== null && wireguardMode !== "embedded" && session !== null && view === "main" && restoreDone;
  const dialog = manualShown ? "manual" : logsOpen ? "logs" : update ? "update" : null;

  let screen;
  if (!ready) screen = <InitView status={status} bridging={false} />;
  else if (!restoreDone) screen = <InitView status={status} bridging />;
  else if (view === "settings") screen = <SettingsView onBack={() => setView("main")} onOpenLogs={openLogs} download={download} />;
  else if (!session) screen = <LoginView info={info} blocked={running !== null} onSuccess={(r) => setSession(toSession(r))} onOpenSettings={openSettings} onOpenLogs={openLogs} />;
  else screen = <MainView session={session} onSignOut={signOut} onOpenSettings={openSettings} onOpenLogs={openLogs} />;

  return (
    <div className="app">
      <TitlebarSafe />
      {screen}
      {ready && restoreDone && status.phase === "error" && !session && view !== "settings" && (
        <div className="retry-bar">
          <button type="button" className="btn ghost" onClick={() => void callBridge("RetryBootstrap").catch(() => {})}>
            {t("retrySetup")}
          </button>
        </div>
      )}
      {dialog === "logs" && <LogsDialog onClose={() => setLogsOpen(false)} />}
      {dialog === "update" && update && (
        <UpdateDialog update={update} download={download} onDownload={() => void downloadUpdate()} onClose={() => setUpdate(null)} />
      )}
    </div>
  );
}
