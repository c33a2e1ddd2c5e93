import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ActionsProvider } from "../actions";
import { CALL_LIMIT_MS } from "../bridge";
import { GB, type Key } from "../format";
import { PrefsProvider, STORAGE_KEY } from "../prefs";
import { fail, installBridge, type FakeBridge } from "../test/fakeBridge";
import type { Session } from "./AppShell";
import { MainView } from "./MainView";

const keys: Key[] = [
  { name: "k1", vpn_name: "Frankfurt", service_name: "lab", traffic_limit_gb: 10, traffic_spent_bytes: 3 * GB, date: "15.01.2026" },
  { name: "k2", vpn_name: "", traffic_infinite: true, traffic_spent_bytes: 2 * GB, date: "traffic", frozen: true },
  { name: "k3", vpn_name: "Helsinki", traffic_limit_gb: null, date: "31.02.2025" },
];

const session = (over: Partial<Session> = {}): Session => ({
  login: "alice",
  token: "t",
  keys,
  from_cache: false,
  offline: false,
  restored: false,
  ...over,
});

function handlers(extra: Record<string, unknown> = {}) {
  return {
    GetClientPrefs: null,
    SetClientPrefs: null,
    GetPlatform: "darwin",
    GetConnectionStatus: { connected: false, transfer_rx: 0, transfer_tx: 0 },
    ListKeysStatus: { keys },
    GetFreeTurnStatus: { state: "running", running: true, uptime_sec: 65 },
    GetLastConfPath: "/w/wireguard/k1.conf",
    WireGuardInstalled: false,
    ...extra,
  };
}

function show(lang: "en" | "ru", mode = "auto", s = session(), signOut = () => {}) {
  localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang, wireguardMode: mode }));
  return render(
    <PrefsProvider>
      <ActionsProvider>
        <MainView session={s} onSignOut={signOut} onOpenSettings={() => {}} onOpenLogs={() => {}} />
      </ActionsProvider>
    </PrefsProvider>,
  );
}

const rows = () => within(screen.getByRole("listbox")).getAllByRole("option");

afterEach(() => {
  vi.useRealTimers();
});

