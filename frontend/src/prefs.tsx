// The user's preferences as the page holds them, and the rules that join the page's copy
// (local storage "kelvo-prefs") with the application's copy (prefs.json through the
// bridge): the application wins for the WireGuard mode and the launch settings, the page
// for theme and language. Every change is written to both at once.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { callBridge, hasBridgeMethod } from "./bridge";
import { lookupText, type Lang, type TFunction } from "./texts";

export const STORAGE_KEY = "kelvo-prefs";
export const DEFAULT_LAUNCH_TEMPLATE =
  "{client} -listen {listen} -peer {peer} -link {link} -obf-profile {obf} -obf-key {obf_key} -n {threads} -transport {transport} -mode {mode} -debug";

export type Theme = "dark" | "light";
export type WireguardMode = "auto" | "embedded" | "external";
export type ShellMode = "direct" | "bash" | "sh";

export interface ClientPrefs {
  theme: Theme;
  lang: Lang;
  wireguardMode: WireguardMode;
  ftLaunchTemplate: string;
  ftDisablePipeRoutes: boolean;
  ftRoutesPath: string;
  ftWorkDir: string;
  ftShellMode: ShellMode;
  ftExtraEnv: string;
}

export type LaunchPrefs = Pick<
  ClientPrefs,
  "ftLaunchTemplate" | "ftDisablePipeRoutes" | "ftRoutesPath" | "ftWorkDir" | "ftShellMode" | "ftExtraEnv"
>;

export interface BridgePrefs {
  theme: string;
  lang: string;
  wireguard_mode: string;
  ft_launch_template: string;
  ft_disable_pipe_routes: boolean;
  ft_routes_path: string;
  ft_work_dir: string;
  ft_shell_mode: string;
  ft_extra_env: string;
}

const launchDefaults: LaunchPrefs = {
  ftLaunchTemplate: DEFAULT_LAUNCH_TEMPLATE,
  ftDisablePipeRoutes: false,
  ftRoutesPath: "",
  ftWorkDir: "",
  ftShellMode: "direct",
  ftExtraEnv: "",
};

export const defaultClientPrefs: Readonly<ClientPrefs> = Object.freeze({
  theme: "dark",
  lang: "ru",
  wireguardMode: "auto",
  ...launchDefaults,
});

function asText(value: unknown): string {
  return value === undefined || value === null ? "" : String(value);
}

export function normalizeWireguardMode(mode: unknown, forceEmbedded: boolean): WireguardMode {
  const m = asText(mode).trim().toLowerCase();
  if (m === "auto" || m === "embedded" || m === "external") return m;
  return forceEmbedded ? "embedded" : "auto";
}

export function normalizeShellMode(mode: unknown): ShellMode {
  const m = asText(mode).toLowerCase();
  if (m === "bash" || m === "bash -c") return "bash";
  if (m === "sh" || m === "sh -c") return "sh";
  return "direct";
}

// Reads either naming (camelCase or the bridge's JSON keys; camelCase wins).
export function normalizeClientPrefs(raw: unknown): ClientPrefs {
  const o = raw !== null && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
  const pick = (camel: string, snake: string) => (o[camel] !== undefined ? o[camel] : o[snake]);
  const template = pick("ftLaunchTemplate", "ft_launch_template");
  return {
    theme: pick("theme", "theme") === "light" ? "light" : "dark",
    lang: pick("lang", "lang") === "ru" ? "ru" : "en",
    wireguardMode: normalizeWireguardMode(
      pick("wireguardMode", "wireguard_mode"),
      Boolean(pick("forceEmbeddedWg", "force_embedded_wg")),
    ),
    ftLaunchTemplate: typeof template === "string" && template.trim() !== "" ? template : DEFAULT_LAUNCH_TEMPLATE,
    ftDisablePipeRoutes: Boolean(pick("ftDisablePipeRoutes", "ft_disable_pipe_routes")),
    ftRoutesPath: asText(pick("ftRoutesPath", "ft_routes_path")),
    ftWorkDir: asText(pick("ftWorkDir", "ft_work_dir")),
    ftShellMode: normalizeShellMode(pick("ftShellMode", "ft_shell_mode")),
    ftExtraEnv: asText(pick("ftExtraEnv", "ft_extra_env")),
  };
}

export function toBridgePrefs(p: ClientPrefs): BridgePrefs {
  return {
    theme: p.theme,
    lang: p.lang,
    wireguard_mode: normalizeWireguardMode(p.wireguardMode, false),
    ft_launch_template: p.ftLaunchTemplate || DEFAULT_LAUNCH_TEMPLATE,
    ft_disable_pipe_routes: Boolean(p.ftDisablePipeRoutes),
    ft_routes_path: asText(p.ftRoutesPath),
    ft_work_dir: asText(p.ftWorkDir),
    ft_shell_mode: normalizeShellMode(p.ftShellMode),
    ft_extra_env: asText(p.ftExtraEnv),
  };
}

