/*
 * Maps a request path to its content type and to the embedded asset served for it.
 */
#include <algorithm>

#include "base/strings.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace shell {

std::string contentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> byExtension = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // Only a dot after the last slash counts as an extension: "/app.JS" gives ".js" and JavaScript,
  // while "/v1.2/readme" has none and gets application/octet-stream.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = byExtension.find(base::toLowerASCII(path.substr(dot)));
    if (it != byExtension.end()) return it->second;
  }
  return "application/octet-stream";
}

const Asset* findAsset(const std::vector<Asset>& assets, std::string path) {
  // The site root serves the index page; lookup is an exact, case-sensitive linear scan.
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.path == path; });
  // Points into the vector, so it stays valid only while the vector is unchanged.
  return it == assets.end() ? nullptr : &*it;
}

}  // namespace shell
