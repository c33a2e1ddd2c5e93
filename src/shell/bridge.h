// What both shells share: the call dispatch, the page-side script and asset lookup. The
// transports differ (HTTP on loopback, WebKit script messages); the page cannot tell.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "shell/shell.h"

namespace shell {

// "text/html; charset=utf-8" for "/index.html"; application/octet-stream when unknown.
std::string contentTypeFor(std::string_view path);

// One bridge call's answer: {"result": ...} or {"error": "text"}, with the HTTP status the
// headless transport sends (200 for a method's own error, 400 for a malformed call,
// 404 for an unknown method, 500 when a method threw).
struct CallReply {
  int status = 200;
  base::Json body;
};

// Calls nest no deeper than this (the call object itself is the first level): deeper
// JSON is refused before it is parsed, so no recursive copy, comparison or dump of an
// argument can run out of stack.
inline constexpr int kMaxCallDepth = 64;

class Dispatcher {
 public:
  // Refuses empty, duplicate and non-identifier names: the names become script code.
  // With KELVO_BRIDGE_TRACE=1 every call is logged by name and outcome (never its
  // arguments or result: they carry passwords and tokens).
  static base::Result<Dispatcher> make(const std::vector<Binding>& bindings);

  // `request` is the call's JSON text: {"method": "Name", "args": [...]}; nested deeper
  // than kMaxCallDepth it is refused unparsed.
  CallReply call(std::string_view request) const;
  // `args` must come from a parse that kept to kMaxCallDepth.
  CallReply call(const std::string& method, const base::Json& args) const;
  std::vector<std::string> names() const;

 private:
  CallReply invoke(const std::string& method, const base::Json& args) const;

  std::map<std::string, Method> methods_;
  std::vector<std::string> order_;
  bool trace_ = false;
};

enum class Transport { Http, WebKit };

struct ScriptOptions {
  Transport transport = Transport::Http;
  std::string dragRegionProperty = "--kelvo-draggable";  // WebKit transport only
  std::string dragRegionValue = "drag";
};

// The Content-Security-Policy of the page: scripts, styles and everything else only from
// the program itself, no plugins, no <base>; the headless page may not be framed and
// talks only to its own origin.
std::string contentSecurityPolicy(Transport transport);

// The script served as "/kelvo-bridge.js": window.kelvo.App.<Method> for each name in
// `methods`, and window.kelvo.on.
std::string bridgeScript(const std::vector<std::string>& methods, const ScriptOptions& options);

// The name the page uses to post messages to the desktop shell
// (window.webkit.messageHandlers.<name>).
inline constexpr const char* kMessageHandler = "kelvo";
// The page-side object through which the desktop shell delivers replies and events.
inline constexpr const char* kNativeHook = "__kelvoNative";

}  // namespace shell