export function loadStoredPrefs(): ClientPrefs {
  try {
    const text = window.localStorage.getItem(STORAGE_KEY);
    if (text === null) return { ...defaultClientPrefs };
    return normalizeClientPrefs(JSON.parse(text));
  } catch {
    return { ...defaultClientPrefs };
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A bridge call that quietly gives nothing when the method is absent or fails.
async function quietCall(method: string, ...args: unknown[]): Promise<unknown> {
  if (!hasBridgeMethod(method)) return undefined;
  try {
    return await callBridge(method, ...args);
  } catch {
    return undefined;
  }
}

// Saves to the application one at a time, in the order they were made: while one is on
// its way, only the newest record waits behind it (an older one would be overwritten
// anyway). Each bridge call runs on a thread of its own, so two calls in flight could
// land in either order and leave an old value in the file.
export function prefsSaver(send: (p: BridgePrefs) => Promise<unknown>): (p: BridgePrefs) => void {
  let waiting: BridgePrefs | null = null;
  let sending = false;
  const pump = async () => {
    sending = true;
    while (waiting !== null) {
      const next = waiting;
      waiting = null;
      await send(next).catch(() => {});
    }
    sending = false;
  };
  return (p) => {
    waiting = p;
    if (!sending) void pump();
  };
}

export interface PrefsContextValue extends ClientPrefs {
  setTheme: (value: string) => void;
  setLang: (value: string) => void;
  setWireguardMode: (value: string) => void;
  setFreeTurnLaunch: (fields: Partial<LaunchPrefs>) => void;
  resetFreeTurnLaunch: () => Promise<void>;
  t: TFunction;
}

const PrefsContext = createContext<PrefsContextValue | null>(null);

export function PrefsProvider({ children }: { children: ReactNode }) {
  const [prefs, setPrefs] = useState<ClientPrefs>(loadStoredPrefs);
  const [synced, setSynced] = useState(false);
  const mounted = useRef(true);
  const [save] = useState(() => prefsSaver((p) => quietCall("SetClientPrefs", p)));

  useEffect(() => {
    mounted.current = true;
    let cancelled = false;
    (async () => {
      const remote = await quietCall("GetClientPrefs");
      if (cancelled) return;
      if (isRecord(remote)) {
        const fromApp = normalizeClientPrefs(remote);
        setPrefs((local) => ({ ...fromApp, theme: local.theme, lang: local.lang }));
      }
      setSynced(true);
    })();
    (async () => {
      // Both shells bind GetPlatform; they have no other environment query.
      const platform = await quietCall("GetPlatform");
      if (!cancelled && typeof platform === "string" && platform !== "") {
        document.documentElement.setAttribute("data-platform", platform);
      }
    })();
    return () => {
      cancelled = true;
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-theme", prefs.theme);
    root.setAttribute("lang", prefs.lang);
    try {
      window.localStorage.setItem(STORAGE_KEY, JSON.stringify(prefs));
    } catch {
      // Storage may be unavailable; the application's copy still holds the preferences.
    }
    if (synced) save(toBridgePrefs(prefs));
  }, [prefs, synced, save]);

  const setTheme = useCallback((value: string) => {
    setPrefs((p) => ({ ...p, theme: value === "light" ? "light" : "dark" }));
  }, []);
  const setLang = useCallback((value: string) => {
    setPrefs((p) => ({ ...p, lang: value === "ru" ? "ru" : "en" }));
  }, []);
  const setWireguardMode = useCallback((value: string) => {
    setPrefs((p) => ({ ...p, wireguardMode: normalizeWireguardMode(value, false) }));
  }, []);
  const setFreeTurnLaunch = useCallback((fields: Partial<LaunchPrefs>) => {
    setPrefs((p) => {
      const next = { ...p };
      for (const key of Object.keys(launchDefaults) as (keyof LaunchPrefs)[]) {
        if (fields[key] !== undefined) (next as Record<string, unknown>)[key] = fields[key];
      }
      if (fields.ftShellMode !== undefined) next.ftShellMode = normalizeShellMode(fields.ftShellMode);
      return next;
    });
  }, []);
  const resetFreeTurnLaunch = useCallback(async () => {
    const remote = await quietCall("ResetFreeTurnLaunchPrefs");
    if (!mounted.current) return;
    if (isRecord(remote)) {
      const fromApp = normalizeClientPrefs(remote);
      setPrefs((p) => ({ ...fromApp, theme: p.theme, lang: p.lang, wireguardMode: p.wireguardMode }));
    } else {
      setPrefs((p) => ({ ...p, ...launchDefaults }));
    }
  }, []);

  const value = useMemo<PrefsContextValue>(
    () => ({
      ...prefs,
      setTheme,
      setLang,
      setWireguardMode,
      setFreeTurnLaunch,
      resetFreeTurnLaunch,
      t: (key) => lookupText(prefs.lang, key),
    }),
    [prefs, setTheme, setLang, setWireguardMode, setFreeTurnLaunch, resetFreeTurnLaunch],
  );
  return <PrefsContext.Provider value={value}>{children}</PrefsContext.Provider>;
}

export function usePrefs(): PrefsContextValue {
  const value = useContext(PrefsContext);
  if (!value) throw new Error("usePrefs outside PrefsProvider");
  return value;
}
