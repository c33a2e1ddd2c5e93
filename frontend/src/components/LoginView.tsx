// The sign-in card.
import { useEffect, useId, useState, type FormEvent } from "react";
import { describeError } from "../actions";
import { callBridge } from "../bridge";
import { usePrefs } from "../prefs";
import type { AppInfo, LoginResponse } from "./AppShell";

interface Props {
  info: AppInfo;
  // A sign-out still finishing: signing in waits for it.
  blocked?: boolean;
  onSuccess: (response: LoginResponse) => void;
  onOpenSettings: () => void;
  onOpenLogs: () => void;
}

export function LoginView({ info, blocked = false, onSuccess, onOpenSettings, onOpenLogs }: Props) {
  const { t } = usePrefs();
  const [login, setLogin] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const ids = { login: useId(), password: useId(), error: useId() };

  // A sign-in made while the previous sign-out still runs waits for it: the sign-out
  // would otherwise clear the new session.
  const [queued, setQueued] = useState<{ login: string; password: string } | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setError("");
    setBusy(true);
    setQueued({ login, password });
  };
  useEffect(() => {
    if (!queued || blocked) return;
    setQueued(null);
    callBridge<LoginResponse>("Login", queued.login, queued.password).then(
      (r) => {
        setBusy(false);
        onSuccess(r);
      },
      (err: unknown) => {
        setBusy(false);
        setError(describeError(err, t));
      },
    );
  }, [queued, blocked, onSuccess, t]);

  const register = async () => {
    try {
      await callBridge("OpenRegisterURL");
    } catch {
      if (info.register_url) await callBridge("OpenExternalURL", info.register_url).catch(() => {});
    }
  };

  return (
    <main className="login-view screen">
      <div className="login-col">
        <div className="panel-card login-card">
          <div className="login-head">
            <h1 className="login-brand">{t("brand")}</h1>
            <div className="login-full">{t("brandFull")}</div>
            <p className="login-tagline">{t("loginTagline")}</p>
          </div>
          <form onSubmit={submit} className="login-form">
            <label htmlFor={ids.login} className="field-label">
              {t("login")}
            </label>
            <input
              id={ids.login}
              className="field"
              name="username"
              autoFocus
              autoComplete="username"
              required
              value={login}
              onChange={(e) => setLogin(e.target.value)}
            />
            <label htmlFor={ids.password} className="field-label">
              {t("password")}
            </label>
            <input
              id={ids.password}
              className="field"
              name="password"
              type="password"
              autoComplete="current-password"
              required
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button type="submit" className={busy ? "btn primary full pulsing" : "btn primary full"} disabled={busy}>
              {busy ? t("signingIn") : t("signIn")}
            </button>
            {error && (
              <div className="error-box" role="alert" id={ids.error}>
                {error}
              </div>
            )}
          </form>
          <p className="login-register">
            {t("noAccount")}{" "}
            <button type="button" className="link-btn" onClick={() => void register()}>
              {t("register")}
            </button>
          </p>
          <div className="login-footer">
            <button type="button" className="link-btn" onClick={onOpenSettings}>
              {t("settings")}
            </button>
            <span aria-hidden="true">·</span>
            <button type="button" className="link-btn" onClick={onOpenLogs}>
              {t("openLogs")}
            </button>
          </div>
        </div>
      </div>
    </main>
  );
}
