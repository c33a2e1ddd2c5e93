/*
 * Connects the page to native methods. Dispatcher::make checks and records the bound methods. call
 * parses a JSON request body, validates it and invokes the method, answering with an HTTP status
 * and a body holding "result" or "error". bridgeScript builds the page-side script from the bound
 * names: a shared part, one transport part (HTTP fetch with server-sent events, or WebKit message
 * handlers) and a closing part that publishes the frozen API. contentSecurityPolicy gives the
 * page's policy for either transport.
 */
#include "shell/bridge.h"
#include "shell/bridge_internal.h"

#include <exception>

#include "base/env.h"
#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"

namespace shell {

namespace {

bool isIdentifier(std::string_view name) {
  // "_x1" passes, while "", "1x" and "a-b" are refused; the accepted names go into the generated
  // METHODS list.
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// The body has the shape {"error": text}, the shape on which settle in the page script rejects.
CallReply errorReply(int status, const std::string& text) { return {status, base::Json{{"error", text}}}; }

// The API the page sees, the same for both transports. The transport part defines
// send(method, args) -> Promise and start(), which begins delivering events to deliver().
constexpr std::string_view kCommon = R"JS(
  const listeners = new Map();
  function deliver(event, data) {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of [...set]) {
      try { callback(data); } catch (e) { console.error("kelvo: listener of " + event + " failed:", e); }
    }
  }
  function on(event, callback) {
    if (typeof callback !== "function") throw new TypeError("kelvo.on: callback must be a function");
    if (!listeners.has(event)) listeners.set(event, new Set());
    const set = listeners.get(event);
    const entry = (data) => callback(data);
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function settle(reply, resolve, reject) {
    if (reply && typeof reply.error === "string") reject(reply.error);
    else resolve(reply ? reply.result : undefined);
  }
)JS";

// The event stream passes the token in its query because EventSource cannot set an Authorization
// header; a reply that is not JSON rejects with the HTTP status.
constexpr std::string_view kHttpTransport = R"JS(
  // The page's URL carries the per-run token in its fragment, which browsers never send.
  // It moves to sessionStorage (this tab only) and leaves the address bar.
  const TOKEN_KEY = "kelvo-bridge-token";
  let token = "";
  const hash = location.hash.replace(/^#/, "");
  const parts = hash ? hash.split("&") : [];
  const rest = parts.filter((p) => !p.startsWith("token="));
  if (rest.length !== parts.length) {
    token = decodeURIComponent(parts.find((p) => p.startsWith("token=")).slice(6));
    try { sessionStorage.setItem(TOKEN_KEY, token); } catch (_) {}
    const fragment = rest.length ? "#" + rest.join("&") : "";
    history.replaceState(history.state, "", location.pathname + location.search + fragment);
  } else {
    try { token = sessionStorage.getItem(TOKEN_KEY) || ""; } catch (_) {}
  }
  async function send(method, args) {
    let response;
    try {
      response = await fetch("/bridge/call", {
        method: "POST",
        headers: { "Authorization": "Bearer " + token, "Content-Type": "application/json" },
        body: JSON.stringify({ method, args }),
      });
    } catch (e) {
      throw "bridge unreachable: " + e.message;
    }
    let reply;
    try { reply = await response.json(); } catch (_) { throw method + ": bridge answered HTTP " + response.status; }
    return new Promise((resolve, reject) => settle(reply, resolve, reject));
  }
  function start() {
    const source = new EventSource("/bridge/events?token=" + encodeURIComponent(token));
    source.onmessage = (e) => {
      let message;
      try { message = JSON.parse(e.data); } catch (_) { return; }
      deliver(message.event, message.data);
    };
  }
)JS";

// The page cannot replace the reply hook: defineProperty leaves it non-writable and
// non-configurable, and the object is frozen. The capture-phase mousedown handler posts a drag
// message only for a single left press on an element carrying the drag value.
constexpr std::string_view kWebKitTransport = R"JS(
  const handler = window.webkit.messageHandlers[HANDLER];
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const pending = new Map();
  // Ids unique across reloads, so a late reply to a previous page resolves nothing here.
  const prefix = Date.now().toString(36) + Math.random().toString(36).slice(2) + ":";
  let counter = 0;
  function send(method, args) {
    return new Promise((resolve, reject) => {
      const id = prefix + (++counter);
      pending.set(id, { resolve, reject });
      try {
        post({ type: "call", id, method, args });
      } catch (e) {
        pending.delete(id);
        reject("bridge unreachable: " + e.message);
      }
    });
  }
  function start() {
    Object.defineProperty(window, NATIVE_HOOK, {
      value: Object.freeze({
        reply(id, reply) {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          settle(reply, call.resolve, call.reject);
        },
        event(message) { deliver(message.event, message.data); },
      }),
    });
    // Elements whose computed drag property has the drag value move the window.
    window.addEventListener("mousedown", (e) => {
      if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
      const value = getComputedStyle(e.target).getPropertyValue(DRAG_PROPERTY).trim();
      if (value !== DRAG_VALUE) return;
      e.preventDefault();
      post({ type: "drag" });
    }, true);
  }
)JS";

// Each bound name becomes an App function that forwards its arguments as an array; the last line
// closes the function that bridgeScript opens.
constexpr std::string_view kFinish = R"JS(
  const App = {};
  for (const name of METHODS) App[name] = (...args) => send(name, args);
  start();
  window.kelvo = Object.freeze({ App: Object.freeze(App), on });
})();
)JS";

