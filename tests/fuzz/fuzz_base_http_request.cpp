// A request's head comes from any local user: the parser must take any bytes without
// crashing, and what it accepts must keep the promises the server frames bodies by.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/http_server_internal.h"
#include "base/url.h"

namespace {

// Aborting makes the fuzzer keep this input as a crash, with the reason on stderr.
void broken(const char* why) {
  std::fprintf(stderr, "request parser broke a promise: %s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto req = base::parseRequestHead(head);
  (void)base::percentDecode(head, true);
  if (!req) return 0;
  if (req->method.empty() || req->target.empty() || req->target[0] != '/') broken("request line");
  if (req->version != "HTTP/1.1" && req->version != "HTTP/1.0") broken("version");
  if (req->hasHeader("transfer-encoding")) broken("a Transfer-Encoding was accepted");
  std::string length = req->header("content-length");
  // Here header() yields an empty string for a missing header. So an empty value must mean the
  // header is absent, and a present Content-Length must not be empty.
  if (length.empty() != !req->hasHeader("content-length")) broken("an empty Content-Length was accepted");
  // Only digits, and their value must equal contentLength; for example, "012" must give 12.
  if (!length.empty() && (length.find_first_not_of("0123456789") != std::string::npos ||
                          std::strtoull(length.c_str(), nullptr, 10) != req->contentLength)) {
    broken("Content-Length and the length read differ");
  }
  if (length.empty() && req->contentLength != 0) broken("a length without Content-Length");
  for (const auto& [name, value] : req->headers) {
    // A CR or LF in a value would mean a header line was folded in or split.
    if (name.empty() || value.find_first_of("\r\n") != std::string::npos) broken("a header line was split");
  }
  return 0;
}
