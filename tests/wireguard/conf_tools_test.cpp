// The same configs as the two modes read them: the official tools (wg-quick strip, then
// wg setconf on wireguard-go, as the external mode's wg-quick does) and ours (ParseConf,
// then our engine's configuration socket, as the embedded mode does). Both must end up
// with the same numbers; a value the format does not allow is refused by us where the
// official tools would quietly read another number.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../wgengine/lab.h"
#include "base/files.h"
#include "base/format.h"
#include "base/runner.h"
#include "base/strings.h"
#include "wireguard/conf.h"

namespace {

// One set request on a userspace daemon's configuration socket; its answer.
std::string uapiSet(const std::string& ifname, const std::string& body) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket failed";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = "/var/run/wireguard/" + ifname + ".sock";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "set=1\n" + body + "\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[512];
    ssize_t n;
    while (answer.find("\n\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, n);
  } else {
    answer = "connect failed";
  }
  ::close(fd);
  return answer;
}

TEST(ConfFormatLab, TheEmbeddedAndTheExternalModeReadTheSameNumbers) {
  if (auto why = wgtest::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (!base::lookPath("wg-quick")) GTEST_SKIP() << "wg-quick not installed";
  wgtest::Lab lab;
  ASSERT_TRUE(lab.startEngine(wgtest::Engine::WireguardGo, lab.client, lab.clientIf));
  ASSERT_TRUE(lab.startEngine(wgtest::Engine::Ours, lab.server, lab.serverIf));
  std::string peer = lab.pubkey(lab.serverKey);
  auto conf = [&](const std::string& port, const std::string& mark, const std::string& keepalive) {
    return "[Interface]\nPrivateKey = " + lab.clientKey + "\nAddress = 10.66.0.1/24\nListenPort = " + port +
           "\nFwMark = " + mark + "\n\n[Peer]\nPublicKey = " + peer +
           "\nAllowedIPs = 10.66.0.2/32\nPersistentKeepalive = " + keepalive + "\n";
  };
  std::string file = lab.dir.file("kvalues.conf"), stripped = lab.dir.file("kvalues.setconf");
  // The official reading: wg-quick's own strip, then wg setconf; the figures as wg shows them.
  auto official = [&](const std::string& text) -> base::CommandResult {
    EXPECT_TRUE(base::writeFileAtomic(file, text, 0600));
    auto strip = base::runner().run({.program = "wg-quick", .args = {"strip", file}, .outputOnly = true});
    if (!strip.ok()) return strip;
    EXPECT_TRUE(base::writeFileAtomic(stripped, strip.output, 0600));
    return lab.in(lab.client, {"wg", "setconf", lab.clientIf, stripped});
  };
  auto shown = [&](const std::string& ifname, const std::string& what) {
    return base::trimSpace(lab.must({"wg", "show", ifname, what}));
  };

  struct Case {
    const char* port;
    const char* mark;
    const char* keepalive;
  } cases[] = {
      {"51999", "0x10", "off"}, {"52000", "off", "25"}, {"65535", "4294967295", "65535"}, {"1", "0xff", "0"},
  };
  for (const auto& c : cases) {
    std::string text = conf(c.port, c.mark, c.keepalive);
    SCOPED_TRACE(base::sprintf("ListenPort %s, FwMark %s, PersistentKeepalive %s", c.port, c.mark, c.keepalive));
    auto theirs = official(text);
    ASSERT_TRUE(theirs.ok()) << theirs.output;
    auto parsed = wireguard::ParseConf(text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(uapiSet(lab.serverIf, parsed->UAPI), "errno=0\n\n") << parsed->UAPI;
    for (const char* what : {"listen-port", "fwmark", "persistent-keepalive"}) {
      EXPECT_EQ(shown(lab.serverIf, what), shown(lab.clientIf, what)) << what;
    }
  }

  // Out of range: wg reads a ListenPort of 70000 as 4464 and takes it; we refuse it.
  auto theirs = official(conf("70000", "off", "off"));
  ASSERT_TRUE(theirs.ok()) << theirs.output;
  EXPECT_EQ(shown(lab.clientIf, "listen-port"), "4464");
  auto ours = wireguard::ParseConf(conf("70000", "off", "off"));
  ASSERT_FALSE(ours);
  EXPECT_EQ(ours.error().message(), "ListenPort: \"70000\" is out of range (0 to 65535)");
  // Values the format does not allow at all are refused by both.
  for (const auto& bad : {conf("51999", "0x1ffffffff", "off"), conf("51999", "off", "65536"),
                          conf("51999", "off", "25s")}) {
    EXPECT_FALSE(official(bad).ok()) << bad;
    EXPECT_FALSE(wireguard::ParseConf(bad)) << bad;
  }
}

}  // namespace
