/*
 * Checks that signalName gives the usual Go names for common signals and falls back to "signal N"
 * for an unnamed number such as 64, and that exitError messages use those names.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "base/runner.h"

namespace {

TEST(SignalName, GoNamesAndExitErrorsUseThem) {
  const std::pair<int, const char*> cases[] = {
      {SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGKILL, "killed"}, {SIGHUP, "hangup"}, {64, "signal 64"}};
  for (const auto& [sig, name] : cases) EXPECT_EQ(base::signalName(sig), name);
  EXPECT_EQ(base::exitError({.code = -1, .signal = SIGTERM}).message(), "signal: terminated");
  EXPECT_EQ(base::exitError({.code = 2}).message(), "exit status 2");
}

}  // namespace
