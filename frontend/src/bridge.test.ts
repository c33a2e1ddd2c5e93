import { describe, expect, it, vi } from "vitest";
import { BridgeTimeout, CALL_LIMIT_MS, DEFAULT_CALL_LIMIT_MS, callBridge, copyText, hasBridgeMethod, onBridgeEvent } from "./bridge";
import { fail, installBridge } from "./test/fakeBridge";

describe("callBridge", () => {
  it("names the method whose binding is missing", async () => {
    await expect(callBridge("GetAppInfo")).rejects.toThrow("bridge binding for GetAppInfo is missing");
    installBridge({ GetAppVersion: "1.1.0" });
    await expect(callBridge("Connect", "k")).rejects.toThrow("bridge binding for Connect is missing");
    expect(hasBridgeMethod("Connect")).toBe(false);
  });

  it("passes the arguments and the result; a rejection's text becomes the failure's message", async () => {
    const bridge = installBridge({ Login: (l: unknown, p: unknown) => ({ login: l, ok: p === "pw" }), Connect: fail("wg: no handshake") });
    await expect(callBridge("Login", "alice", "pw")).resolves.toEqual({ login: "alice", ok: true });
    expect(bridge.callsOf("Login")).toEqual([["alice", "pw"]]);
    const e = (await callBridge("Connect", "k").catch((x: unknown) => x)) as Error;
    expect(e).toBeInstanceOf(Error);
    expect(e.message).toBe("wg: no handshake");
  });

  it("stops waiting after each method's own limit: a simple read soon, Connect after its longest path", async () => {
    vi.useFakeTimers();
    try {
      installBridge({ GetAppVersion: () => new Promise(() => {}), Connect: () => new Promise(() => {}) });
      const read = callBridge("GetAppVersion").catch((e: unknown) => e);
      const connect = callBridge("Connect", "k").catch((e: unknown) => e);
      let connectEnded = false;
      void connect.then(() => (connectEnded = true));
      await vi.advanceTimersByTimeAsync(DEFAULT_CALL_LIMIT_MS);
      const e = (await read) as BridgeTimeout;
      expect(e).toBeInstanceOf(BridgeTimeout);
      expect(e.method).toBe("GetAppVersion");
      expect(connectEnded).toBe(false);
      expect(CALL_LIMIT_MS.Connect).toBeGreaterThanOrEqual(170_000);
      await vi.advanceTimersByTimeAsync(CALL_LIMIT_MS.Connect - DEFAULT_CALL_LIMIT_MS);
      expect(await connect).toBeInstanceOf(BridgeTimeout);
    } finally {
      vi.useRealTimers();
    }
  });

  it("events without a bridge subscribe to nothing and unsubscribe quietly", () => {
    const off = onBridgeEvent("bootstrap", () => {});
    expect(() => off()).not.toThrow();
    const bridge = installBridge({});
    const seen: unknown[] = [];
    const stop = onBridgeEvent("bootstrap", (d) => seen.push(d));
    bridge.emit("bootstrap", { phase: "a" });
    stop();
    bridge.emit("bootstrap", { phase: "b" });
    expect(seen).toEqual([{ phase: "a" }]);
  });
});

describe("copyText", () => {
  const setClipboard = (writeText?: (t: string) => Promise<void>) =>
    Object.defineProperty(navigator, "clipboard", { value: writeText ? { writeText } : undefined, configurable: true });
  const setExec = (fn: () => boolean) => Object.defineProperty(document, "execCommand", { value: fn, configurable: true });

  it.each<[string, ((t: string) => Promise<void>) | undefined, () => boolean, boolean, boolean]>([
    // case, clipboard, execCommand, result, fell back
    ["the clipboard interface", async () => {}, () => false, true, false],
    ["the copy command after a refusal", async () => Promise.reject(new Error("denied")), () => true, true, true],
    ["the copy command without the interface", undefined, () => true, true, true],
    ["both failing", async () => Promise.reject(new Error("denied")), () => false, false, true],
    ["a throwing copy command", undefined, () => { throw new Error("no"); }, false, true],
  ])("%s", async (_, clipboard, exec, result, fellBack) => {
    setClipboard(clipboard);
    const execSpy = vi.fn(exec);
    setExec(execSpy);
    expect(await copyText("conf")).toBe(result);
    expect(execSpy.mock.calls.length > 0).toBe(fellBack);
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("copies nothing for an empty text", async () => {
    const write = vi.fn(async () => {});
    setClipboard(write);
    expect(await copyText("")).toBe(false);
    expect(write).not.toHaveBeenCalled();
  });
});
