// Browser tests of the page against the real program: Debian's Chromium, driven by
// playwright-core, opens what kelvo --headless serves in the lab and uses it as a person
// would. Every screen is checked with axe-core and photographed in both themes and both
// languages. Needs root (the lab makes network namespaces); exits 77 (skipped) otherwise.
//
//   node browser/e2e.mjs --build ../build-dir
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { Lab } from "./lab.mjs";

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "..");
const args = process.argv.slice(2);
const buildDir = resolve(args[args.indexOf("--build") + 1] ?? join(frontend, "..", "build"));
const CHROMIUM = "/usr/bin/chromium";
const labProgram = join(buildDir, "tools/lab/kelvo-lab");
const shots = join(buildDir, "artifacts/browser");

function skip(reason) {
  console.log(`browser: skipped: ${reason}`);
  process.exit(SKIP);
}

if (process.getuid?.() !== 0) skip("the lab makes network namespaces and needs root");
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (scripts/install-deps.sh installs chromium)`);
if (!existsSync(labProgram)) skip(`${labProgram} is not built`);
if (!existsSync(join(buildDir, "kelvo"))) skip(`${join(buildDir, "kelvo")} is not built`);
if (!existsSync(join(frontend, "dist/index.html"))) skip("frontend/dist is not built (npm run build)");

const axeSource = readFileSync(join(frontend, "node_modules/axe-core/axe.min.js"), "utf8");
// What the design fixes on purpose: the muted text colour stays as drawn.
const MUTED_CLASSES = ["key-service", "stat-label"];

const results = [];
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)}s)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`not ok - ${name}\n  ${String(e?.stack ?? e).replaceAll("\n", "\n  ")}`);
    throw e;
  }
}

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// Bytes from "1.5 KiB"-style text.
function bytesOf(text) {
  const m = /([\d.]+) (B|KiB|MiB|GiB)/.exec(text);
  if (!m) return NaN;
  return Number(m[1]) * 1024 ** ["B", "KiB", "MiB", "GiB"].indexOf(m[2]);
}

async function axeCheck(page, screen) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), html: n.html, summary: n.failureSummary })),
    }));
  });
  const serious = [];
  for (const v of violations) {
    if (v.impact !== "serious" && v.impact !== "critical") continue;
    const nodes = v.nodes.filter(
      (n) => !(v.id === "color-contrast" && MUTED_CLASSES.some((c) => new RegExp(`class="[^"]*\\b${c}\\b`).test(n.html))),
    );
    if (nodes.length) serious.push({ ...v, nodes });
  }
  expect(serious.length === 0, `axe on ${screen}:\n${JSON.stringify(serious, null, 2)}`);
}

const lab = new Lab(labProgram);
let context;
const profile = mkdtempSync(join(tmpdir(), "kelvo-chromium-"));
const csp = [];

async function main() {
  mkdirSync(shots, { recursive: true });
  await step("the lab comes up with kelvo --headless in its Mac", () => lab.start());

  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 980, height: 680 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("console", (m) => {
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(m.text())) csp.push(m.text());
  });
  page.on("pageerror", (e) => csp.push(`page error: ${e.message}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error(`Content-Security-Policy: refused ${e.violatedDirective} ${e.blockedURI}`);
    });
  });

  const shot = async (name) => page.screenshot({ path: join(shots, `${name}.png`) });
  const root = page.locator("html");
  const hero = page.locator(".conn-hero");
  const alert = page.locator(".app-content .error-box");
  const proxyPill = page.locator(".freeturn-panel .pill");

  await step("first start: dark and Russian; the start-up screen, then sign-in", async () => {
    await page.goto(lab.url);
    await page.waitForFunction(() => document.documentElement.lang === "ru");
    expect((await root.getAttribute("data-theme")) === "dark", "not dark");
    expect(!page.url().includes("token="), "the token stayed in the address bar");
    if (await page.locator(".init-view").isVisible()) {
      await shot("init-dark-ru");
      await axeCheck(page, "start-up");
    }
    await page.getByRole("button", { name: "Войти" }).waitFor({ timeout: 60_000 });
    expect((await root.getAttribute("data-platform")) === "darwin", "no platform");
  });

  const signIn = async () => {
    await page.locator("input[name=username]").fill("demo");
    await page.locator("input[name=password]").fill("kelvo-lab");
    await page.locator("input[name=password]").press("Enter");
    await page.getByRole("listbox").getByRole("option").first().waitFor({ timeout: 30_000 });
  };

  await step("sign in with the keyboard; the keys are listed", async () => {
    await page.locator("input[name=username]").focus();
    await page.keyboard.type("demo");
    await page.keyboard.press("Tab");
    await page.keyboard.type("kelvo-lab");
    await page.keyboard.press("Enter");
    const first = page.getByRole("listbox").getByRole("option").first();
    await first.waitFor({ timeout: 30_000 });
    expect((await first.getAttribute("aria-selected")) === "true", "first key not selected");
    expect(/до \d\d\.\d\d\.\d{4}|Бессрочный/.test(await first.innerText()), `validity: ${await first.innerText()}`);
  });

  await step("a reload keeps the session: the lab has a credential store of its own", async () => {
    await page.reload();
    await page.getByRole("listbox").getByRole("option").first().waitFor({ timeout: 60_000 });
    expect((await page.locator(".login-view").count()) === 0, "the reload signed the user out");
  });

  await step("Connect shows connected with growing counters; Disconnect", async () => {
    await page.getByRole("button", { name: "Подключить" }).click();
    await page.locator(".conn-hero.state-on").waitFor({ timeout: 90_000 });
    expect((await hero.innerText()).includes("Подключено"), await hero.innerText());
    const total = page.locator('[data-stat="total"]');
    const before = bytesOf(await total.innerText());
    await lab.ping("10.99.0.1", 10);
    await page.waitForFunction(
      (b) => {
        const m = /([\d.]+) (B|KiB|MiB|GiB)/.exec(document.querySelector('[data-stat="total"]')?.textContent ?? "");
        return m && Number(m[1]) * 1024 ** ["B", "KiB", "MiB", "GiB"].indexOf(m[2]) > b;
      },
      before,
      { timeout: 15_000 },
    );
    expect(/\d\d:\d\d/.test(await page.locator(".conn-uptime-value").innerText()), "no uptime");
    await shot("main-connected-dark-ru");
    await axeCheck(page, "main, connected");
    await page.getByRole("button", { name: "Отключить" }).click();
    await page.locator(".conn-hero.state-ready").waitFor({ timeout: 60_000 });
  });

  const startProxy = async (name) => {
    await page.locator(".freeturn-panel").getByRole("button", { name, exact: true }).click();
    await page.locator('.freeturn-panel .pill[data-state="running"]').waitFor({ timeout: 90_000 });
  };
  const openSettings = async (menuName, itemName) => {
    await page.getByRole("button", { name: menuName }).click();
    await page.getByRole("menuitem", { name: itemName }).click();
    await page.locator(".settings-view").waitFor();
  };
  const connectFails = async (connectName) => {
    await page.getByRole("button", { name: connectName, exact: true }).click();
    await alert.waitFor({ timeout: 60_000 });
    await page.waitForFunction(() => !document.querySelector(".conn-hero.state-busy"));
    return alert.innerText();
  };
  let workDir = "";
  // The relay cannot run: stopped, and the client on disk is no longer the one the build
  // trusts, so Connect cannot start it again. Re-download brings the real one back.
  const breakRelay = async (stopName) => {
    await page.locator(".freeturn-panel").getByRole("button", { name: stopName }).click();
    await page.locator('.freeturn-panel .pill[data-state="stopped"]').waitFor({ timeout: 30_000 });
    writeFileSync(join(workDir, "client-darwin-amd64"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  };

  await step("a relay that is down shows its sentence in Russian and in English", async () => {
    const info = await page.evaluate(() => window.kelvo.App.GetAppInfo());
    expect(info.work_dir, "no working directory");
    workDir = info.work_dir;
    await breakRelay("Стоп");
    const ru = await connectFails("Подключить");
    expect(ru === "Kelvo Vodo tunnel не запущен. Запустите Kelvo Vodo tunnel, затем подключайтесь.", `ru: ${ru}`);
    await shot("relay-down-dark-ru");
    await openSettings("Меню аккаунта", "Настройки");
    await page.locator('.segment button[data-value="en"]').click();
    await page.locator(".back-btn").click();
    const en = await connectFails("Connect");
    expect(en === "Kelvo Vodo tunnel is not running. Start the Kelvo Vodo tunnel, then connect.", `en: ${en}`);
    await startProxy("Re-download");
  });

  await step("settings: the WireGuard mode reaches prefs.json, the update check answers", async () => {
    await openSettings("Account menu", "Settings");
    const external = page.getByRole("radio", { name: "External app only" });
    await external.click();
    expect((await external.getAttribute("aria-checked")) === "true", "mode not chosen");
    const file = join(workDir, "prefs.json");
    let prefs = {};
    for (let i = 0; i < 50 && prefs.wireguard_mode !== "external"; i++) {
      await page.waitForTimeout(100);
      try {
        prefs = JSON.parse(readFileSync(file, "utf8"));
      } catch {
        prefs = {};
      }
    }
    expect(prefs.wireguard_mode === "external" && prefs.lang === "en" && prefs.theme === "dark", JSON.stringify(prefs));
    // The update check answers with a sentence from the application, whatever it found.
    await page.getByRole("button", { name: "Check for updates" }).click();
    const message = page.locator('.settings-card p[role="status"]');
    await message.waitFor({ timeout: 40_000 });
    expect((await message.innerText()).trim() !== "", "empty update message");
    expect((await page.locator(".settings-card .mono-block").first().innerText()) === "1.1.0", "version");
    // Arrow keys move the choice; back to auto.
    await external.focus();
    await page.keyboard.press("ArrowRight");
    expect((await page.getByRole("radio", { name: "Auto" }).getAttribute("aria-checked")) === "true", "arrow key");
    await page.locator(".back-btn").click();
  });

  await step("the logs dialog shows the proxy log", async () => {
    await page.locator(".freeturn-panel").getByRole("button", { name: "Logs" }).click();
    const dialog = page.getByRole("dialog", { name: "Kelvo Vodo tunnel logs" });
    await dialog.waitFor();
    await page.waitForFunction(() => {
      const t = document.querySelector(".log-view")?.textContent ?? "";
      return t !== "" && t !== "No log lines yet.";
    });
    expect((await dialog.innerText()).includes("free-turn-proxy.log"), "no log path");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
  });

  await step("every screen in both themes and both languages passes axe", async () => {
    const names = {
      ru: { menu: "Меню аккаунта", settings: "Настройки", signOut: "Выйти", signIn: "Войти", connect: "Подключить", guide: "Инструкция по импорту" },
      en: { menu: "Account menu", settings: "Settings", signOut: "Sign out", signIn: "Sign in", connect: "Connect", guide: "Manual setup guide" },
    };
    let lang = "en";
    await breakRelay("Stop");
    for (const theme of ["dark", "light"]) {
      for (const next of ["ru", "en"]) {
        await openSettings(names[lang].menu, names[lang].settings);
        await page.locator(`.segment button[data-value="${theme}"]`).click();
        await page.locator(`.segment button[data-value="${next}"]`).click();
        lang = next;
        const n = names[lang];
        const tag = `${theme}-${lang}`;
        expect((await root.getAttribute("data-theme")) === theme && (await root.getAttribute("lang")) === lang, tag);
        await page.waitForTimeout(300);
        await shot(`settings-${tag}`);
        await axeCheck(page, `settings ${tag}`);
        await page.locator(".back-btn").click();
        await page.getByRole("listbox").waitFor();
        await page.waitForTimeout(300);
        await shot(`main-${tag}`);
        await axeCheck(page, `main ${tag}`);

        await page.locator(".freeturn-panel button").last().click();
        await page.getByRole("dialog").waitFor();
        await page.waitForTimeout(300);
        await shot(`logs-${tag}`);
        await axeCheck(page, `logs ${tag}`);
        await page.keyboard.press("Escape");

        await connectFails(n.connect);
        await page.getByRole("button", { name: n.guide }).click();
        await page.getByRole("dialog").waitFor();
        await page.waitForTimeout(300);
        await shot(`manual-${tag}`);
        await axeCheck(page, `manual setup ${tag}`);
        await page.keyboard.press("Escape");

        await page.getByRole("button", { name: n.menu }).click();
        await page.getByRole("menuitem", { name: n.signOut }).click();
        await page.getByRole("button", { name: n.signIn }).waitFor();
        await page.waitForTimeout(300);
        await shot(`login-${tag}`);
        await axeCheck(page, `sign-in ${tag}`);
        await signIn();
      }
    }
    await startProxy("Re-download");

    // The start-up screen, as "Retry setup" brings it back, in each look.
    for (const theme of ["dark", "light"]) {
      for (const next of ["ru", "en"]) {
        await openSettings(names[lang].menu, names[lang].settings);
        await page.locator(`.segment button[data-value="${theme}"]`).click();
        await page.locator(`.segment button[data-value="${next}"]`).click();
        lang = next;
        await page.locator(".back-btn").click();
        await page.getByRole("button", { name: names[lang].menu }).click();
        await page.getByRole("menuitem", { name: names[lang].signOut }).click();
        await page.getByRole("button", { name: names[lang].signIn }).waitFor();
        await page.evaluate(() => window.kelvo.App.RetryBootstrap());
        await page.locator(".init-view").waitFor({ timeout: 10_000 });
        await shot(`init-${theme}-${lang}`);
        await axeCheck(page, `start-up ${theme}-${lang}`);
        await page.getByRole("button", { name: names[lang].signIn }).waitFor({ timeout: 60_000 });
        await signIn();
      }
    }
  });

  await step("nothing was refused by the Content-Security-Policy", async () => {
    expect(csp.length === 0, csp.join("\n"));
  });
}

// Whatever ends this run early (CTest's timeout, Ctrl-C, a hang) still takes the lab down:
// kelvo-lab would otherwise keep its namespaces until the next lab sweeps them.
const RUN_LIMIT_MS = 10 * 60_000;
let stopping = null;
const abort = (why) => {
  if (stopping) return;
  console.log(`not ok - ${why}`);
  stopping = (async () => {
    await context?.close().catch(() => {});
    await lab.stop().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
    process.exit(1);
  })();
};
for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(sig, () => abort(`stopped by ${sig}`));
const watchdog = setTimeout(() => abort(`no end after ${RUN_LIMIT_MS / 60_000} minutes`), RUN_LIMIT_MS);

let failed = false;
try {
  await main();
} catch {
  failed = true;
} finally {
  await context?.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  try {
    await lab.stop();
  } catch (e) {
    console.log(`not ok - the lab stops\n  ${e}`);
    failed = true;
  }
  if (failed) console.log(`--- kelvo-lab output (last 4000 characters) ---\n${lab.output.slice(-4000)}`);
}
clearTimeout(watchdog);
const passed = results.filter((r) => r.ok).length;
console.log(`browser: screenshots in ${shots}`);
console.log(`${passed} passed, ${results.length - passed + (failed && results.every((r) => r.ok) ? 1 : 0)} failed`);
process.exit(failed ? 1 : 0);
