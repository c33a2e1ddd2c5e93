import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { PrefsProvider, STORAGE_KEY } from "../prefs";
import { AppChrome } from "./AppChrome";
import { Modal } from "./Modal";

function withPrefs(node: React.ReactNode) {
  localStorage.setItem(STORAGE_KEY, JSON.stringify({ lang: "en" }));
  return render(<PrefsProvider>{node}</PrefsProvider>);
}

describe("AppChrome", () => {
  it("the account menu opens on the brand button, moves with the arrows and closes before running an item", async () => {
    const logs = vi.fn();
    const settings = vi.fn();
    withPrefs(
      <>
        <AppChrome user="alice" subtitle="Zizo Dadevod" onOpenLogs={logs} onOpenSettings={settings} onSignOut={() => {}} />
        <p>outside</p>
      </>,
    );
    const brand = screen.getByRole("button", { name: "Account menu" });
    expect(brand).toHaveAttribute("aria-expanded", "false");
    await userEvent.click(brand);
    expect(screen.getByText("alice")).toBeInTheDocument();
    const items = screen.getAllByRole("menuitem").map((i) => i.textContent);
    expect(items).toEqual(["Logs", "Settings", "Sign out"]);
    expect(document.activeElement).toHaveTextContent("Logs");
    await userEvent.keyboard("{ArrowDown}");
    expect(document.activeElement).toHaveTextContent("Settings");
    await userEvent.keyboard("{ArrowUp}{ArrowUp}");
    expect(document.activeElement).toHaveTextContent("Sign out");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(brand);

    await userEvent.click(brand);
    fireEvent.mouseDown(screen.getByText("outside"));
    expect(screen.queryByRole("menu")).toBeNull();

    await userEvent.click(brand);
    await userEvent.click(screen.getByRole("menuitem", { name: "Settings" }));
    expect(settings).toHaveBeenCalledOnce();
    expect(logs).not.toHaveBeenCalled();
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("shows the title rather than the subtitle, and the back button only with its action", () => {
    const back = vi.fn();
    withPrefs(<AppChrome title="Settings" subtitle="Zizo Dadevod" onBack={back} />);
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.queryByText("Zizo Dadevod")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    expect(back).toHaveBeenCalledOnce();
  });
});

describe("Modal", () => {
  it("is a labelled modal dialog that keeps the focus inside and gives it back on closing", async () => {
    const close = vi.fn();
    const { rerender } = withPrefs(
      <>
        <button type="button">opener</button>
      </>,
    );
    const opener = screen.getByRole("button", { name: "opener" });
    opener.focus();
    const dialog = (open: boolean) => (
      <PrefsProvider>
        <button type="button">opener</button>
        {open && (
          <Modal title="Kelvo Vodo tunnel logs" onClose={close} wide>
            <button type="button">first</button>
            <button type="button">last</button>
          </Modal>
        )}
      </PrefsProvider>
    );
    rerender(dialog(true));
    const d = screen.getByRole("dialog", { name: "Kelvo Vodo tunnel logs" });
    expect(d).toHaveAttribute("aria-modal", "true");
    expect(d).toHaveFocus();
    await userEvent.tab();
    expect(document.activeElement).toHaveAccessibleName("Close");
    await userEvent.tab();
    await userEvent.tab();
    expect(document.activeElement).toHaveTextContent("last");
    await userEvent.tab();
    expect(document.activeElement).toHaveAccessibleName("Close");
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toHaveTextContent("last");

    fireEvent.click(screen.getAllByRole("button", { name: "Close" })[0]);
    await userEvent.keyboard("{Escape}");
    expect(close).toHaveBeenCalledTimes(2);
    rerender(dialog(false));
    expect(screen.getByRole("button", { name: "opener" })).toHaveFocus();
  });
});
