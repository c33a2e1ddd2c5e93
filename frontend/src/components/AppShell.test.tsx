import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PrefsProvider, STORAGE_KEY } from "../prefs";
import { fail, installBridge } from "../test/fakeBridge";
import { AppShell } from "./AppShell";

const key = { name: "k1", vpn_name: "Frankfurt", service_name: "lab", date: "15.01.2030", traffic_limit_gb: null };

function baseHandlers(extra: Record<string, unknown> = {}) {
  return {
    GetAppInfo: { brand: "Kelvo Zizo Dadevod", register_url: "https://panel.example/register" },
    GetClientPrefs: null,
    SetClientPrefs: null,
    GetPlatform: "darwin",
    GetConnectionStatus: { connected: false },
    ListKeysStatus: { keys: [key] },
    GetFreeTurnStatus: { state: "running", running: true },
    ...extra,
  };
}

const shell = () =>
  render(
    <PrefsProvider>
      <AppShell />
    </PrefsProvider>,
  );

afterEach(() => {
  vi.useRealTimers();
});

describe("AppShell", () => {
  it("polls the start-up, bridges until the restore answers, then shows the main screen", async () => {
    vi.useFakeTimers();
    let boot: unknown = { phase: "config", ready: false, message: "Fetching relay configuration" };
    let restore: (v: unknown) => void = () => {};
    const bridge = installBridge(
      baseHandlers({
        GetBootstrapStatus: () => boot,
        RestoreSession: () => new Promise((r) => (restore = r)),
      }),
    );
    shell();
    await act(() => vi.advanceTimersByTimeAsync(0));
    // Phases the page knows are named in the user's language; other messages show as written.
    expect(screen.getByText("конфигурация")).toBeInTheDocument();
    expect(screen.getByText("Fetching relay configuration")).toBeInTheDocument();

    boot = { phase: "proxy", ready: false, message: "" };
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(screen.getByText("туннель")).toBeInTheDocument();
    expect(screen.getByText("Подготовка защищённого туннеля…")).toBeInTheDocument();
    expect(bridge.callsOf("RestoreSession")).toHaveLength(0);

    // An event and the poll feed the same status.
    boot = { phase: "ready", ready: true };
    act(() => bridge.emit("bootstrap", boot));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("загрузка")).toBeInTheDocument();
    expect(screen.getByText("Почти готово…")).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.callsOf("RestoreSession")).toHaveLength(1);

    await act(async () => restore({ token: "t", login: "alice", keys: [key], offline: false }));
    expect(screen.getByRole("button", { name: "Меню аккаунта" })).toBeInTheDocument();
    expect(within(screen.getByRole("listbox")).getByRole("option", { name: /Frankfurt/ })).toHaveAttribute("aria-selected", "true");
  });

  it("an error phase with no saved session shows sign-in with the retry bar", async () => {
    const bridge = installBridge(
      baseHandlers({ GetBootstrapStatus: { phase: "error", ready: false, error: "proxy: exit 1" }, RestoreSession: null, RetryBootstrap: null }),
    );
    shell();
    const retry = await screen.findByRole("button", { name: "Повторить настройку" });
    expect(screen.getByRole("button", { name: "Войти" })).toBeInTheDocument();
    await userEvent.click(retry);
    expect(bridge.callsOf("RetryBootstrap")).toHaveLength(1);
  });

  it("an error phase with a saved session shows the main screen and no retry bar", async () => {
    installBridge(baseHandlers({ GetBootstrapStatus: { phase: "error", error: "x" }, RestoreSession: { token: "t", login: "bob", keys: [] } }));
    shell();
    await screen.findByText("Ключи WG-Vodo не найдены");
    expect(screen.queryByRole("button", { name: "Повторить настройку" })).toBeNull();
  });

  it.each([
    ["fails", fail("session store: locked")],
    ["answers no token", { login: "alice", keys: [] }],
  ])("a restore that %s shows sign-in", async (_, restore) => {
    installBridge(baseHandlers({ GetBootstrapStatus: { phase: "ready", ready: true }, RestoreSession: restore }));
    shell();
    expect(await screen.findByRole("button", { name: "Войти" })).toBeInTheDocument();
  });

  it("signs in with the values as typed, shows a failure under the button, and Enter submits", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang: "en" }));
    const logins: unknown[][] = [];
    const bridge = installBridge(
      baseHandlers({
        GetBootstrapStatus: { phase: "ready", ready: true },
        RestoreSession: null,
        Logout: null,
        Login: (login: unknown, password: unknown) => {
          logins.push([login, password]);
          if (password !== "right") throw new Error("invalid login or password");
          return { token: "t", login, keys: [key] };
        },
      }),
    );
    shell();
    const user = userEvent.setup();
    const login = await screen.findByLabelText("Login");
    await user.type(login, " alice ");
    await user.type(screen.getByLabelText("Password"), "wrong");
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("invalid login or password");
    expect(login).toHaveValue(" alice ");
    await user.clear(screen.getByLabelText("Password"));
    await user.type(screen.getByLabelText("Password"), "right{Enter}");
    expect(logins).toEqual([
      [" alice ", "wrong"],
      [" alice ", "right"],
    ]);
    await screen.findByRole("listbox");

    // Sign out through the account menu: back to sign-in even when Logout fails.
    bridge.set("Logout", fail("offline"));
    await user.click(screen.getByRole("button", { name: "Account menu" }));
    expect(screen.getByText("alice")).toBeInTheDocument();
    await user.click(screen.getByRole("menuitem", { name: "Sign out" }));
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(bridge.callsOf("Logout")).toHaveLength(1);
  });

  it("the register link falls back to the app's register address", async () => {
    const bridge = installBridge(
      baseHandlers({ GetBootstrapStatus: { ready: true }, RestoreSession: null, OpenRegisterURL: fail("no browser"), OpenExternalURL: null }),
    );
    shell();
    await userEvent.click(await screen.findByRole("button", { name: "Регистрация на портале" }));
    await waitFor(() => expect(bridge.callsOf("OpenExternalURL")).toEqual([["https://panel.example/register"]]));
  });

  it("an update event opens the dialog; a failed download keeps it, a good one closes it", async () => {
    let downloads = 0;
    const bridge = installBridge(
      baseHandlers({
        GetBootstrapStatus: { ready: true },
        RestoreSession: null,
        DownloadUpdate: () => {
          if (++downloads === 1) throw new Error("disk full");
          return { message: "ok" };
        },
      }),
    );
    shell();
    await screen.findByRole("button", { name: "Войти" });
    act(() => bridge.emit("update-available", { update_available: false, remote: "9.9.9" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => bridge.emit("update-available", { update_available: true, remote: "1.2.0", download_url: "https://u/k.dmg" }));
    const dialog = screen.getByRole("dialog", { name: "Доступно обновление" });
    expect(dialog).toHaveTextContent("Доступна версия 1.2.0. Скачайте, замените приложение и перезапустите.");
    await userEvent.click(screen.getByRole("button", { name: "Скачать обновление" }));
    expect(screen.getByRole("dialog")).toBeInTheDocument();
    expect(await within(screen.getByRole("dialog")).findByRole("alert")).toHaveTextContent("Не удалось скачать: disk full");
    await userEvent.click(screen.getByRole("button", { name: "Скачать обновление" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(bridge.callsOf("DownloadUpdate")).toEqual([["https://u/k.dmg"], ["https://u/k.dmg"]]);

    act(() => bridge.emit("update-available", { update_available: true, remote: "1.3.0" }));
    expect(screen.getByRole("button", { name: "Скачать обновление" })).toBeDisabled();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("AppShell keeps one action at a time", () => {
  it("a Connect running while the user visits Settings and comes back leaves nothing to start beside it; sign-out waits", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang: "en" }));
    let answer: (v: unknown) => void = () => {};
    const bridge = installBridge(
      baseHandlers({
        GetBootstrapStatus: { phase: "ready", ready: true },
        RestoreSession: { token: "t", login: "alice", keys: [key] },
        GetAppVersion: "1.1.0",
        Connect: () => new Promise((r) => (answer = r)),
        Logout: null,
      }),
    );
    shell();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Connect" }));
    await user.click(screen.getByRole("button", { name: "Account menu" }));
    await user.click(screen.getByRole("menuitem", { name: "Settings" }));
    await user.click(await screen.findByRole("button", { name: "Back" }));

    // A fresh main screen: the running Connect still holds every tunnel and session action.
    expect(await screen.findByRole("button", { name: "Connecting…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Emergency restore network" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Refresh keys" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Account menu" }));
    expect(screen.getByRole("menuitem", { name: "Sign out" })).toBeDisabled();
    await user.click(screen.getByRole("menuitem", { name: "Sign out" }));
    expect(bridge.callsOf("Logout")).toHaveLength(0);
    expect(bridge.callsOf("Connect")).toHaveLength(1);

    await act(async () => answer({ connected: true, latest_handshake: "1 second ago", from_cache: true }));
    expect(await screen.findByRole("button", { name: "Disconnect" })).toBeEnabled();
    await user.keyboard("{Escape}");
    await user.click(screen.getByRole("button", { name: "Account menu" }));
    let loggedOut: (v: unknown) => void = () => {};
    bridge.set("Logout", () => new Promise((r) => (loggedOut = r)));
    bridge.set("Login", { token: "t2", login: "bob", keys: [key] });
    await user.click(screen.getByRole("menuitem", { name: "Sign out" }));
    expect(await screen.findByRole("button", { name: "Sign in" })).toBeInTheDocument();
    expect(bridge.callsOf("Logout")).toHaveLength(1);

    // Signing in again while Logout still runs waits for it, so it cannot clear the new session.
    await user.type(screen.getByLabelText("Login"), "bob");
    await user.type(screen.getByLabelText("Password"), "pw{Enter}");
    expect(screen.getByRole("button", { name: "Signing in…" })).toBeDisabled();
    expect(bridge.callsOf("Login")).toHaveLength(0);
    await act(async () => loggedOut(null));
    await screen.findByRole("listbox");
    expect(bridge.callsOf("Login")).toEqual([["bob", "pw"]]);
  });

  it("an update announced over the logs waits for them to close; one Escape closes one dialog", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang: "en" }));
    const bridge = installBridge(
      baseHandlers({ GetBootstrapStatus: { ready: true }, RestoreSession: null, GetProxyLogs: ["a"], GetProxyLogPath: "" }),
    );
    shell();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Logs" }));
    expect(screen.getByRole("dialog", { name: "Kelvo Vodo tunnel logs" })).toBeInTheDocument();
    act(() => bridge.emit("update-available", { update_available: true, remote: "1.2.0", download_url: "https://u/k.dmg" }));
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    await user.keyboard("{Escape}");
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog", { name: "Update available" })).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the account menu", () => {
  it("closes when Tab leaves it", async () => {
    localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang: "en" }));
    installBridge(baseHandlers({ GetBootstrapStatus: { ready: true }, RestoreSession: { token: "t", login: "alice", keys: [key] } }));
    shell();
    const user = userEvent.setup();
    await user.click(await screen.findByRole("button", { name: "Account menu" }));
    expect(screen.getByRole("menu")).toBeInTheDocument();
    await user.tab();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("button", { name: "Account menu" })).toHaveFocus();
  });
});
