// The test programs' share of what each program's main does first: SIGPIPE ignored, so a
// child or peer that stops reading is an error where it is written (EPIPE), not the end of
// the test run. GoogleTest's main is not ours, so a static initialiser does it.
#include <csignal>

namespace {

[[maybe_unused]] const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
