import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppShell } from "./components/AppShell";
import { PrefsProvider } from "./prefs";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <PrefsProvider>
        <AppShell />
      </PrefsProvider>
    </StrictMode>,
  );
}
