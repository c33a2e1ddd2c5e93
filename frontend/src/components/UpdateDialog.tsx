// Announces a newer version that the application found at start-up, and the one update
// download of the page (the dialog and Settings share it): its progress from the
// application's "update-progress" events, and its failure.
import { useCallback, useEffect, useRef, useState } from "react";
import { describeError } from "../actions";
import { callBridge, onBridgeEvent } from "../bridge";
import { formatBytes } from "../format";
import { usePrefs } from "../prefs";
import { fillPlaceholder, type TFunction } from "../texts";
import { Modal } from "./Modal";

export interface CheckResult {
  remote?: string;
  update_available?: boolean;
  download_url?: string;
  message?: string;
  error?: string;
  [field: string]: unknown;
}

export interface DownloadProgress {
  done: number;
  total: number; // 0 when the server did not say
}

export interface UpdateDownload {
  downloading: boolean;
  progress: DownloadProgress | null;
  failure: string;
  // The result's message, or null when the download failed.
  start: (url: string) => Promise<string | null>;
}

function asProgress(data: unknown): DownloadProgress | null {
  if (data === null || typeof data !== "object") return null;
  const { done, total } = data as Record<string, unknown>;
  if (typeof done !== "number" || !Number.isFinite(done) || done < 0) return null;
  return { done, total: typeof total === "number" && Number.isFinite(total) && total > 0 ? total : 0 };
}

export function progressText(p: DownloadProgress | null, t: TFunction): string {
  let amount = p ? formatBytes(p.done) : "";
  if (p && p.total > 0) {
    const percent = Math.min(100, Math.floor((p.done / p.total) * 100));
    amount = `${formatBytes(p.done)} / ${formatBytes(p.total)} (${percent}%)`;
  }
  return fillPlaceholder(t("updateDownloading"), "progress", amount).trim();
}

export function useUpdateDownload(): UpdateDownload {
  const { t } = usePrefs();
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const [failure, setFailure] = useState("");
  const running = useRef(false);

  useEffect(
    () =>
      onBridgeEvent("update-progress", (data) => {
        if (running.current) setProgress(asProgress(data));
      }),
    [],
  );

  const start = useCallback(
    async (url: string) => {
      if (running.current) return null;
      running.current = true;
      setDownloading(true);
      setProgress(null);
      setFailure("");
      try {
        const r = await callBridge<{ message?: string } | null>("DownloadUpdate", url);
        return r?.message || t("updateDownloaded");
      } catch (e) {
        setFailure(fillPlaceholder(t("updateFailed"), "error", describeError(e, t)));
        return null;
      } finally {
        running.current = false;
        setDownloading(false);
        setProgress(null);
      }
    },
    [t],
  );
  return { downloading, progress, failure, start };
}

// The line under a download button: how far it got, or why it stopped.
export function DownloadState({ download }: { download: UpdateDownload }) {
  const { t } = usePrefs();
  if (download.downloading) {
    const { progress } = download;
    return (
      <div className="update-progress" role="status">
        <progress
          max={progress && progress.total > 0 ? progress.total : undefined}
          value={progress && progress.total > 0 ? progress.done : undefined}
          aria-label={t("downloadUpdate")}
        />
        <span className="hint">{progressText(progress, t)}</span>
      </div>
    );
  }
  if (download.failure) {
    return (
      <p className="error-box compact" role="alert">
        {download.failure}
      </p>
    );
  }
  return null;
}

export function UpdateDialog({
  update,
  download,
  onDownload,
  onClose,
}: {
  update: CheckResult;
  download: UpdateDownload;
  onDownload: () => void;
  onClose: () => void;
}) {
  const { t } = usePrefs();
  const downloading = download.downloading;
  return (
    <Modal title={t("updateAvailableTitle")} onClose={onClose}>
      <p className="lede">{fillPlaceholder(t("updateAvailableBody"), "version", update.remote ?? "")}</p>
      <DownloadState download={download} />
      <div className="button-row end">
        <button type="button" className="btn ghost" onClick={onClose}>
          {t("updateLater")}
        </button>
        <button type="button" className="btn primary" disabled={downloading || !update.download_url} onClick={onDownload}>
          {t("downloadUpdate")}
        </button>
      </div>
    </Modal>
  );
}
