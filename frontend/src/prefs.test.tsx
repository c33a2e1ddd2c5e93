import { act, render, renderHook, screen, waitFor } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import {
  DEFAULT_LAUNCH_TEMPLATE,
  PrefsProvider,
  STORAGE_KEY,
  defaultClientPrefs,
  normalizeClientPrefs,
  toBridgePrefs,
  usePrefs,
  type PrefsContextValue,
} from "./prefs";
import { fail, installBridge } from "./test/fakeBridge";

describe("normalizeClientPrefs", () => {
  it.each<[string, unknown, Partial<ReturnType<typeof normalizeClientPrefs>>]>([
    ["nothing", undefined, { theme: "dark", lang: "en", wireguardMode: "auto", ftShellMode: "direct", ftLaunchTemplate: DEFAULT_LAUNCH_TEMPLATE }],
    ["theme is exact", { theme: "LIGHT" }, { theme: "dark" }],
    ["light", { theme: "light", lang: "ru" }, { theme: "light", lang: "ru" }],
    ["unknown language", { lang: "de" }, { lang: "en" }],
    ["mode trimmed and lowered", { wireguard_mode: " External " }, { wireguardMode: "external" }],
    ["old force flag, bad mode", { wireguard_mode: "", force_embedded_wg: true }, { wireguardMode: "embedded" }],
    ["old force flag, camelCase", { wireguardMode: "system", forceEmbeddedWg: true }, { wireguardMode: "embedded" }],
    ["unknown mode", { wireguardMode: "system" }, { wireguardMode: "auto" }],
    ["camelCase wins", { wireguardMode: "embedded", wireguard_mode: "external", ftWorkDir: "/a", ft_work_dir: "/b" }, { wireguardMode: "embedded", ftWorkDir: "/a" }],
    ["blank template", { ft_launch_template: "   " }, { ftLaunchTemplate: DEFAULT_LAUNCH_TEMPLATE }],
    ["template kept untrimmed", { ftLaunchTemplate: "  {client} -x " }, { ftLaunchTemplate: "  {client} -x " }],
    ["template not a string", { ftLaunchTemplate: 42 }, { ftLaunchTemplate: DEFAULT_LAUNCH_TEMPLATE }],
    ["shell bash -c", { ft_shell_mode: "BASH -C" }, { ftShellMode: "bash" }],
    ["shell sh", { ftShellMode: "sh" }, { ftShellMode: "sh" }],
    ["shell not trimmed", { ftShellMode: " sh" }, { ftShellMode: "direct" }],
    ["shell zsh", { ftShellMode: "zsh" }, { ftShellMode: "direct" }],
    ["pipe flag truthiness", { ft_disable_pipe_routes: 1 }, { ftDisablePipeRoutes: true }],
    ["texts from other types", { ftRoutesPath: 7, ftExtraEnv: null }, { ftRoutesPath: "7", ftExtraEnv: "" }],
  ])("%s", (_, raw, expected) => {
    expect(normalizeClientPrefs(raw)).toMatchObject(expected);
  });

  it("converts to the bridge's keys", () => {
    const p = { ...defaultClientPrefs, theme: "light" as const, ftLaunchTemplate: "", ftShellMode: "sh" as const, ftDisablePipeRoutes: true };
    expect(toBridgePrefs(p)).toEqual({
      theme: "light",
      lang: "ru",
      wireguard_mode: "auto",
      ft_launch_template: DEFAULT_LAUNCH_TEMPLATE,
      ft_disable_pipe_routes: true,
      ft_routes_path: "",
      ft_work_dir: "",
      ft_shell_mode: "sh",
      ft_extra_env: "",
    });
  });
});

function mount() {
  let ctx: PrefsContextValue | undefined;
  function Probe() {
    ctx = usePrefs();
    return <span data-testid="t">{ctx.t("signIn")}</span>;
  }
  render(
    <PrefsProvider>
      <Probe />
    </PrefsProvider>,
  );
  return () => ctx!;
}

const appPrefs = {
  theme: "light",
  lang: "en",
  wireguard_mode: "external",
  ft_launch_template: "{client} -listen {listen}",
  ft_disable_pipe_routes: true,
  ft_routes_path: "r.sh",
  ft_work_dir: "/w",
  ft_shell_mode: "bash",
  ft_extra_env: "A=1",
};

