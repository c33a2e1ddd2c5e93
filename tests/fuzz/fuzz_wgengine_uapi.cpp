// Configuration text reaches the engine from the UAPI socket and from downloaded configs:
// any bytes must parse or fail cleanly, a failure must change nothing, and whatever is
// accepted must read back through the get operation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "wgengine/harness.h"
#include "wgengine/uapi_server.h"
#include "wgengine/uapi_server_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wgtest;
  static Network net;
  static Node node(net, "198.51.100.1:51820");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseUapiSet(text);
  std::string before = *node.device->ipcGet();
  auto r = node.device->ipcSet(text);
  if (!r && *node.device->ipcGet() != before) {
    std::fprintf(stderr, "a rejected request changed the device\n");
    std::abort();
  }
  (void)answerUapi(*node.device, "get=1");
  (void)node.device->ipcSet("replace_peers=true\n");
  return 0;
}
