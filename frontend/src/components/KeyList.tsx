// The account's keys: a list of option rows with traffic and validity, mirrored by a
// visually hidden selection list for assistive technology.
import { useId } from "react";
import { isKeyDate, keyRemainingGB, keySpentGB, type Key } from "../format";
import { usePrefs } from "../prefs";
import { fillPlaceholder } from "../texts";

export function trafficText(key: Key, t: (k: string) => string): string {
  const remaining = keyRemainingGB(key);
  if (remaining !== null) return fillPlaceholder(t("trafficRemaining"), "gb", remaining);
  const spent = keySpentGB(key);
  if (spent !== null) return fillPlaceholder(t("trafficSpent"), "gb", spent);
  return "";
}

export function validityText(key: Key, t: (k: string) => string): string {
  return isKeyDate(key.date) ? `${t("until")} ${key.date}` : t("eternal");
}

export function KeyList({
  keys,
  selected,
  disabled,
  onSelect,
}: {
  keys: Key[];
  selected: string;
  disabled: boolean;
  onSelect: (name: string) => void;
}) {
  const { t } = usePrefs();
  const labelId = useId();
  return (
    <section className="key-section">
      <div className="section-label" id={labelId}>
        {t("keyLabel")}
      </div>
      {keys.length === 0 ? (
        <p className="hint">{t("noKeys")}</p>
      ) : (
        <>
          <div className="key-list" role="listbox" aria-labelledby={labelId}>
            {keys.map((key) => {
              const isSelected = key.name === selected;
              const traffic = trafficText(key, t);
              return (
                <button
                  key={key.name}
                  type="button"
                  role="option"
                  aria-selected={isSelected}
                  className={isSelected ? "key-row selected" : "key-row"}
                  disabled={disabled}
                  onClick={() => onSelect(key.name)}
                >
                  <span className="key-main">
                    <span className="key-name">{key.vpn_name || key.name}</span>
                    {key.service_name ? <span className="key-service">{key.service_name}</span> : null}
                  </span>
                  <span className="key-meta mono">
                    {key.frozen === true ? <span className="key-frozen">{t("frozen")}</span> : null}
                    {traffic ? <span>{traffic}</span> : null}
                    <span>{validityText(key, t)}</span>
                  </span>
                </button>
              );
            })}
          </div>
          <select
            className="visually-hidden"
            tabIndex={-1}
            aria-label={t("keyLabel")}
            value={selected}
            disabled={disabled}
            onChange={(e) => onSelect(e.target.value)}
          >
            {keys.map((key) => (
              <option key={key.name} value={key.name}>
                {key.vpn_name || key.name}
              </option>
            ))}
          </select>
        </>
      )}
    </section>
  );
}
