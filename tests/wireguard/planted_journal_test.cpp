// As root, a network journal that root did not write is never replayed: the working
// directory belongs to the user, and a journal planted there would otherwise steer the
// Mac's routes and DNS at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "macnet/fixture.h"
#include "netjournal/journal.h"
#include "support/log_capture.h"
#include "wireguard/net_state.h"

namespace {

pid_t endedPid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int status = 0;
  ::waitpid(p, &status, 0);
  return p;
}

TEST(PlantedJournal, AsRootAJournalSomeoneElseWroteIsLeftAloneAndNotReplayed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string text = base::sprintf(
      R"({"format": 1, "pid": %d, "routes": [{"family": "inet", "dest": "0.0.0.0/1", "iface": "utun5"}]})", endedPid());
  for (uid_t owner : {uid_t{65534}, uid_t{0}}) {
    SCOPED_TRACE(owner);
    base::TempDir dir;
    std::string path = dir.file(netjournal::kFileName);
    ASSERT_TRUE(base::writeFileAtomic(path, text, 0600));
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    macnet::SimMac mac;
    testsupport::LogCapture log;
    wireguard::DarwinNet net(
        std::make_shared<netjournal::Journal>([path]() -> base::Result<std::string> { return path; }));
    net.replayLeftJournal("start", true);
    if (owner == 0) {
      // The same file written by root is replayed: the fixture would catch a replay.
      EXPECT_FALSE(mac.commandLines().empty());
      EXPECT_TRUE(log.anyContains("wireguard: replaying network journal of ended process"));
      continue;
    }
    EXPECT_TRUE(mac.commandLines().empty()) << base::join(mac.commandLines(), "\n");
    EXPECT_TRUE(log.anyContains("wireguard: network journal " + path + " not understood (open " + path +
                                ": owned by uid 65534, not by root, not read"))
        << base::join(log.lines(), "\n");
    EXPECT_EQ(base::readFile(path).value_or(""), text);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

}  // namespace
