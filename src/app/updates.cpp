// The update bridge methods and the quiet check after start-up (the update package does
// the work; the App only picks the address and publishes the event).
#include <optional>

#include "app/app.h"
#include "base/clock.h"
#include "base/json.h"
#include "update/check.h"
#include "update/download.h"

namespace app {

base::Json App::CheckForUpdates() { return update::toJson(update::Check()); }

namespace {

// Often enough for a moving bar, seldom enough not to flood the page.
constexpr base::Duration kProgressEvery = std::chrono::milliseconds(250);

base::Json progressEvent(std::size_t done, std::size_t total) {
  base::Json j;
  j["done"] = done;
  j["total"] = total;
  return j;
}

}  // namespace

// A fresh check first: the endpoint's address wins over the one the page sends, and the
// file must match the digest the check brought. The page hears "update-progress"
// ({"done", "total"} in bytes, total 0 when unknown) while the file comes in.
base::Result<base::Json> App::DownloadUpdate(const std::string& url) {
  update::CheckResult check = update::Check();
  auto address = update::downloadAddress(check, url);
  if (!address) return base::fail(address.error());
  std::optional<base::SteadyTime> lastSent;
  auto progress = [&](std::size_t done, std::size_t total) {
    const base::SteadyTime now = base::clock().steadyNow();
    if (lastSent && now - *lastSent < kProgressEvery && done != total) return;
    lastSent = now;
    emit("update-progress", progressEvent(done, total));
  };
  auto downloaded = update::Download(*address, check.Remote, check.DownloadSHA256, progress);
  if (!downloaded) return base::fail(downloaded.error());
  return update::toJson(*downloaded);
}

// Silent on every failure: only an available update reaches the page.
void App::quietUpdateCheck() {
  update::CheckResult check = update::Check();
  if (check.UpdateAvailable) emit("update-available", update::toJson(check));
}

}  // namespace app