describe("the key list", () => {
  it("shows each key's name, service, traffic and validity, the first selected", async () => {
    installBridge(handlers());
    show("en");
    const [k1, k2, k3] = rows();
    expect(k1).toHaveTextContent("Frankfurt");
    expect(k1).toHaveTextContent("lab");
    expect(k1).toHaveTextContent("7.00 GB left");
    expect(k1).toHaveTextContent("until 15.01.2026");
    expect(k1).toHaveAttribute("aria-selected", "true");
    expect(k2).toHaveTextContent("k2");
    expect(k2).toHaveTextContent("Frozen");
    expect(k2).toHaveTextContent("2.00 GB used");
    expect(k2).toHaveTextContent("Unlimited");
    expect(k3).toHaveTextContent("Helsinki");
    expect(k3).not.toHaveTextContent("GB");
    expect(k3).toHaveTextContent("Unlimited");
    await userEvent.click(k3);
    expect(k3).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("combobox", { hidden: true })).toHaveValue("k3");
  });

  it("an expired session shows only its banner, whose button signs out", async () => {
    const signOut = vi.fn();
    installBridge(handlers({ ListKeysStatus: { keys, auth_expired: true, offline: true } }));
    show("ru", "auto", session({ offline: true }), signOut);
    expect(screen.getByText("Нет связи с сервером — показаны сохранённые ключи")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Обновить ключи" }));
    expect(await screen.findByText("Сессия истекла — войдите снова, чтобы обновить ключи")).toBeInTheDocument();
    expect(screen.queryByText("Нет связи с сервером — показаны сохранённые ключи")).toBeNull();
    await userEvent.click(screen.getByRole("button", { name: "Войти" }));
    expect(signOut).toHaveBeenCalledOnce();
  });

  it("a refresh that lost the selected key selects the first; a failed visible refresh goes offline", async () => {
    const bridge = installBridge(handlers());
    show("en");
    await userEvent.click(rows()[2]);
    bridge.set("ListKeysStatus", { keys: [keys[1], keys[0]] });
    await userEvent.click(screen.getByRole("button", { name: "Refresh keys" }));
    await waitFor(() => expect(rows()).toHaveLength(2));
    expect(rows()[0]).toHaveAttribute("aria-selected", "true");
    expect(rows()[0]).toHaveTextContent("k2");

    bridge.set("ListKeysStatus", fail("panel: timeout"));
    await userEvent.click(screen.getByRole("button", { name: "Refresh keys" }));
    expect(await screen.findByText("No connection to the server — showing saved keys")).toBeInTheDocument();
    expect(screen.getByText(/Using saved keys and configs/)).toBeInTheDocument();
    expect(rows()).toHaveLength(2);
  });

  it("without a keys list the plain list is asked and the flags cleared", async () => {
    const bridge = installBridge(handlers({ ListKeysStatus: { keys: null, offline: true }, ListKeys: [keys[2]] }));
    show("en", "auto", session({ offline: true }));
    await userEvent.click(screen.getByRole("button", { name: "Retry" }));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(bridge.callsOf("ListKeys")).toHaveLength(1);
    expect(screen.queryByText(/No connection to the server/)).toBeNull();
  });

  it("refreshes silently 1.5 s after showing and then every 45 s", async () => {
    vi.useFakeTimers();
    const bridge = installBridge(handlers());
    show("en");
    await act(() => vi.advanceTimersByTimeAsync(1400));
    expect(bridge.callsOf("ListKeysStatus")).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(bridge.callsOf("ListKeysStatus")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(45_000));
    expect(bridge.callsOf("ListKeysStatus")).toHaveLength(2);
    act(() => window.dispatchEvent(new Event("focus")));
    expect(bridge.callsOf("ListKeysStatus")).toHaveLength(3);
  });
});

