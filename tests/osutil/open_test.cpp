#include <gtest/gtest.h>

#include "base/runner.h"
#include "osutil/open.h"

namespace {

using osutil::Platform;
using Vectors = std::vector<std::vector<std::string>>;

TEST(OpenURL, AcceptedAddressesAndThePlatformsOpener) {
  struct Case {
    const char* url;
    Platform platform;
    Vectors want;
  };
  const Case cases[] = {
      {"  https://panel.test/register \n", Platform::Darwin, {{"open", "https://panel.test/register"}}},
      {"http://x.test", Platform::Darwin, {{"open", "http://x.test"}}},
      {"mailto:help@x.test", Platform::Darwin, {{"open", "mailto:help@x.test"}}},
      {" https://apps.apple.com/app/wireguard/id1451685025", Platform::Linux,
       {{"xdg-open", "https://apps.apple.com/app/wireguard/id1451685025"}}},
  };
  for (const auto& c : cases) {
    base::FakeRunner fake;
    base::ScopedRunner use(fake);
    EXPECT_TRUE(osutil::OpenURL(c.url, c.platform)) << c.url;
    EXPECT_EQ(fake.vectors(), c.want) << c.url;
  }
}

TEST(OpenURL, RefusedAddressesRunNothing) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty url"},
      {" \t\n", "empty url"},
      {"file:///etc/passwd", "refusing to open non-http(s) url"},
      {"javascript:alert(1)", "refusing to open non-http(s) url"},
      {"HTTP://X.TEST", "refusing to open non-http(s) url"},
      {"Mailto:a@b.test", "refusing to open non-http(s) url"},
      {"-a Calculator", "refusing to open non-http(s) url"},
  };
  base::FakeRunner fake;
  base::ScopedRunner use(fake);
  for (const auto& c : cases) {
    for (Platform p : {Platform::Darwin, Platform::Linux}) {
      auto r = osutil::OpenURL(c.url, p);
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.error) << c.url;
    }
  }
  EXPECT_TRUE(fake.calls().empty());
}

TEST(OpenURL, OpenerFailureCarriesItsTrimmedOutput) {
  base::FakeRunner fake;
  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(1, "  no application knows this\n"); };
  base::ScopedRunner use(fake);
  auto r = osutil::OpenURL("https://x.test", Platform::Darwin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open url: exit status 1 — no application knows this");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
}

TEST(RevealPath, PlatformVectorsAndErrors) {
  base::FakeRunner fake;
  base::ScopedRunner use(fake);
  EXPECT_TRUE(osutil::RevealPath("/Users/a/wg dir/key 1.conf", Platform::Darwin));
  EXPECT_TRUE(osutil::RevealPath("/home/a/wg dir/key 1.conf", Platform::Linux));
  EXPECT_EQ(fake.vectors(), (Vectors{{"open", "-R", "/Users/a/wg dir/key 1.conf"}, {"xdg-open", "/home/a/wg dir"}}));

  for (Platform p : {Platform::Darwin, Platform::Linux}) {
    auto empty = osutil::RevealPath("", p);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "empty path");
  }
  fake.clear();
  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(1, "The file does not exist.\n"); };
  auto failed = osutil::RevealPath("/nope", Platform::Darwin);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open -R: exit status 1 — The file does not exist.\n");
}

}  // namespace
