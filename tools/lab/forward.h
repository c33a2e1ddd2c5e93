// A loopback forwarder: listens on the host's 127.0.0.1:PORT and carries each connection
// to 127.0.0.1:PORT inside a network namespace, so a browser on the host reaches the
// headless bridge that kelvo serves in the lab's Mac. The port number stays the same on
// both sides because the bridge accepts only its own Host header. Loopback only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace lab {

class Forwarder {
 public:
  // At most this many connections at once; more are closed at once.
  static constexpr int kMaxConnections = 64;

  // Binds the host's 127.0.0.1:port (0: a free one) in the calling thread's namespace.
  static base::Result<std::unique_ptr<Forwarder>> listen(int port);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  int port() const { return port_; }
  // Starts carrying connections into `ns`.
  base::Result<void> start(const std::string& ns);
  // Closes the listener and every connection and joins the threads.
  void stop();

 private:
  Forwarder() = default;
  void acceptLoop();
  void carry(int client);

  base::UniqueFd listenFd_;
  base::WakeEvent wake_;  // ends the accept loop
  int port_ = 0;
  std::string ns_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  // One thread per carried connection, with a flag it sets when it is done so finished
  // ones are joined at the next accept instead of piling up.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::vector<Worker> workers_;
  std::vector<int> open_;  // every socket of a carried connection
};

}  // namespace lab
