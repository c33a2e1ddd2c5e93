// The update bridge methods and the quiet check after start-up (the update package does
// the work; the App only picks the address and publishes the event).
#include "app/app.h"
#include "base/json.h"
#include "update/check.h"
#include "update/download.h"

namespace app {

base::Json App::CheckForUpdates() { return update::toJson(update::Check()); }

// A fresh check first: the endpoint's address wins over the one the page sends, and the
// file must match the digest the check brought.
base::Result<base::Json> App::DownloadUpdate(const std::string& url) {
  update::CheckResult check = update::Check();
  auto address = update::downloadAddress(check, url);
  if (!address) return base::fail(address.error());
  auto downloaded = update::Download(*address, check.Remote, check.DownloadSHA256);
  if (!downloaded) return base::fail(downloaded.error());
  return update::toJson(*downloaded);
}

// Silent on every failure: only an available update reaches the page.
void App::quietUpdateCheck() {
  update::CheckResult check = update::Check();
  if (check.UpdateAvailable) emit("update-available", update::toJson(check));
}

}  // namespace app