describe("connecting", () => {
  function connectFails(bridge: FakeBridge, payload: unknown, message = "tunnel: failed: boom") {
    bridge.set("Connect", () => {
      if (payload) bridge.emit("connect-failed", payload);
      throw new Error(message);
    });
  }

  it.each([
    ["ru", "Нужны права администратора для запуска туннеля WireGuard (на macOS — адреса/маршруты utun)."],
    ["en", "Administrator rights are required to start the WireGuard tunnel (utun addresses/routes on macOS)."],
  ] as const)("a refusal with a code shows its sentence in %s, with the guide link", async (lang, sentence) => {
    const bridge = installBridge(handlers({ GetPlatform: "darwin" }));
    connectFails(bridge, { connected: false, error_code: "wg_needs_admin", message: "ifconfig utun3: exit 1; sudo: a password is required" });
    show(lang, "external");
    await userEvent.click(screen.getByRole("button", { name: lang === "ru" ? "Подключить" : "Connect" }));
    expect(await screen.findByRole("alert")).toHaveTextContent(sentence);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(bridge.listeners("connect-failed")).toBe(0);
    expect(bridge.callsOf("Connect")).toEqual([["k1"]]);
    await userEvent.click(screen.getByRole("button", { name: lang === "ru" ? "Инструкция по импорту" : "Manual setup guide" }));
    expect(screen.getByRole("dialog")).toHaveTextContent(sentence);
  });

  it("in embedded mode neither the dialog nor the guide link shows", async () => {
    const bridge = installBridge(handlers());
    connectFails(bridge, { error_code: "wg_userspace_failed", prefer_manual: true, suggest_manual: true, offer_download: true });
    show("en", "embedded");
    await userEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Embedded WireGuard could not start.");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.queryByRole("button", { name: "Manual setup guide" })).toBeNull();
  });

  it("a download offer with WireGuard installed opens the dialog with Open WireGuard", async () => {
    const bridge = installBridge(handlers({ WireGuardInstalled: true, OpenWireGuardApp: null, RevealInFinder: null }));
    connectFails(bridge, { error_code: "wg_tool_missing", offer_download: true });
    show("en", "auto");
    await userEvent.click(screen.getByRole("button", { name: "Connect" }));
    const dialog = await screen.findByRole("dialog", { name: "Manual WireGuard setup" });
    expect(within(dialog).getByText("WireGuard.app detected on this Mac")).toBeInTheDocument();
    expect(within(dialog).queryByRole("button", { name: "Download WireGuard" })).toBeNull();
    expect(within(dialog).getByText("/w/wireguard/k1.conf")).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole("button", { name: "Open WireGuard" }));
    await userEvent.click(within(dialog).getByRole("button", { name: "Reveal in Finder" }));
    expect(bridge.callsOf("RevealInFinder")).toEqual([["/w/wireguard/k1.conf"]]);
    // The error line waits behind the dialog.
    expect(screen.queryByRole("alert")).toBeNull();
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("alert")).toHaveTextContent("WireGuard is not installed.");
  });

  it("without a payload the status is asked; a raw message becomes the automatic-failure sentence", async () => {
    const bridge = installBridge(handlers());
    connectFails(bridge, null, "userspace: bring up failed: utun: permission denied");
    show("en", "auto");
    const polls = bridge.callsOf("GetConnectionStatus").length;
    await userEvent.click(screen.getByRole("button", { name: "Connect" }));
    expect(await screen.findByRole("alert", {}, { timeout: 5000 })).toHaveTextContent("Could not start the tunnel automatically");
    expect(bridge.callsOf("GetConnectionStatus").length).toBeGreaterThan(polls);
  });

  it("an event that trails the failed call still gives its sentence", async () => {
    const bridge = installBridge(handlers());
    bridge.set("Connect", () => {
      setTimeout(() => bridge.emit("connect-failed", { error_code: "wg_freeturn_down", user_message: "raw server text" }), 300);
      throw new Error("Kelvo Vodo tunnel is not running. Start it before Connect (Endpoint is 127.0.0.1:9000).");
    });
    show("ru", "auto");
    await userEvent.click(screen.getByRole("button", { name: "Подключить" }));
    expect(await screen.findByRole("alert", {}, { timeout: 5000 })).toHaveTextContent(
      "Kelvo Vodo tunnel не запущен. Запустите Kelvo Vodo tunnel, затем подключайтесь.",
    );
  });

  it("connects, counts rates and uptime from the polls, disconnects", async () => {
    vi.useFakeTimers();
    let rx = 0;
    let connected = false;
    const bridge = installBridge(
      handlers({
        GetConnectionStatus: () => ({ connected, transfer_rx: rx, transfer_tx: rx / 2, endpoint: "127.0.0.1:9000", key_name: "k1", backend: "userspace" }),
        Connect: () => {
          connected = true;
          return { connected: true, endpoint: "127.0.0.1:9000", key_name: "k1", backend: "userspace" };
        },
        Disconnect: () => {
          connected = false;
          return { connected: false };
        },
      }),
    );
    show("en");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("status", { name: "" })).toHaveTextContent("Ready");
    await act(async () => screen.getByRole("button", { name: "Connect" }).click());
    await act(() => vi.advanceTimersByTimeAsync(1500));
    rx = 3_000_000;
    await act(() => vi.advanceTimersByTimeAsync(1500));
    const hero = document.querySelector(".conn-hero")!;
    expect(hero).toHaveTextContent("Connected");
    expect(hero).toHaveTextContent("127.0.0.1:9000");
    expect(hero).toHaveTextContent("k1");
    expect(document.querySelector('[data-stat="download"]')).toHaveTextContent("1.9 MiB/s");
    expect(document.querySelector('[data-stat="total"]')).toHaveTextContent("2.9 MiB / 1.4 MiB");
    expect(screen.getByText("Backend: embedded kestrel")).toBeInTheDocument();
    await act(() => vi.advanceTimersByTimeAsync(62_000));
    expect(hero).toHaveTextContent(/01:0[45]/);
    expect(rows()[0]).toBeDisabled();

    await act(async () => screen.getByRole("button", { name: "Disconnect" }).click());
    expect(document.querySelector('[data-stat="download"]')).toHaveTextContent("0 B/s");
    expect(hero).toHaveTextContent("Ready");
    expect(bridge.callsOf("Disconnect")).toHaveLength(1);
  });

  it("the emergency restore shows its failure unchanged", async () => {
    installBridge(handlers({ EmergencyDisconnect: fail("route: flush failed: x; y") }));
    show("en");
    await userEvent.click(screen.getByRole("button", { name: "Emergency restore network" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("route: flush failed: x; y");
  });
});

// A bridge method that answers only when the test says so.
function held<T = unknown>() {
  let answer: (v: T) => void = () => {};
  let refuse: (e: Error) => void = () => {};
  const handler = () =>
    new Promise<T>((resolve, reject) => {
      answer = resolve;
      refuse = reject;
    });
  return { handler, answer: (v: T) => answer(v), refuse: (e: Error) => refuse(e) };
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });

