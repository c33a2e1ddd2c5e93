// Provisioning runs as root in a folder the user can see: links planted where the client,
// the routes script or their temporary files go must never lead a download, a mode change
// or a cleanup to another file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/digest.h"
#include "base/env.h"
#include "base/files.h"
#include "config/settings.h"
#include "freeturn/provision.h"
#include "operator/downloads.h"

namespace {

using standin::Downloads;

// Uses lstat so that a planted link reports its own mode rather than the victim's. Masking with
// 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. If
// lstat fails, the expectation records a failure and the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Returns false both for a missing path and for a regular file, so callers can rely on a true
// result only when a link is actually present.
bool isLink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class ProvisionLinks : public ::testing::Test {
 protected:
  // The working directory is dir/work, so the victim at dir/root-only lies outside it and is
  // reachable only through a planted link. Unsetting FREETURN_CLIENT_ASSET keeps the client file
  // name at client-darwin-amd64. The digest is taken from the served client bytes, so successful
  // client cases pass the check.
  ProvisionLinks() {
    env.set("KELVOTURN_WORKDIR", dir.file("work")).unset("FREETURN_CLIENT_ASSET");
    EXPECT_TRUE(base::mkdirAll(dir.file("work/scripts")));
    EXPECT_TRUE(op.start());
    config::FreeTurnBaseURL = op.baseURL() + Downloads::kClientBasePath;
    config::RoutesBaseURL = op.baseURL() + Downloads::kRoutesBasePath;
    config::FreeTurnVersion = "v1.8.0";
    config::FreeTurnClientSHA256 = base::sha256Hex(client);
    downloads()->setClient("v1.8.0", "client-darwin-amd64", client);
    downloads()->setRoutesScript(routes);
    EXPECT_TRUE(base::writeFileAtomic(victim, "root only\n", 0600));
  }
  Downloads* downloads() { return op.module<Downloads>("downloads"); }
  // Every link points at the absolute victim path, so following any of them would change the
  // victim.
  void plant(const std::string& rel) { ASSERT_EQ(::symlink(victim.c_str(), dir.file("work/" + rel).c_str()), 0); }
  // The "<gone>" placeholder makes a deleted victim fail the content check instead of comparing
  // against an empty read.
  void expectVictimUntouched() {
    EXPECT_EQ(base::readFile(victim).value_or("<gone>"), "root only\n");
    EXPECT_EQ(modeOf(victim), 0600u);
  }

  base::TempDir dir;
  // Initialised from dir, so dir must stay declared above it; members are built in declaration
  // order.
  std::string victim = dir.file("root-only");
  base::ScopedEnv env;
  config::ScopedSettings saved;
  standin::Operator op;
  std::string client = "#!/bin/sh\necho free-turn client\n";
  std::string routes = "#!/bin/sh\necho routes\n";
};

TEST_F(ProvisionLinks, LinksInPlaceOfTheFilesAreReplacedNeverFollowed) {
  Downloads::Mode notFound;
  notFound.kind = Downloads::Mode::Fail;
  notFound.status = 404;
  notFound.body = "404 page not found";
  struct Case {
    const char* name;
    std::string link;  // inside the working directory
    bool routesScript;
    std::optional<Downloads::Mode> mode;  // nullopt: the download succeeds
    bool succeeds;
  };
  // Each download covers both the final name and its .tmp name, in failing and succeeding runs,
  // because a failed download must not follow the link either.
  const Case cases[] = {
      {"script link, server down", "scripts/routes-macos.sh", true, notFound, false},
      {"script link, download", "scripts/routes-macos.sh", true, std::nullopt, true},
      {"script .tmp link, 404", "scripts/routes-macos.sh.tmp", true, notFound, false},
      {"script .tmp link, download", "scripts/routes-macos.sh.tmp", true, std::nullopt, true},
      {"client link, server down", "client-darwin-amd64", false, notFound, false},
      {"client .tmp link, 404", "client-darwin-amd64.tmp", false, notFound, false},
      {"client .tmp link, download", "client-darwin-amd64.tmp", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"scripts/routes-macos.sh", "scripts/routes-macos.sh.tmp", "client-darwin-amd64",
                          "client-darwin-amd64.tmp"}) {
      // The earlier case's output and link are cleared first. On the first case none of these
      // names exist yet, so the assertion requires removeFile to report success for an absent
      // name.
      ASSERT_TRUE(base::removeFile(dir.file(std::string("work/") + f)));
    }
    plant(c.link);
    // A default Mode is the succeeding download. Each case overwrites the mode of the download it
    // calls, so a Fail mode from an earlier case does not carry over.
    Downloads::Mode mode = c.mode.value_or(Downloads::Mode{});
    if (c.routesScript) downloads()->setRoutesMode(mode);
    else downloads()->setClientMode(mode);

    auto r = c.routesScript ? freeturn::EnsureRoutesScript(false) : freeturn::EnsureClient(false);
    EXPECT_EQ(bool(r), c.succeeds) << (r ? *r : r.error().message());
    expectVictimUntouched();
    std::string dest = c.routesScript ? dir.file("work/scripts/routes-macos.sh") : dir.file("work/client-darwin-amd64");
    // Holds even when the .tmp name itself was the planted link, so that link must be removed
    // rather than written through.
    EXPECT_FALSE(base::exists(dest + ".tmp"));
    if (c.succeeds) {
      // modeOf uses lstat, so a dest still being a link would also fail the 0755 check.
      EXPECT_FALSE(isLink(dest));
      EXPECT_EQ(base::readFile(dest).value_or(""), c.routesScript ? routes : client);
      EXPECT_EQ(modeOf(dest), 0755u);
    }
  }
}

}  // namespace
