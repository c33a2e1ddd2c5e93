// Announces a newer version that the application found at start-up.
import { usePrefs } from "../prefs";
import { fillPlaceholder } from "../texts";
import { Modal } from "./Modal";

export interface CheckResult {
  remote?: string;
  update_available?: boolean;
  download_url?: string;
  message?: string;
  error?: string;
  [field: string]: unknown;
}

export function UpdateDialog({
  update,
  downloading,
  onDownload,
  onClose,
}: {
  update: CheckResult;
  downloading: boolean;
  onDownload: () => void;
  onClose: () => void;
}) {
  const { t } = usePrefs();
  return (
    <Modal title={t("updateAvailableTitle")} onClose={onClose}>
      <p className="lede">{fillPlaceholder(t("updateAvailableBody"), "version", update.remote ?? "")}</p>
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
