import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_LAUNCH_TEMPLATE, PrefsProvider, STORAGE_KEY } from "../prefs";
import { fail, installBridge } from "../test/fakeBridge";
import { LogsDialog } from "./LogsDialog";
import { ProxyPanel } from "./ProxyPanel";
import { SettingsView } from "./SettingsView";
import { useUpdateDownload } from "./UpdateDialog";

// Settings as the shell shows it, with the page's one update download.
function Settings() {
  return <SettingsView onBack={() => {}} onOpenLogs={() => {}} download={useUpdateDownload()} />;
}

function withPrefs(node: React.ReactNode, lang = "en") {
  localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang, theme: "dark", wireguardMode: "external" }));
  return render(<PrefsProvider>{node}</PrefsProvider>);
}

afterEach(() => {
  vi.useRealTimers();
});

describe("ProxyPanel", () => {
  it("an error state shows the pill, the last error, and offers Start", async () => {
    installBridge({ GetFreeTurnStatus: { state: "error", running: false, last_error: "client exited: status 1" } });
    withPrefs(<ProxyPanel title="Kelvo Vodo tunnel" />);
    expect(await screen.findByText("Error")).toBeInTheDocument();
    expect(screen.getByText("Last error: client exited: status 1")).toHaveAttribute("title", "client exited: status 1");
    expect(screen.getByRole("button", { name: "Start" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
  });

  it("a failed action shows its message while stopped and asks the status again", async () => {
    const bridge = installBridge({ GetFreeTurnStatus: {}, StartFreeTurn: fail("client digest mismatch") });
    withPrefs(<ProxyPanel title="t" onOpenLogs={() => {}} />);
    expect(await screen.findByText("Stopped")).toBeInTheDocument();
    const before = bridge.callsOf("GetFreeTurnStatus").length;
    await userEvent.click(screen.getByRole("button", { name: "Start" }));
    expect(await screen.findByText("client digest mismatch")).toBeInTheDocument();
    expect(bridge.callsOf("GetFreeTurnStatus").length).toBe(before + 1);
    expect(screen.getByRole("button", { name: "Logs" })).toBeEnabled();
  });

  it("running shows uptime and Stop; buttons wait for the action; polls every 2.5 s", async () => {
    vi.useFakeTimers();
    let finish: (v: unknown) => void = () => {};
    const bridge = installBridge({
      GetFreeTurnStatus: { state: "running", running: true, uptime_sec: 3900 },
      StopFreeTurn: () => new Promise((r) => (finish = r)),
    });
    withPrefs(<ProxyPanel title="t" />, "ru");
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Аптайм: 1h 5m")).toBeInTheDocument();
    await act(async () => screen.getByRole("button", { name: "Стоп" }).click());
    expect(screen.getByRole("button", { name: "Выполняется…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Перезапуск" })).toBeDisabled();
    await act(async () => finish({ state: "stopped", running: false }));
    expect(screen.getByRole("button", { name: "Старт" })).toBeEnabled();
    const n = bridge.callsOf("GetFreeTurnStatus").length;
    await act(() => vi.advanceTimersByTimeAsync(2500));
    expect(bridge.callsOf("GetFreeTurnStatus").length).toBe(n + 1);
  });
});

describe("LogsDialog", () => {
  it("keeps the last 250 lines, cuts long lines, and leaves an unchanged log alone", async () => {
    vi.useFakeTimers();
    let lines = Array.from({ length: 300 }, (_, i) => `line ${i}`);
    lines[299] = "x".repeat(5000);
    const bridge = installBridge({ GetProxyLogs: () => lines, GetProxyLogPath: "/w/logs/free-turn-proxy.log", ClearProxyLogs: () => (lines = []) });
    withPrefs(<LogsDialog onClose={() => {}} />);
    await act(() => vi.advanceTimersByTimeAsync(0));
    const view = document.querySelector(".log-view")!;
    const shown = view.textContent!.split("\n");
    expect(shown).toHaveLength(250);
    expect(shown[0]).toBe("line 50");
    expect(shown[249]).toBe("x".repeat(4000) + "…");
    expect(screen.getByText("/w/logs/free-turn-proxy.log")).toBeInTheDocument();

    // The user scrolled up to read; an unchanged log must not pull the view back down.
    const scrolled = vi.fn();
    Object.defineProperty(view, "scrollTop", { configurable: true, get: () => 0, set: scrolled });
    Object.defineProperty(view, "scrollHeight", { configurable: true, get: () => 5000 });
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.callsOf("GetProxyLogs")).toHaveLength(2);
    expect(scrolled).not.toHaveBeenCalled();
    lines = [...lines, "line 300"];
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(scrolled).toHaveBeenCalledWith(5000);
    expect(view.textContent!.split("\n").at(-1)).toBe("line 300");

    await act(async () => screen.getByRole("button", { name: "Clear" }).click());
    expect(view).toHaveTextContent("No log lines yet.");
  });
});

describe("SettingsView", () => {
  it("every keystroke in the launch template is saved; reset restores the launch defaults only", async () => {
    const bridge = installBridge({
      GetClientPrefs: { wireguard_mode: "external", ft_work_dir: "/w", ft_shell_mode: "bash" },
      SetClientPrefs: null,
      GetAppVersion: "1.1.0",
      GetFreeTurnStatus: {},
    });
    withPrefs(<Settings />);
    const template = await screen.findByLabelText("Launch command template");
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs")).toHaveLength(1));
    await userEvent.clear(template);
    await userEvent.type(template, "{{client}");
    const sent = () => bridge.callsOf("SetClientPrefs").map((c) => (c[0] as { ft_launch_template: string }).ft_launch_template);
    // Cleared, the application is sent the default; then the characters as typed, in order
    // (a save that waited behind another may give way to a newer one), ending with the last.
    const typed = [DEFAULT_LAUNCH_TEMPLATE, "{", "{c", "{cl", "{cli", "{clie", "{clien", "{client", "{client}"];
    await waitFor(() => expect(sent().at(-1)).toBe("{client}"));
    const order = sent().slice(1).map((v) => typed.indexOf(v));
    expect(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1]))).toBe(true);

    await userEvent.click(screen.getByRole("button", { name: "sh -c" }));
    await userEvent.click(screen.getByRole("button", { name: "Off" }));
    await userEvent.click(screen.getByRole("button", { name: "Light" }));
    await waitFor(() =>
      expect(bridge.callsOf("SetClientPrefs").at(-1)![0]).toMatchObject({ ft_shell_mode: "sh", ft_disable_pipe_routes: true, theme: "light" }),
    );

    await userEvent.click(screen.getByRole("button", { name: "Reset launch defaults" }));
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs").at(-1)![0]).toMatchObject({ ft_launch_template: DEFAULT_LAUNCH_TEMPLATE }));
    expect(bridge.callsOf("SetClientPrefs").at(-1)![0]).toEqual({
      theme: "light",
      lang: "en",
      wireguard_mode: "external",
      ft_launch_template: DEFAULT_LAUNCH_TEMPLATE,
      ft_disable_pipe_routes: false,
      ft_routes_path: "",
      ft_work_dir: "",
      ft_shell_mode: "direct",
      ft_extra_env: "",
    });
    expect(template).toHaveValue(DEFAULT_LAUNCH_TEMPLATE);
  });

  it("a download shows its progress and keeps the check button's own label", async () => {
    let answer: (v: unknown) => void = () => {};
    const bridge = installBridge({
      GetFreeTurnStatus: {},
      GetAppVersion: "1.1.0",
      CheckForUpdates: { update_available: true, remote: "1.2.0", download_url: "https://u/k.dmg" },
      DownloadUpdate: () => new Promise((r) => (answer = r)),
    });
    withPrefs(<Settings />, "ru");
    await userEvent.click(await screen.findByRole("button", { name: "Проверить обновления" }));
    await userEvent.click(await screen.findByRole("button", { name: "Скачать обновление" }));
    expect(screen.getByRole("button", { name: "Проверить обновления" })).toBeDisabled();
    expect(screen.queryByText("Проверка…")).toBeNull();
    act(() => bridge.emit("update-progress", { done: 512 * 1024, total: 1024 * 1024 }));
    expect(screen.getByText("Скачивание… 512.0 KiB / 1.0 MiB (50%)")).toBeInTheDocument();
    act(() => bridge.emit("update-progress", { done: 3 * 1024 * 1024, total: 0 }));
    expect(screen.getByText("Скачивание… 3.0 MiB")).toBeInTheDocument();
    await act(async () => answer({ message: "Downloaded. Replace the app with this file and restart." }));
    expect(screen.queryByText(/Скачивание…/)).toBeNull();
    expect(screen.getByText("Downloaded. Replace the app with this file and restart.")).toBeInTheDocument();
    // A late event after the end changes nothing.
    act(() => bridge.emit("update-progress", { done: 1, total: 2 }));
    expect(screen.queryByText(/Скачивание…/)).toBeNull();
  });

  it("the mode is a radio group moved with the arrow keys", async () => {
    const bridge = installBridge({ GetClientPrefs: null, SetClientPrefs: null, GetFreeTurnStatus: {} });
    withPrefs(<Settings />);
    const group = screen.getByRole("radiogroup", { name: "WireGuard mode" });
    const external = within(group).getByRole("radio", { name: "External app only" });
    expect(external).toHaveAttribute("aria-checked", "true");
    external.focus();
    fireEvent.keyDown(external, { key: "ArrowRight" });
    expect(within(group).getByRole("radio", { name: "Auto" })).toHaveAttribute("aria-checked", "true");
    expect(document.activeElement).toBe(within(group).getByRole("radio", { name: "Auto" }));
    await waitFor(() => expect(bridge.callsOf("SetClientPrefs").at(-1)![0]).toMatchObject({ wireguard_mode: "auto" }));
  });

  it.each([
    ["an error result shows its message", { error: "timeout", message: "Update server timed out", update_available: false }, "Update server timed out", false],
    ["an error without a message shows the error", { error: "HTTP 503", update_available: false }, "HTTP 503", false],
    ["an update without an address offers no download", { update_available: true, remote: "1.2.0", message: "Update available" }, "Update available", false],
    ["an update with an address offers the download", { update_available: true, remote: "1.2.0", download_url: "https://u/x", message: "Update available" }, "Update available", true],
  ])("%s", async (_, result, message, offered) => {
    installBridge({ GetFreeTurnStatus: {}, GetAppVersion: "1.1.0", CheckForUpdates: result, DownloadUpdate: {} });
    withPrefs(<Settings />);
    expect(await screen.findByText("1.1.0")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(message)).toBeInTheDocument();
    const download = screen.queryByRole("button", { name: "Download update" });
    expect(Boolean(download)).toBe(offered);
    if (download) {
      expect(screen.getByText("Latest version: 1.2.0")).toBeInTheDocument();
      await userEvent.click(download);
      expect(await screen.findByText("Downloaded. Replace the app with this file and restart.")).toBeInTheDocument();
    }
  });

  it.each([
    ["its message", "update: endpoint refused", "update: endpoint refused"],
    ["the page's own sentence when the application is gone", "bridge unreachable: Failed to fetch", "The application cannot be reached. Restart it, then open this page again."],
  ])("a failed check shows %s", async (_, failure, shown) => {
    installBridge({ GetFreeTurnStatus: {}, CheckForUpdates: fail(failure) });
    withPrefs(<Settings />);
    expect(screen.getByText("—")).toBeInTheDocument();
    await userEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });
});
