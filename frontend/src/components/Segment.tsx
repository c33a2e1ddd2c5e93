// A row of equal buttons of which one is chosen: toggle buttons (aria-pressed), or a
// radio group moved through with the arrow keys.
import { useId, useRef, type KeyboardEvent } from "react";

export interface SegmentOption {
  value: string;
  label: string;
}

export function Segment({
  label,
  options,
  value,
  onChange,
  radio = false,
}: {
  label: string;
  options: SegmentOption[];
  value: string;
  onChange: (value: string) => void;
  radio?: boolean;
}) {
  const labelId = useId();
  const group = useRef<HTMLDivElement>(null);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!radio) return;
    const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const at = Math.max(0, options.findIndex((o) => o.value === value));
    const next = options[(at + step + options.length) % options.length];
    onChange(next.value);
    group.current?.querySelector<HTMLElement>(`[data-value="${next.value}"]`)?.focus();
  };
  return (
    <div className="setting-block">
      <div className="field-label" id={labelId}>
        {label}
      </div>
      <div
        ref={group}
        className={`segment cols-${options.length}`}
        role={radio ? "radiogroup" : "group"}
        aria-labelledby={labelId}
        onKeyDown={onKey}
      >
        {options.map((o) => {
          const active = o.value === value;
          return (
            <button
              key={o.value}
              type="button"
              data-value={o.value}
              className={active ? "seg-btn active" : "seg-btn"}
              {...(radio
                ? { role: "radio", "aria-checked": active, tabIndex: active ? 0 : -1 }
                : { "aria-pressed": active })}
              onClick={() => onChange(o.value)}
            >
              {o.label}
            </button>
          );
        })}
      </div>
    </div>
  );
}
