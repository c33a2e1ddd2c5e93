// The interrupt and terminate signals, caught for the whole process and handed to a
// thread of their own. The first one runs a callback; later ones are consumed and do
// nothing, so neither signal ever ends the process.
#pragma once

#include <functional>
#include <thread>

#include "base/fd.h"

namespace app {

class App;

class SignalHandler {
 public:
  // Installs the handler for SIGINT and SIGTERM (one at a time per process).
  explicit SignalHandler(std::function<void(int)> onFirst);
  // Stops waiting; from then on the two signals are ignored.
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  void wait();

  base::Pipe pipe_;  // empty when it could not be made: the signals are then caught and dropped
  std::function<void(int)> onFirst_;
  std::thread thread_;
};

// The application's handler: the first signal logs "signal interrupt: tearing down
// networking" (or "terminated") and tears networking down; the window stays.
void onFirstSignal(App& app, int sig);

}  // namespace app
