// An operator stand-in serving the desktop update endpoint on loopback, the build settings
// pointed at it, a private working directory, and a scripted runner so that revealing a
// download never opens anything. Shared by the package's and the App's update tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/runner.h"
#include "config/settings.h"
#include "operator/standin.h"
#include "operator/updates.h"
#include "support/fake_runner.h"
#include "support/log_capture.h"

namespace testsupport {

class UpdateServer : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-update-secret-1";  // 19 characters, like the shipped one

  void SetUp() override {
    ASSERT_TRUE(op.start());
    updates = op.module<standin::Updates>("updates");
    ASSERT_NE(updates, nullptr);
    updates->setBearer(kToken);
    env.unset("DESKTOP_UPDATE_URL").unset("DESKTOP_UPDATE_BEARER").set("KELVOTURN_WORKDIR", work.path());
    setEndpoint(endpoint());
    config::InitDesktopUpdateBearer(kToken);
  }

  std::string endpoint() const { return op.baseURL() + standin::Updates::kPath; }
  void setEndpoint(const std::string& url) { config::InitBuildVars("", "", "", "", "", url); }
  std::string fileURL(const std::string& name) const { return standin::Updates::fileURL(op.baseURL(), name); }
  std::string updatesDir() const { return work.file("updates"); }
  std::string updatesFile(const std::string& name) const { return base::joinPath(updatesDir(), name); }

  // The names in updates/, sorted; empty when the folder does not exist.
  std::vector<std::string> updatesListing() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(updatesDir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  config::ScopedSettings settings;
  base::ScopedEnv env;
  base::TempDir work;
  base::FakeRunner fake;
  base::ScopedRunner runnerScope{fake};
  LogCapture logs;
  standin::Operator op;
  standin::Updates* updates = nullptr;
};

}  // namespace testsupport
