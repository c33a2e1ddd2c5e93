#include "app/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/app.h"
#include "base/log.h"
#include "base/runner.h"

namespace app {

namespace {

// The write end of the handler's pipe. A handler, not a blocked mask: libraries start
// threads before main (JavaScriptCore does) that would otherwise take the default action.
std::atomic<int> signalPipe{-1};
constexpr char kStop = 0;

void onSignal(int sig) {
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    char b = static_cast<char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);  // a full pipe drops the signal
  }
  errno = saved;
}

void setDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

SignalHandler::SignalHandler(std::function<void(int)> onFirst) : onFirst_(std::move(onFirst)) {
  if (auto pipe = base::makePipe()) {
    pipe_ = std::move(*pipe);
    ::fcntl(pipe_.write.get(), F_SETFL, O_NONBLOCK);
    signalPipe.store(pipe_.write.get());
  }
  setDisposition(onSignal);
  thread_ = std::thread([this] { wait(); });
}

SignalHandler::~SignalHandler() {
  setDisposition(SIG_IGN);
  signalPipe.store(-1);
  if (pipe_.write) (void)base::writeAll(pipe_.write.get(), std::string_view(&kStop, 1));
  thread_.join();
}

void SignalHandler::wait() {
  if (!pipe_.read) return;
  bool handled = false;
  for (;;) {
    char b = 0;
    ssize_t n = ::read(pipe_.read.get(), &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == kStop) return;
    if (handled) continue;
    handled = true;
    onFirst_(static_cast<unsigned char>(b));
  }
}

void onFirstSignal(App& app, int sig) {
  base::logf("signal %v: tearing down networking", base::signalName(sig));
  app.teardownNetworking("signal");
}

}  // namespace app
