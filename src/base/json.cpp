#include "base/json.h"

#include <cmath>
#include <cstdint>

namespace base {

namespace {
// "<", ">" and "&" occur in dumped JSON only inside strings, so replacing them after the
// dump gives exactly Go's HTML-safe escaping; U+2028 and U+2029 are escaped too.
std::string goEscape(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
             (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string marshalIndent(const Json& j) {
  return goEscape(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

std::string marshal(const Json& j) { return goEscape(j.dump(-1, ' ', false, Json::error_handler_t::replace)); }

Json goFloat(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18) return Json(static_cast<std::int64_t>(v));
  return Json(v);
}

Result<Json> parseJson(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail(Error("invalid JSON"));
  return j;
}

}  // namespace base
