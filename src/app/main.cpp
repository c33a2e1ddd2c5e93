// The entry function: build settings, elevation, the application object, the signal
// handler, then the shell until the application quits.
#include <sys/resource.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/options.h"
#include "app/signals.h"
#include "base/log.h"
#include "config/constants.h"
#include "config/settings.h"
#include "osutil/elevation.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace {

base::Result<void> runShell(app::App& application, const app::Options& options) {
  shell::Hooks hooks{
      .startup = [&application](shell::Context& c) { application.startup(c); },
      .beforeClose = [&application](shell::Context& c) { return application.beforeClose(c); },
      .shutdown = [&application](shell::Context& c) { application.shutdown(c); },
  };
  const auto bindings = application.bindings();
  const auto& assets = shell::embeddedAssets();
  if (!options.headless && shell::displayAvailable()) {
    shell::WindowOptions window{
        .title = config::kProductName,
        .width = 980,
        .height = 680,
        .minWidth = 860,
        .minHeight = 560,
        .background = {.r = 10, .g = 16, .b = 22, .a = 1},
        .dragRegionProperty = shell::ScriptOptions{}.dragRegionProperty,
        .dragRegionValue = "drag",
    };
    return shell::runDesktop(window, bindings, hooks, assets);
  }
  if (!options.headless) base::logf("app: no display available; serving the page on loopback instead");
  shell::HeadlessOptions headless;
  if (!options.listen.empty()) headless.listen = options.listen;
  return shell::runHeadless(headless, bindings, hooks, assets);
}

// The page's connections, the proxy and the tunnel share one descriptor table; the
// default soft limit is far below what the system allows.
void raiseDescriptorLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
#ifdef __APPLE__
  if (files.rlim_cur > OPEN_MAX) files.rlim_cur = OPEN_MAX;  // macOS refuses more
#endif
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  auto options = app::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options || options->help) {
    if (!options) std::fprintf(stderr, "kelvo: %s\n", options.error().message().c_str());
    std::fputs(app::kUsage, stderr);
    return options ? 0 : 2;
  }

  namespace build = config::build;
  config::InitBuildVars(build::KelvoTurnBearer, build::PanelAPIBase, build::RegisterURL, build::KelvoTurnConfigURL,
                        build::FreeTurnVersion, build::DesktopUpdateURL);
  config::InitDesktopUpdateBearer(build::DesktopUpdateBearer);

  if (!osutil::EnsureElevatedAtStart()) return 0;  // the elevated copy takes over

  auto application = app::NewApp();
  app::SignalHandler signals([&application](int sig) { app::onFirstSignal(*application, sig); });

  auto ran = runShell(*application, *options);
  application->teardownNetworking("main-exit");
  if (!ran) {
    base::logf("app: %v", ran.error());
    return 1;
  }
  return 0;
}