// JSON string encoding gives a valid JavaScript string literal, so quotes and backslashes in the
// values cannot end the literal early.
std::string jsString(const std::string& s) { return base::marshal(base::Json(s)); }

}  // namespace

// Runs before parsing, so deep input is refused without reaching the parser. Brackets inside
// strings, escaped quotes included, are skipped. With limit 2, "[[1]]" passes and "[[[1]]]"
// reaches depth 3 and fails. Closers at depth zero are ignored, and the text need not be valid
// JSON.
bool nestedDeeperThan(std::string_view json, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string contentSecurityPolicy(Transport transport) {
  std::string policy = "default-src 'self'; script-src 'self'; style-src 'self'; object-src 'none'; base-uri 'none'";
  // The HTTP page fetches and streams from its own origin and may not be framed; the WebKit
  // transport goes through message handlers instead.
  if (transport == Transport::Http) policy += "; connect-src 'self'; frame-ancestors 'none'";
  return policy;
}

base::Result<Dispatcher> Dispatcher::make(const std::vector<Binding>& bindings) {
  Dispatcher d;
  for (const auto& b : bindings) {
    if (!isIdentifier(b.name)) return base::fail(base::Error("bind method " + base::quote(b.name) + ": not a valid name"));
    if (!b.method) return base::fail(base::Error("bind method " + base::quote(b.name) + ": no function"));
    // emplace keeps the first binding of a name and reports a repeat, which fails the whole make.
    if (!d.methods_.emplace(b.name, b.method).second) {
      return base::fail(base::Error("bind method " + base::quote(b.name) + ": bound twice"));
    }
    // Binding order is kept apart from the map so names(), and with it METHODS, follow that order.
    d.order_.push_back(b.name);
  }
  // Tracing is on only for exactly "1".
  d.trace_ = base::getenv("KELVO_BRIDGE_TRACE") == "1";
  return d;
}

std::vector<std::string> Dispatcher::names() const { return order_; }

CallReply Dispatcher::call(std::string_view request) const {
  // Statuses: 400 for a malformed request, 404 for an unknown method, 200 for a method's own
  // result or error, 500 for an exception.
  if (nestedDeeperThan(request, kMaxCallDepth)) {
    return errorReply(400, base::sprintf("bridge call: nested deeper than %d levels", kMaxCallDepth));
  }
  auto parsed = base::parseJson(request);
  if (!parsed || !parsed->is_object()) return errorReply(400, "bridge call: body is not a JSON object");
  const auto& req = *parsed;
  auto method = req.find("method");
  if (method == req.end() || !method->is_string()) return errorReply(400, "bridge call: \"method\" must be a string");
  auto args = req.find("args");
  if (args != req.end() && !args->is_null() && !args->is_array()) {
    return errorReply(400, "bridge call: \"args\" must be an array");
  }
  // Missing or null args become an empty array, so each method always receives an array.
  return call(method->get<std::string>(), args == req.end() || args->is_null() ? base::Json::array() : *args);
}

CallReply Dispatcher::call(const std::string& method, const base::Json& args) const {
  CallReply reply = invoke(method, args);
  if (trace_) base::logf("shell: bridge call %s: %s", method, reply.body.contains("error") ? "error" : "ok");
  return reply;
}

CallReply Dispatcher::invoke(const std::string& method, const base::Json& args) const {
  auto it = methods_.find(method);
  if (it == methods_.end()) return errorReply(404, "unknown method " + base::quote(method));
  try {
    auto result = it->second(args);
    // A method's failure is still HTTP 200; the page tells success from failure by the "error"
    // key, not by the status.
    if (!result) return errorReply(200, result.error().message());
    return {200, base::Json{{"result", std::move(*result)}}};
  } catch (const std::exception& e) {
    // A method that reads a wrongly typed argument throws from the JSON library; the
    // page gets an error and the process carries on.
    base::logf("shell: %s failed: %s", method, e.what());
    return errorReply(500, method + ": " + e.what());
  }
}

std::string bridgeScript(const std::vector<std::string>& methods, const ScriptOptions& options) {
  std::string script = "// The page-side API of the Kelvo shell. Generated at run time.\n(() => {\n  \"use strict\";\n";
  script += "  if (window.kelvo) return;\n";
  script += "  const METHODS = " + base::marshal(base::Json(methods)) + ";\n";
  if (options.transport == Transport::WebKit) {
    script += "  const HANDLER = " + jsString(kMessageHandler) + ";\n";
    script += "  const NATIVE_HOOK = " + jsString(kNativeHook) + ";\n";
    script += "  const DRAG_PROPERTY = " + jsString(options.dragRegionProperty) + ";\n";
    script += "  const DRAG_VALUE = " + jsString(options.dragRegionValue) + ";\n";
  }
  script += kCommon;
  script += options.transport == Transport::WebKit ? kWebKitTransport : kHttpTransport;
  script += kFinish;
  return script;
}

}  // namespace shell
