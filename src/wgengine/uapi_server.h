// Serves the configuration protocol on a unix stream socket (the userspace daemon's
// /var/run/wireguard/IFNAME.sock), so that wg(8) configures and reads the device.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "wgengine/device.h"

namespace wgengine {

// Answers one request ("get=1" or "set=1" and its lines, without the final empty line):
// the reply text ending in "errno=N\n\n".
std::string answerUapi(Device& device, std::string_view request);

// Whether the peer of a connected unix socket may configure the device: root or this
// process's own user, and only when its credentials can be read.
bool peerMayConfigure(int fd);

class UapiServer {
 public:
  explicit UapiServer(Device& device) : device_(device) {}
  ~UapiServer() { stop(); }
  UapiServer(const UapiServer&) = delete;
  UapiServer& operator=(const UapiServer&) = delete;

  // Creates the folder, replaces a stale socket and starts serving (mode 0600).
  base::Result<void> listen(const std::string& path);
  // Stops serving and removes the socket file.
  void stop();

 private:
  void acceptLoop(std::stop_token stop);
  void serve(int fd);

  Device& device_;
  std::string path_;
  base::UniqueFd listenFd_;
  base::WakeEvent wake_;
  std::jthread thread_;
};

}  // namespace wgengine
