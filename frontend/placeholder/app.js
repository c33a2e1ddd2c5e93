// Placeholder front end: the application's information and its live start-up status.
"use strict";

const BOOT_POLL_MS = 500;

function fill(list, record, keys) {
  list.replaceChildren();
  for (const key of keys) {
    if (!(key in record)) continue;
    const dt = document.createElement("dt");
    dt.textContent = key;
    const dd = document.createElement("dd");
    const value = record[key];
    dd.textContent = value === "" || value === null || value === undefined ? "—" : String(value);
    list.append(dt, dd);
  }
}

function showError(text) {
  const el = document.getElementById("error");
  el.textContent = text;
  el.hidden = !text;
}

function showBoot(status) {
  if (!status) return;
  const phase = status.phase || "idle";
  document.getElementById("phase").textContent = phase;
  const dot = document.getElementById("phase-dot");
  dot.className = "dot" + (status.ready ? " ready" : status.error ? " error" : "");
  document.getElementById("message").textContent = status.error || status.message || "";
  fill(document.getElementById("boot"), status, ["config_from", "proxy_running", "work_dir"]);
}

async function loadInfo() {
  const App = window.kelvo.App;
  try {
    const [info, version] = await Promise.all([App.GetAppInfo(), App.GetAppVersion ? App.GetAppVersion() : ""]);
    if (info && info.brand) {
      document.getElementById("brand").textContent = info.brand;
      document.title = info.brand;
    }
    document.getElementById("version").textContent = version ? "v" + version : "";
    fill(document.getElementById("info"), info || {},
      ["panel_api_base", "register_url", "kelvoturn_config_url", "freeturn_version", "client_asset", "work_dir"]);
  } catch (e) {
    showError("GetAppInfo: " + e);
  }
}

async function pollBoot() {
  try {
    showBoot(await window.kelvo.App.GetBootstrapStatus());
    showError("");
  } catch (e) {
    showError("GetBootstrapStatus: " + e);
  }
}

function main() {
  if (!window.kelvo) {
    showError("The application bridge is not available.");
    return;
  }
  window.kelvo.on("bootstrap", showBoot);
  loadInfo();
  pollBoot();
  setInterval(pollBoot, BOOT_POLL_MS);
}

main();
