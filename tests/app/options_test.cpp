/*
 * Table-driven check of parseOptions. Each case gives either the expected headless flag and listen
 * address, or the exact error message.
 */
#include <gtest/gtest.h>

#include "app/options.h"

namespace {

TEST(Options, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool headless;
    std::string listen;
    const char* error;
  };
  // A --listen=VALUE argument turns on headless mode without --headless, "--listen=" with nothing
  // after it counts as a missing argument, and a near-miss flag name is rejected rather than
  // matched as a prefix.
  const Case cases[] = {
      {{}, false, "", nullptr},
      {{"--headless"}, true, "", nullptr},
      {{"--headless", "--listen", "127.0.0.1:8080"}, true, "127.0.0.1:8080", nullptr},
      {{"--listen=127.0.0.1:0"}, true, "127.0.0.1:0", nullptr},
      {{"--listen"}, false, "", "flag needs an argument: --listen"},
      {{"--listen="}, false, "", "flag needs an argument: --listen"},
      {{"--headles"}, false, "", "unknown argument \"--headles\""},
  };
  for (const auto& c : cases) {
    auto o = app::parseOptions(c.args);
    // Error cases stop after the message check because the fields of a failed parse are not
    // examined.
    if (c.error) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->headless, c.headless);
    EXPECT_EQ(o->listen, c.listen);
  }
}

}  // namespace
