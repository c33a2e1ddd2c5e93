import { describe, expect, it } from "vitest";
import { connectErrorText, failureRecord, nextRates, shouldOpenManual, withLocalFacts, type ConnStatus } from "./connection";
import { lookupText } from "./texts";

const ru = (key: string) => lookupText("ru", key);
const en = (key: string) => lookupText("en", key);

describe("connectErrorText", () => {
  it.each<[string, ConnStatus, string, string]>([
    ["a known code wins over every message", { error_code: "wg_needs_admin", user_message: "x", message: "y" }, "f", en("err_wg_needs_admin")],
    ["an unknown code falls to the user message", { error_code: "wg_new_thing", user_message: "Try later." }, "f", "Try later."],
    ["the user message", { user_message: "Relay busy." , message: "m"}, "f", "Relay busy."],
    ["a short plain message", { message: "Tunnel stopped by the user." }, "f", "Tunnel stopped by the user."],
    ["the fallback text", {}, "Network unreachable", "Network unreachable"],
    ["200 characters", { message: "a".repeat(200) }, "f", en("err_wg_auto_exhausted")],
    ["161 characters", { message: "a".repeat(161) }, "f", en("err_wg_auto_exhausted")],
    ["160 characters", { message: "a".repeat(160) }, "f", "a".repeat(160)],
    ["a chained error", { message: "route add: exit 1; retry" }, "f", en("err_wg_auto_exhausted")],
    ["a wrapped error", { message: "ifconfig FAILED: no such device" }, "f", en("err_wg_auto_exhausted")],
    ["an unformatted wrap", { message: "connect: %W" }, "f", en("err_wg_auto_exhausted")],
    ["a stack trace", { message: "panic\ngoroutine 7 [running]" }, "f", en("err_wg_auto_exhausted")],
    ["nothing at all", {}, "", en("err_wg_auto_exhausted")],
  ])("%s", (_, record, fallback, text) => {
    expect(connectErrorText(record, fallback, en)).toBe(text);
  });

  it("speaks the current language", () => {
    expect(connectErrorText({ error_code: "wg_freeturn_down", message: "Kelvo Vodo tunnel is not running" }, "", ru)).toBe(
      "Kelvo Vodo tunnel не запущен. Запустите Kelvo Vodo tunnel, затем подключайтесь.",
    );
  });
});

describe("the manual-setup decision", () => {
  it.each<[string, ConnStatus, string, boolean, boolean]>([
    // name, received status, mode, suggest_manual of the record, dialog opens
    ["embedded never opens", { prefer_manual: true, suggest_manual: true, offer_download: true }, "embedded", false, false],
    ["prefer_manual", { prefer_manual: true }, "auto", true, true],
    ["suggest_manual", { suggest_manual: true }, "external", true, true],
    ["offer_download", { offer_download: true }, "auto", true, true],
    ["none of them", { error_code: "wg_freeturn_down" }, "external", false, false],
    ["none of them, auto", {}, "auto", false, false],
  ])("%s", (_, status, mode, suggest, opens) => {
    const record = failureRecord(status, "fallback", mode);
    expect(record.suggest_manual).toBe(suggest);
    expect(shouldOpenManual(record, mode)).toBe(opens);
  });

  it("builds the message from the user message, the message, then the fallback", () => {
    expect(failureRecord({ user_message: "u", message: "m" }, "f", "auto").message).toBe("u");
    expect(failureRecord({ message: "m" }, "f", "auto").message).toBe("m");
    const r = failureRecord({}, "f", "auto");
    expect(r).toMatchObject({ message: "f", user_message: "", error_code: "", prefer_manual: false, offer_download: false });
  });

  it("an installed WireGuard replaces the download offer, after the suggestion was made", () => {
    const record = failureRecord({ offer_download: true, conf_path: "/old" }, "f", "auto");
    const done = withLocalFacts(record, { confPath: "/w/wireguard/k.conf", platform: "darwin", installed: true });
    expect(done).toMatchObject({
      suggest_manual: true,
      offer_download: false,
      wireguard_installed: true,
      wireguard_app: true,
      conf_path: "/w/wireguard/k.conf",
      platform: "darwin",
    });
    expect(shouldOpenManual(done, "auto")).toBe(true);
    const kept = withLocalFacts({ conf_path: "/old", wireguard_app: true }, { confPath: "", platform: "", installed: false });
    expect(kept).toMatchObject({ conf_path: "/old", wireguard_app: true, wireguard_installed: false });
    expect(kept.platform).toBeUndefined();
  });
});

describe("rates between polls", () => {
  it("divides the growth by the seconds between samples", () => {
    const first = nextRates(null, { transfer_rx: 0, transfer_tx: 0 }, 10_000, { rx: 0, tx: 0 });
    expect(first.rates).toEqual({ rx: 0, tx: 0 });
    const second = nextRates(first.sample, { transfer_rx: 3_000_000, transfer_tx: 1500 }, 11_500, first.rates);
    expect(second.rates).toEqual({ rx: 2_000_000, tx: 1000 });
  });

  it("keeps the rates when the samples are 0.2 s apart or less, and never goes negative", () => {
    const rates = { rx: 42, tx: 7 };
    const close = nextRates({ rx: 0, tx: 0, at: 1000 }, { transfer_rx: 999_999 }, 1200, rates);
    expect(close.rates).toBe(rates);
    expect(close.sample).toEqual({ rx: 999_999, tx: 0, at: 1200 });
    const reset = nextRates({ rx: 5000, tx: 5000, at: 0 }, { transfer_rx: 0, transfer_tx: 0, connected: false }, 1000, rates);
    expect(reset.rates).toEqual({ rx: 0, tx: 0 });
  });

  it("an empty answer keeps the rates and takes zero counts", () => {
    const rates = { rx: 1, tx: 2 };
    const r = nextRates({ rx: 10, tx: 10, at: 0 }, {}, 5000, rates);
    expect(r.rates).toBe(rates);
    expect(r.sample).toEqual({ rx: 0, tx: 0, at: 5000 });
  });
});
