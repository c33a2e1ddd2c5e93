// The free-turn client's log, as the application keeps it in memory.
import { useCallback, useEffect, useRef, useState } from "react";
import { callBridge, copyText } from "../bridge";
import { usePrefs } from "../prefs";
import { Modal } from "./Modal";

export const LOGS_POLL_MS = 2000;
export const MAX_LINES = 250;
export const MAX_LINE_CHARS = 4000;
export const LOGS_COPIED_MS = 1400;

export function shownLines(answer: unknown): string[] {
  const lines = Array.isArray(answer) ? answer.map((l) => (typeof l === "string" ? l : String(l))) : [];
  return lines
    .slice(-MAX_LINES)
    .map((l) => (l.length > MAX_LINE_CHARS ? `${l.slice(0, MAX_LINE_CHARS)}…` : l));
}

// Enough to tell a changed log from an unchanged one without comparing every line.
export function logSignature(lines: string[]): string {
  return JSON.stringify([lines.length, lines[lines.length - 1] ?? "", lines[0] ?? ""]);
}

export function LogsDialog({ onClose }: { onClose: () => void }) {
  const { t } = usePrefs();
  const [lines, setLines] = useState<string[]>([]);
  const [path, setPath] = useState("");
  const [autoScroll, setAutoScroll] = useState(true);
  const [copied, setCopied] = useState("");
  const fetching = useRef(false);
  const signature = useRef<string | null>(null);
  const alive = useRef(true);
  const view = useRef<HTMLPreElement>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const fetchLines = useCallback(async () => {
    if (fetching.current) return;
    fetching.current = true;
    try {
      const next = shownLines(await callBridge("GetProxyLogs"));
      if (!alive.current) return;
      const sig = logSignature(next);
      if (sig !== signature.current) {
        signature.current = sig;
        setLines(next);
      }
    } catch {
      // The next fetch tries again.
    } finally {
      fetching.current = false;
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    callBridge("GetProxyLogPath").then(
      (p) => alive.current && typeof p === "string" && p !== "" && setPath(p),
      () => {},
    );
    void fetchLines();
    const timer = setInterval(() => void fetchLines(), LOGS_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
      clearTimeout(copiedTimer.current);
    };
  }, [fetchLines]);

  useEffect(() => {
    if (autoScroll && view.current) view.current.scrollTop = view.current.scrollHeight;
  }, [lines, autoScroll]);

  const copyAll = async () => {
    if (await copyText(lines.join("\n"))) {
      setCopied(t("logsCopied"));
      clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(""), LOGS_COPIED_MS);
    }
  };
  const clear = async () => {
    await callBridge("ClearProxyLogs").catch(() => {});
    signature.current = null;
    await fetchLines();
  };

  return (
    <Modal title={t("logsTitle")} onClose={onClose} wide>
      <div className="logs-toolbar">
        <label className="check">
          <input type="checkbox" checked={autoScroll} onChange={(e) => setAutoScroll(e.target.checked)} />
          {t("logsAutoScroll")}
        </label>
        <button type="button" className="btn ghost small" onClick={() => void fetchLines()}>
          {t("logsRefresh")}
        </button>
        <button type="button" className="btn ghost small" onClick={() => void copyAll()}>
          {t("logsCopy")}
        </button>
        <button type="button" className="btn ghost small" onClick={() => void clear()}>
          {t("logsClear")}
        </button>
      </div>
      {path && (
        <p className="hint">
          {`${t("logsPath")}: `}
          <code>{path}</code>
        </p>
      )}
      <pre className="log-view" ref={view} tabIndex={0} aria-label={t("logsTitle")}>
        {lines.length > 0 ? lines.join("\n") : t("logsEmpty")}
      </pre>
      {copied && (
        <p className="copied" role="status">
          {copied}
        </p>
      )}
      <div className="button-row end">
        <button type="button" className="btn ghost" onClick={onClose}>
          {t("close")}
        </button>
      </div>
    </Modal>
  );
}
