// What the page makes of a connection status: the failure record a refused Connect
// hands to the manual-setup dialog, the sentence the user reads, and whether the
// manual import into the WireGuard app is the way forward.
import { texts } from "./texts";

export interface ConnStatus {
  connected?: boolean;
  interface?: string;
  endpoint?: string;
  key_name?: string;
  transfer_rx?: number;
  transfer_tx?: number;
  latest_handshake?: string;
  message?: string;
  user_message?: string;
  error_code?: string;
  needs_admin?: boolean;
  tool_missing?: boolean;
  backend?: string;
  from_cache?: boolean;
  suggest_manual?: boolean;
  prefer_manual?: boolean;
  offer_download?: boolean;
  wireguard_app?: boolean;
  wireguard_installed?: boolean;
  conf_path?: string;
  platform?: string;
  [field: string]: unknown;
}

export const notConnected: ConnStatus = { connected: false };

// Traffic can flow: the tunnel has seen a handshake, or bytes came back through it. The
// application reports a handshake's age as text, and "(none)" or "never" without one.
export function handshakeSeen(status: ConnStatus): boolean {
  if (typeof status.transfer_rx === "number" && status.transfer_rx > 0) return true;
  const latest = typeof status.latest_handshake === "string" ? status.latest_handshake.trim().toLowerCase() : "";
  return latest !== "" && latest !== "(none)" && !latest.includes("never");
}

export function isEmptyRecord(value: unknown): boolean {
  return value === null || value === undefined || typeof value !== "object" || Object.keys(value).length === 0;
}

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

// Messages that are internal errors rather than sentences for a person: long, chained
// ("a: b; c"), wrapped ("x failed: y"), an unformatted wrap verb, or a stack trace.
function looksInternal(message: string): boolean {
  const lower = message.toLowerCase();
  return (
    message.length > 160 ||
    message.includes(";") ||
    lower.includes("failed:") ||
    lower.includes("%w") ||
    lower.includes("goroutine ")
  );
}

export function connectErrorText(
  record: ConnStatus | null | undefined,
  fallback: string,
  t: (key: string) => string,
): string {
  const r = record ?? {};
  const code = text(r.error_code);
  if (code && Object.prototype.hasOwnProperty.call(texts.en, `err_${code}`)) return t(`err_${code}`);
  const userMessage = text(r.user_message);
  if (userMessage) return userMessage;
  const message = text(r.message) || fallback || "";
  if (message === "" || looksInternal(message)) return t("err_wg_auto_exhausted");
  return message;
}

export function shouldOpenManual(record: ConnStatus, mode: string): boolean {
  if (mode === "embedded") return false;
  if (record.prefer_manual === true) return true;
  return record.suggest_manual === true;
}

// Step one of the failure record: the status as received, with the message and the
// manual suggestion settled for the current mode.
export function failureRecord(status: ConnStatus, fallback: string, mode: string): ConnStatus {
  const preferManual = Boolean(status.prefer_manual);
  const offerDownload = Boolean(status.offer_download);
  return {
    ...status,
    message: text(status.user_message) || text(status.message) || fallback,
    user_message: text(status.user_message),
    error_code: text(status.error_code),
    prefer_manual: preferManual,
    offer_download: offerDownload,
    suggest_manual: mode === "embedded" ? false : preferManual || status.suggest_manual === true || offerDownload,
  };
}

// Step two: what the application knows about the saved config and WireGuard on this Mac.
export function withLocalFacts(
  record: ConnStatus,
  facts: { confPath: unknown; platform: unknown; installed: unknown },
): ConnStatus {
  const installed = facts.installed === true;
  const out: ConnStatus = { ...record, wireguard_installed: installed };
  if (typeof facts.confPath === "string" && facts.confPath !== "") out.conf_path = facts.confPath;
  if (typeof facts.platform === "string" && facts.platform !== "") out.platform = facts.platform;
  out.wireguard_app = installed || record.wireguard_app === true;
  if (installed) out.offer_download = false;
  return out;
}

export interface RateSample {
  rx: number;
  tx: number;
  at: number; // milliseconds
}

// The rates after a poll: bytes per second since the previous sample, kept as they were
// when the two samples are too close together to say anything.
export function nextRates(
  previous: RateSample | null,
  answer: ConnStatus | null | undefined,
  now: number,
  rates: { rx: number; tx: number },
): { sample: RateSample; rates: { rx: number; tx: number } } {
  const rx = typeof answer?.transfer_rx === "number" ? answer.transfer_rx : 0;
  const tx = typeof answer?.transfer_tx === "number" ? answer.transfer_tx : 0;
  let next = rates;
  if (previous && !isEmptyRecord(answer)) {
    const interval = (now - previous.at) / 1000;
    if (interval > 0.2) {
      next = { rx: Math.max(0, (rx - previous.rx) / interval), tx: Math.max(0, (tx - previous.tx) / interval) };
    }
  }
  return { sample: { rx, tx, at: now }, rates: next };
}
