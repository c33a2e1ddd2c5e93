// The start-up screen: the phase the application is in, or the bridge to the session.
import { usePrefs } from "../prefs";

export interface BootstrapStatus {
  phase?: string;
  ready?: boolean;
  message?: string;
  error?: string;
  [field: string]: unknown;
}

export function InitView({ status, bridging }: { status: BootstrapStatus; bridging: boolean }) {
  const { t } = usePrefs();
  const phase = bridging ? t("phaseSession") : status.phase || t("phaseBoot");
  const lede = bridging ? t("initRestoringSession") : status.message || t("initPreparing");
  return (
    <main className="init-view screen">
      <div className="init-col">
        <div className="init-brand">{t("brand")}</div>
        <div className="init-product">{t("productLine")}</div>
        <div className="spinner" role="progressbar" aria-label={lede} />
        <div className="init-phase mono">{phase}</div>
        <p className="init-lede">{lede}</p>
        {!bridging && status.error ? (
          <div className="error-box" role="alert">
            {status.error}
          </div>
        ) : null}
      </div>
    </main>
  );
}