describe("one action at a time", () => {
  it("the main button names the running action through a whole connect and disconnect", async () => {
    vi.useFakeTimers();
    const connect = held();
    const disconnect = held();
    let st: Record<string, unknown> = { connected: false };
    installBridge(
      handlers({ GetConnectionStatus: () => st, Connect: connect.handler, Disconnect: disconnect.handler }),
    );
    show("en");
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => button("Connect").click());
    // From the first bring-up on, the tunnel reports itself up while Connect still waits.
    st = { connected: true, latest_handshake: "", transfer_rx: 0 };
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(button("Connecting…")).toBeDisabled();
    expect(screen.queryByRole("button", { name: /Disconnect|Stopping/ })).toBeNull();
    expect(button("Emergency restore network")).toBeDisabled();
    expect(button("Refresh keys")).toBeDisabled();

    st = { connected: true, latest_handshake: "3 seconds ago", transfer_rx: 92 };
    await act(async () => connect.answer(st));
    expect(button("Disconnect")).toBeEnabled();
    await act(async () => button("Disconnect").click());
    expect(button("Stopping…")).toBeDisabled();
    expect(button("Emergency restore network")).toBeDisabled();
    st = { connected: false };
    await act(async () => disconnect.answer(st));
    expect(button("Connect")).toBeEnabled();
  });

  it("no silent key refresh runs while an action does, on time, focus or return", async () => {
    vi.useFakeTimers();
    const connect = held();
    const bridge = installBridge(handlers({ Connect: connect.handler }));
    show("en");
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => button("Connect").click());
    await act(() => vi.advanceTimersByTimeAsync(46_500));
    act(() => window.dispatchEvent(new Event("focus")));
    expect(bridge.callsOf("ListKeysStatus")).toHaveLength(0);
    await act(async () => connect.answer({ connected: true, latest_handshake: "1 second ago", from_cache: true }));
    act(() => window.dispatchEvent(new Event("focus")));
    expect(bridge.callsOf("ListKeysStatus")).toHaveLength(1);
  });

  it("a call that never answers ends with a message and the emergency restore enabled", async () => {
    vi.useFakeTimers();
    const bridge = installBridge(handlers({ Connect: () => new Promise(() => {}), EmergencyDisconnect: { connected: false } }));
    show("ru");
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => button("Подключить").click());
    await act(() => vi.advanceTimersByTimeAsync(CALL_LIMIT_MS.Connect - 1000));
    expect(button("Аварийно восстановить сеть")).toBeDisabled();
    expect(screen.queryByRole("alert")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(screen.getByRole("alert")).toHaveTextContent(`Приложение не ответило за ${CALL_LIMIT_MS.Connect / 1000} с.`);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(button("Аварийно восстановить сеть")).toBeEnabled();
    await act(async () => button("Аварийно восстановить сеть").click());
    expect(bridge.callsOf("EmergencyDisconnect")).toHaveLength(1);
  });
});

