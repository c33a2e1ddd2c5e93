// The start-up screen: the phase the application is in, or the bridge to the session.
import { usePrefs } from "../prefs";
import { fillPlaceholder, lookupText, type TFunction } from "../texts";

export interface BootstrapStatus {
  phase?: string;
  ready?: boolean;
  message?: string;
  error?: string;
  [field: string]: unknown;
}

// The application names its start-up steps and writes their messages in English; the
// page shows them in the user's language where it knows them, and as written otherwise.
const BOOT_MESSAGES: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(
    [
      "boot_elevate",
      "boot_fetchConfig",
      "boot_configUpdated",
      "boot_configLocal",
      "boot_routesScript",
      "boot_routesScriptMissing",
      "boot_client",
      "boot_clientMissing",
      "boot_proxyStart",
      "boot_proxyFailed",
      "boot_proxyWait",
      "boot_proxyNotReady",
      "boot_initializing",
      "boot_ready",
    ].map((key) => [lookupText("en", key), key]),
  ),
);
const COUNTDOWN = /^Initializing… (\d+)s$/;

export function phaseText(phase: string, t: TFunction): string {
  if (phase === "") return t("phaseBoot");
  const key = `phase_${phase}`;
  return lookupText("en", key) === key ? phase : t(key);
}

export function bootMessageText(message: string, t: TFunction): string {
  const countdown = COUNTDOWN.exec(message);
  if (countdown) return fillPlaceholder(t("boot_countdown"), "seconds", countdown[1]);
  const key = Object.prototype.hasOwnProperty.call(BOOT_MESSAGES, message) ? BOOT_MESSAGES[message] : undefined;
  return key ? t(key) : message;
}

export function InitView({ status, bridging }: { status: BootstrapStatus; bridging: boolean }) {
  const { t } = usePrefs();
  const phase = bridging ? t("phaseSession") : phaseText(status.phase ?? "", t);
  const lede = bridging ? t("initRestoringSession") : status.message ? bootMessageText(status.message, t) : t("initPreparing");
  return (
    <main className="init-view screen">
      <div className="init-col">
        <div className="init-brand">{t("brand")}</div>
        <div className="init-product">{t("productLine")}</div>
        <div className="spinner" role="progressbar" aria-label={lede} />
        <div role="status" aria-live="polite">
          <div className="init-phase mono">{phase}</div>
          <p className="init-lede">{lede}</p>
        </div>
        {!bridging && status.error ? (
          <div className="error-box" role="alert">
            {status.error}
          </div>
        ) : null}
      </div>
    </main>
  );
}
