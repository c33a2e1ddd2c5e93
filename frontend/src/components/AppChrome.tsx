// The header bar: the brand button with the account menu, the title or subtitle, and the
// back button. The bar and the strip above it move the window; its controls do not.
import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { usePrefs } from "../prefs";

export function TitlebarSafe() {
  return <div className="titlebar-safe" aria-hidden="true" />;
}

interface ChromeProps {
  user?: string;
  title?: string;
  subtitle?: string;
  onOpenLogs?: () => void;
  onOpenSettings?: () => void;
  onSignOut?: () => void;
  // While an action runs, signing out waits for it.
  signOutDisabled?: boolean;
  onBack?: () => void;
}

export function AppChrome({
  user,
  title,
  subtitle,
  onOpenLogs,
  onOpenSettings,
  onSignOut,
  signOutDisabled = false,
  onBack,
}: ChromeProps) {
  const { t } = usePrefs();
  const [open, setOpen] = useState(false);
  const bar = useRef<HTMLElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const brand = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const onPress = (e: MouseEvent) => {
      if (bar.current && e.target instanceof Node && !bar.current.contains(e.target)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === "Escape") {
        setOpen(false);
        brand.current?.focus();
      } else if (e.key === "Tab") {
        // Leaving the menu closes it and hands the focus back to its button, never to the
        // page behind the items that are about to go.
        e.preventDefault();
        setOpen(false);
        brand.current?.focus();
      }
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const choose = (action?: () => void) => () => {
    setOpen(false);
    action?.();
  };

  const onMenuKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp" && e.key !== "Home" && e.key !== "End") return;
    const items = Array.from(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? []);
    if (items.length === 0) return;
    e.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLElement);
    let next = 0;
    if (e.key === "ArrowDown") next = (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
    else if (e.key === "End") next = items.length - 1;
    items[next].focus();
  };

  const hasItems = Boolean(user || onOpenLogs || onOpenSettings || onSignOut);
  return (
    <header className="app-chrome" ref={bar}>
      <div className="app-chrome-row">
        <div className="chrome-left">
          <div className="brand-wrap">
            <button
              ref={brand}
              type="button"
              className="brand-btn"
              aria-label={t("accountMenu")}
              aria-haspopup="menu"
              aria-expanded={open}
              onClick={() => setOpen((v) => !v)}
            >
              <span className="brand-text">{t("brand")}</span>
              <span className="caret" aria-hidden="true">
                ▾
              </span>
            </button>
            {open && hasItems && (
              <div className="account-menu">
                {user && (
                  <div className="menu-user">
                    <span className="menu-user-label">{t("login")}</span>
                    <span className="menu-user-name">{user}</span>
                  </div>
                )}
                <div role="menu" aria-label={t("accountMenu")} ref={menu} onKeyDown={onMenuKey}>
                  {onOpenLogs && (
                    <button type="button" role="menuitem" className="menu-item" onClick={choose(onOpenLogs)}>
                      {t("openLogs")}
                    </button>
                  )}
                  {onOpenSettings && (
                    <button type="button" role="menuitem" className="menu-item" onClick={choose(onOpenSettings)}>
                      {t("settings")}
                    </button>
                  )}
                  {onSignOut && (
                    <>
                      <div role="separator" className="menu-sep" />
                      <button
                        type="button"
                        role="menuitem"
                        className="menu-item danger"
                        disabled={signOutDisabled}
                        onClick={choose(onSignOut)}
                      >
                        {t("signOut")}
                      </button>
                    </>
                  )}
                </div>
              </div>
            )}
          </div>
          {title ? <h1 className="chrome-title">{title}</h1> : subtitle ? <h1 className="chrome-subtitle">{subtitle}</h1> : null}
        </div>
        {onBack && (
          <button type="button" className="back-btn" onClick={onBack}>
            {t("back")}
          </button>
        )}
      </div>
    </header>
  );
}