describe("the connection block", () => {
  it.each([
    ["en", { latest_handshake: "", transfer_rx: 0 }, "Connected, waiting for the server"],
    ["ru", { latest_handshake: "(none)", transfer_rx: 0 }, "Подключено, ждём ответа сервера"],
    ["en", { latest_handshake: "never", transfer_rx: 0 }, "Connected, waiting for the server"],
    ["en", { latest_handshake: "12 seconds ago", transfer_rx: 0 }, "Connected"],
    ["ru", { latest_handshake: "", transfer_rx: 148 }, "Подключено"],
  ] as const)("%s with %j says %s", async (lang, fields, title) => {
    installBridge(handlers({ GetConnectionStatus: { connected: true, endpoint: "127.0.0.1:9000", ...fields } }));
    show(lang);
    const hero = document.querySelector(".conn-hero")!;
    await waitFor(() => expect(hero.querySelector(".conn-title")).toHaveTextContent(new RegExp(`^${title}$`)));
  });

  it("announces the state, not the uptime ticking beside it", async () => {
    installBridge(handlers({ GetConnectionStatus: { connected: true, latest_handshake: "1 second ago" } }));
    show("en");
    const live = await screen.findByRole("status", { name: "" });
    await waitFor(() => expect(live).toHaveTextContent("Connected"));
    expect(live).not.toHaveTextContent(/\d\d:\d\d/);
    expect(document.querySelector(".conn-uptime")).not.toBeNull();
  });
});

describe("the manual guide", () => {
  it("opens with the failure it was made for, after the poll has moved on", async () => {
    let st: Record<string, unknown> = { connected: false };
    const bridge = installBridge(handlers({ GetConnectionStatus: () => st }));
    bridge.set("Connect", () => {
      bridge.emit("connect-failed", { connected: false, error_code: "wg_freeturn_down", message: "Kelvo Vodo tunnel is not running" });
      throw new Error("Kelvo Vodo tunnel is not running");
    });
    show("ru", "auto");
    await userEvent.click(button("Подключить"));
    const sentence = "Kelvo Vodo tunnel не запущен. Запустите Kelvo Vodo tunnel, затем подключайтесь.";
    expect(await screen.findByRole("alert")).toHaveTextContent(sentence);
    st = { connected: false, message: "No WireGuard interfaces" };
    const polls = bridge.callsOf("GetConnectionStatus").length;
    await waitFor(() => expect(bridge.callsOf("GetConnectionStatus").length).toBeGreaterThan(polls), { timeout: 4000 });
    await userEvent.click(button("Инструкция по импорту"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveTextContent(sentence);
    expect(dialog).not.toHaveTextContent("No WireGuard interfaces");
  });

  it("keeps the focus inside after a copy through the fallback", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) }, configurable: true });
    Object.defineProperty(document, "execCommand", { value: () => true, configurable: true });
    const bridge = installBridge(handlers({ WireGuardInstalled: true }));
    connectRefused(bridge);
    show("en", "auto");
    await userEvent.click(button("Connect"));
    const dialog = await screen.findByRole("dialog");
    const copy = within(dialog).getByRole("button", { name: "Copy path" });
    await userEvent.click(copy);
    expect(await within(dialog).findByText("Copied")).toBeInTheDocument();
    expect(copy).toHaveFocus();
    await userEvent.tab();
    expect(dialog.contains(document.activeElement)).toBe(true);
  });
});

function connectRefused(bridge: FakeBridge) {
  bridge.set("Connect", () => {
    bridge.emit("connect-failed", { error_code: "wg_tool_missing", prefer_manual: true });
    throw new Error("wg-quick: not found");
  });
}