describe("PrefsProvider joins the page's and the application's copies", () => {
  it("first start: dark and Russian whatever the application says; the rest from the application", async () => {
    const bridge = installBridge({ GetClientPrefs: appPrefs, SetClientPrefs: null, GetPlatform: "darwin" });
    expect(document.documentElement.lang).toBe("en");
    const prefs = mount();
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    expect(bridge.callsOf("SetClientPrefs")[0][0]).toEqual({ ...appPrefs, theme: "dark", lang: "ru" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(document.documentElement.lang).toBe("ru");
    expect(document.documentElement.getAttribute("data-platform")).toBe("darwin");
    expect(screen.getByTestId("t")).toHaveTextContent("Войти");
    expect(prefs().wireguardMode).toBe("external");
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toMatchObject({ theme: "dark", lang: "ru", wireguardMode: "external", ftExtraEnv: "A=1" });
  });

  it("light and English in storage, mode external in the application", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ theme: "light", lang: "en", wireguardMode: "embedded" }));
    const bridge = installBridge({ GetClientPrefs: { ...appPrefs, theme: "dark", lang: "ru" }, SetClientPrefs: null });
    mount();
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    expect(bridge.callsOf("SetClientPrefs")[0][0]).toMatchObject({ theme: "light", lang: "en", wireguard_mode: "external" });
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(screen.getByTestId("t")).toHaveTextContent("Sign in");
  });

  it("nothing is sent before the application's copy has been read", async () => {
    let answer: (v: unknown) => void = () => {};
    const bridge = installBridge({ GetClientPrefs: () => new Promise((r) => (answer = r)), SetClientPrefs: null });
    const prefs = mount();
    act(() => prefs().setTheme("light"));
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.callsOf("SetClientPrefs")).toHaveLength(0);
    await act(async () => answer(appPrefs));
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    expect(bridge.callsOf("SetClientPrefs")[0][0]).toMatchObject({ theme: "light", lang: "ru", wireguard_mode: "external" });
  });

  it.each([
    ["fails", { GetClientPrefs: fail("prefs: broken"), SetClientPrefs: null }],
    ["answers nothing", { GetClientPrefs: null, SetClientPrefs: null }],
  ])("keeps the local record when the application %s", async (_, handlers) => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang: "ru", wireguardMode: "embedded", ftWorkDir: "/mine" }));
    const bridge = installBridge(handlers);
    mount();
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    expect(bridge.callsOf("SetClientPrefs")[0][0]).toMatchObject({ wireguard_mode: "embedded", ft_work_dir: "/mine", lang: "ru" });
  });

  it("invalid JSON in storage starts from the defaults", async () => {
    localStorage.setItem(STORAGE_KEY, "{not json");
    const prefs = mount();
    expect(prefs()).toMatchObject(defaultClientPrefs);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it("works without a bridge, from local storage alone", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ theme: "light", lang: "en" }));
    const prefs = mount();
    act(() => prefs().setWireguardMode(" EMBEDDED "));
    act(() => prefs().setLang("fr"));
    expect(prefs().wireguardMode).toBe("embedded");
    expect(prefs().lang).toBe("en");
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toMatchObject({ theme: "light", wireguardMode: "embedded" });
    expect(document.documentElement.hasAttribute("data-platform")).toBe(false);
  });

  it("every change goes to both copies at once", async () => {
    const bridge = installBridge({ GetClientPrefs: appPrefs, SetClientPrefs: null });
    const prefs = mount();
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    act(() => prefs().setFreeTurnLaunch({ ftShellMode: "SH -C" as never, ftRoutesPath: "x.sh" }));
    act(() => prefs().setTheme("light"));
    // The page's copy takes both at once; the application's gets them one save at a time.
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY)!)).toMatchObject({ theme: "light", ftShellMode: "sh", ftRoutesPath: "x.sh" });
    await waitFor(() =>
      expect(bridge.callsOf("SetClientPrefs").at(-1)![0]).toMatchObject({ ft_shell_mode: "sh", ft_routes_path: "x.sh", theme: "light" }),
    );
    expect(bridge.callsOf("SetClientPrefs")[1][0]).toMatchObject({ ft_shell_mode: "sh", ft_routes_path: "x.sh" });
  });

  it("saves one at a time, in order, and a save waiting behind another is replaced by a newer one", async () => {
    const answers: (() => void)[] = [];
    const bridge = installBridge({
      GetClientPrefs: appPrefs,
      SetClientPrefs: () => new Promise<void>((r) => answers.push(r)),
    });
    const prefs = mount();
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    for (const dir of ["/a", "/ab", "/abc"]) act(() => prefs().setFreeTurnLaunch({ ftWorkDir: dir }));
    await new Promise((r) => setTimeout(r, 20));
    // Nothing goes out beside the save on its way.
    expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1);
    await act(async () => answers[0]());
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(2));
    expect(bridge.callsOf("SetClientPrefs")[1][0]).toMatchObject({ ft_work_dir: "/abc" });
    act(() => prefs().setFreeTurnLaunch({ ftWorkDir: "/abcd" }));
    await act(async () => answers[1]());
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(3));
    expect(bridge.callsOf("SetClientPrefs")[2][0]).toMatchObject({ ft_work_dir: "/abcd" });
    await act(async () => answers[2]());
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.callsOf("SetClientPrefs")).toHaveLength(3);
  });

  it("resetFreeTurnLaunch takes the application's reset, keeping theme, language and mode", async () => {
    const bridge = installBridge({
      GetClientPrefs: appPrefs,
      SetClientPrefs: null,
      ResetFreeTurnLaunchPrefs: { ...appPrefs, wireguard_mode: "auto", theme: "light", ft_launch_template: DEFAULT_LAUNCH_TEMPLATE, ft_disable_pipe_routes: false, ft_routes_path: "", ft_work_dir: "", ft_shell_mode: "direct", ft_extra_env: "" },
    });
    const prefs = mount();
    await waitFor(() => expect(prefs().wireguardMode).toBe("external"));
    await act(() => prefs().resetFreeTurnLaunch());
    expect(prefs()).toMatchObject({ theme: "dark", lang: "ru", wireguardMode: "external", ftLaunchTemplate: DEFAULT_LAUNCH_TEMPLATE, ftDisablePipeRoutes: false, ftShellMode: "direct", ftExtraEnv: "" });
    expect(bridge.callsOf("SetClientPrefs").at(-1)![0]).toMatchObject({ ft_work_dir: "", wireguard_mode: "external" });
  });

  it.each([
    ["missing", { GetClientPrefs: appPrefs, SetClientPrefs: null }],
    ["failing", { GetClientPrefs: appPrefs, SetClientPrefs: null, ResetFreeTurnLaunchPrefs: fail("no") }],
  ])("resetFreeTurnLaunch resets locally when the method is %s", async (_, handlers) => {
    installBridge(handlers);
    const prefs = mount();
    await waitFor(() => expect(prefs().ftWorkDir).toBe("/w"));
    await act(() => prefs().resetFreeTurnLaunch());
    expect(prefs()).toMatchObject({
      wireguardMode: "external",
      ftLaunchTemplate: DEFAULT_LAUNCH_TEMPLATE,
      ftDisablePipeRoutes: false,
      ftRoutesPath: "",
      ftWorkDir: "",
      ftShellMode: "direct",
      ftExtraEnv: "",
    });
  });

  it("usePrefs outside the provider fails", () => {
    expect(() => renderHook(() => usePrefs())).toThrow("usePrefs outside PrefsProvider");
  });
});

describe("the pre-paint script", () => {
  const source = readFileSync(resolve(__dirname, "../public/prepaint.js"), "utf8");
  const run = () => new Function(source)();

  it.each<[string | null, string, string]>([
    [null, "dark", "en"],
    ['{"theme":"light","lang":"ru"}', "light", "ru"],
    ['{"theme":"LIGHT","lang":"de"}', "dark", "en"],
    ["{bad json", "", "en"],
    ["null", "dark", "en"],
  ])("storage %s gives theme %s and language %s", (stored, theme, lang) => {
    if (stored !== null) localStorage.setItem(STORAGE_KEY, stored);
    run();
    expect(document.documentElement.getAttribute("data-theme") ?? "").toBe(theme);
    expect(document.documentElement.lang).toBe(lang);
  });
});
