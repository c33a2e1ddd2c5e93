import { afterEach, describe, expect, it } from "vitest";
import { fillPlaceholder, lookupText, texts } from "./texts";

// The keys each screen uses, grouped as the screens use them.
const KEYS = {
  chrome: "brand brandFull productLine accountMenu login settings back signOut openLogs close",
  start: "initPreparing initRestoringSession phaseBoot phaseSession retrySetup loginTagline password signIn signingIn noAccount register",
  keys: "keyLabel noKeys until eternal trafficRemaining trafficSpent frozen refreshKeys retryConnection offlineBanner authExpiredBanner signInAgain offlineHint",
  connection:
    "statusOn statusIdle statusReady statusBusy statusBusyHint selectKeyHint readyToConnectHint tunnelActiveHint uptime download upload totalRxTx connect connecting disconnect stopping emergencyDisconnect emergencyDisconnectHint backend backendUserspace backendSystem toolHint manualOpenGuide",
  errors:
    "err_wg_tool_missing err_wg_needs_admin err_wg_freeturn_down err_wg_host_routes err_wg_darwin_full_tunnel err_wg_userspace_failed err_wg_external_failed err_wg_auto_exhausted err_wg_no_config err_wg_no_cached_conf err_wg_embedded_unsafe",
  manual:
    "manualTitle manualIntro manualStep1 manualStep2 manualStep3 manualStep4 manualNeverDblClick manualConfPath manualReveal manualCopyPath manualCopyConf manualCopied manualWgAppYes manualWgAppNo manualTipDarwin downloadWireGuard downloadWireGuardHint openWireGuard openWireGuardHint",
  proxy:
    "freeTurnTitle freeTurnStateRunning freeTurnStateStopped freeTurnStateStarting freeTurnStateError freeTurnUptime freeTurnLastError freeTurnStart freeTurnStop freeTurnRestart freeTurnRedownload freeTurnBusy logsTitle logsEmpty logsRefresh logsCopy logsClear logsAutoScroll logsPath logsCopied",
  settings:
    "theme themeDark themeLight language langEn langRu settingsHint appVersion checkForUpdates updateChecking downloadUpdate updateDownloaded remoteVersion updateAvailableTitle updateAvailableBody updateLater wgMode wgModeAuto wgModeEmbedded wgModeExternal wgModeHint ftLaunchSection ftLaunchTemplate ftLaunchTemplateHint ftPlaceholders ftPipeRoutes ftPipeRoutesOn ftPipeRoutesOff ftPipeRoutesHint ftRoutesPath ftRoutesPathHint ftWorkDir ftWorkDirHint ftShellMode ftShellDirect ftShellBash ftShellSh ftShellModeHint ftExtraEnv ftExtraEnvHint ftResetLaunch ftLaunchSaved",
  page:
    "statusWaiting statusWaitingHint errNoAnswer errBridgeUnreachable phase_idle phase_elevate phase_config phase_download phase_proxy phase_settle phase_ready phase_error boot_elevate boot_fetchConfig boot_configUpdated boot_configLocal boot_routesScript boot_routesScriptMissing boot_client boot_clientMissing boot_proxyStart boot_proxyFailed boot_proxyWait boot_proxyNotReady boot_initializing boot_countdown boot_ready updateDownloading updateFailed",
};
const allKeys = Object.values(KEYS).flatMap((group) => group.split(" ")).sort();

describe("texts tables", () => {
  it.each(["en", "ru"])("%s holds exactly the 178 keys, none empty", (lang) => {
    expect(allKeys).toHaveLength(178);
    expect(Object.keys(texts[lang]).sort()).toEqual(allKeys);
    for (const key of allKeys) expect(texts[lang][key]?.trim(), key).toBeTruthy();
  });

  it.each([
    ["en", "readyToConnectHint", "Press Connect to open the tunnel"],
    ["ru", "readyToConnectHint", "Нажмите «Подключить», чтобы открыть туннель"],
    ["en", "backendUserspace", "embedded kestrel"],
    ["ru", "backendUserspace", "встроенный kestrel"],
    ["en", "manualWgAppNo", "Install WireGuard from the App Store or wireguard.com if needed"],
    ["ru", "ftPipeRoutesHint", "Если выключено, запускается только клиент Kelvo Vodo tunnel, без скрипта routes-*.sh; маршруты к серверам приложение закрепляет само."],
    ["ru", "err_wg_freeturn_down", "Kelvo Vodo tunnel не запущен. Запустите Kelvo Vodo tunnel, затем подключайтесь."],
    ["en", "wgModeHint", "Auto: embedded kestrel first, then official WireGuard if embedded fails. Embedded uses only kestrel. External uses only the official app/tools. On macOS, addresses/routes usually need admin (password prompt at startup)."],
  ])("%s %s", (lang, key, text) => {
    expect(lookupText(lang, key)).toBe(text);
  });
});

describe("lookupText", () => {
  const saved = { ...texts.ru };
  afterEach(() => {
    texts.ru = { ...saved };
  });

  it("falls back to English, then to the key", () => {
    delete texts.ru.signIn;
    expect(lookupText("ru", "signIn")).toBe("Sign in");
    expect(lookupText("ru", "password")).toBe("Пароль");
    expect(lookupText("ru", "noSuchKey")).toBe("noSuchKey");
    expect(lookupText("de", "password")).toBe("Password");
    expect(lookupText("ru", "toString")).toBe("toString");
  });

  it("fills only the first placeholder", () => {
    expect(fillPlaceholder("{gb} and {gb}", "gb", "1.00")).toBe("1.00 and {gb}");
    expect(fillPlaceholder(lookupText("ru", "trafficRemaining"), "gb", "$&7")).toBe("Осталось $&7 ГБ");
  });
});
