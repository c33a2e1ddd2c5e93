// Runs before the first paint: the saved theme and language, so the page never flashes
// the wrong colours. Anything unusual leaves the document as it is.
(function () {
  "use strict";
  try {
    var saved = JSON.parse(window.localStorage.getItem("kelvo-prefs") || "{}") || {};
    var root = document.documentElement;
    root.setAttribute("data-theme", saved.theme === "light" ? "light" : "dark");
    if (saved.lang === "ru" || saved.lang === "en") root.setAttribute("lang", saved.lang);
  } catch (e) {
    // Storage unavailable or not JSON: the page starts dark, as drawn without a theme.
  }
})();
