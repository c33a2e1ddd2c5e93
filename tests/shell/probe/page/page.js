// Calls the bound methods through window.kelvo, shows what came back, and reports what
// it shows. The same page runs in the desktop shell and behind the headless bridge.
(async () => {
  const App = window.kelvo.App;
  // The desktop window shows only its own pages: this navigation must be refused, or the
  // page is gone before it reports.
  if (location.protocol === "kelvo:") {
    location.assign("data:text/html,<p>foreign</p>");
    // Malformed messages are dropped or answered with an error, never a crash.
    const post = (m) => window.webkit.messageHandlers.kelvo.postMessage(m);
    post("not json");
    post(JSON.stringify({ type: 7 }));
    post(JSON.stringify({ type: "call", id: "x", method: 7, args: {} }));
  }
  const parts = [];
  parts.push(await App.Greet("Xvfb"));
  try {
    await App.Fail();
    parts.push("error=none");
  } catch (e) {
    parts.push("error=" + e);
  }
  // An event emitted before the event channel is open is lost; ping until one arrives.
  const pong = new Promise((resolve) => {
    const off = window.kelvo.on("pong", (data) => { off(); resolve(data); });
  });
  let n = 0;
  const pinger = setInterval(() => App.Ping("p" + (++n)), 100);
  const got = await pong;
  clearInterval(pinger);
  parts.push("event=" + (got && typeof got.n === "string" ? "pong" : JSON.stringify(got)));
  parts.push("methods=" + Object.keys(App).sort().join(","));
  // Arguments nested too deeply are refused, and the call still gets its answer.
  let nested = [];
  for (let i = 0; i < 1000; i++) nested = [nested];
  try {
    await App.Greet(nested);
    parts.push("deep=accepted");
  } catch (e) {
    parts.push("deep=" + (String(e).includes("nested deeper than 64 levels") ? "refused" : e));
  }
  parts.push("size=" + window.innerWidth + "x" + window.innerHeight);
  parts.push("hash=" + (location.hash || "none"));
  // Local storage must work, and last from one run to the next.
  const runs = Number(localStorage.getItem("kelvo-probe-runs") || "0") + 1;
  localStorage.setItem("kelvo-probe-runs", String(runs));
  parts.push("runs=" + runs);
  // A secure context, so the page may use the clipboard.
  parts.push("clipboard=" + (window.isSecureContext && navigator.clipboard ? "yes" : "no"));
  // The content security policy holds: no inline script ran, the style sheet applied.
  const stripHeight = getComputedStyle(document.querySelector(".strip")).height;
  parts.push("csp=" + (window.inlineScriptRan ? "inline-script-ran" : stripHeight === "40px" ? "yes" : "no-style"));
  const out = document.getElementById("out");
  out.textContent = parts.join(" | ");
  await App.Report(out.textContent);
})().catch((e) => window.kelvo.App.Report("page failed: " + e));
