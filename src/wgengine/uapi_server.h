// Serves the configuration protocol on a unix stream socket (the userspace daemon's
// /var/run/wireguard/IFNAME.sock), so that wg(8) configures and reads the device.
#pragma once

#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/fd.h"

namespace wgengine {

class Device;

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
