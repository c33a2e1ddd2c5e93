// What the embedded tunnel uses of the engine, on a real TUN device and real UDP sockets:
// create the TUN device and read its name, the logger, the default binding, the device,
// set, up, get and close. Runs in a network namespace private to one thread.
#include <gtest/gtest.h>
#include <net/if.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "harness.h"

namespace wgtest {
namespace {

TEST(Logger, WritesErrorLinesWithPrefixAndTime) {
  std::string out;
  Logger log(LogLevel::Error, "(utun3) ", [&](std::string_view line) { out += line; });
  log.errorf("handshake for peer %d did not complete", 7);
  log.verbosef("not shown at this level");
  EXPECT_TRUE(RE2::FullMatch(out, R"(ERROR: \(utun3\) \d{4}/\d\d/\d\d \d\d:\d\d:\d\d handshake for peer 7 did not complete\n)"))
      << out;
  Logger silent(LogLevel::Silent, "", [&](std::string_view line) { out += line; });
  silent.errorf("nothing");
  EXPECT_EQ(std::string::npos, out.find("nothing"));
}

int interfaceMtu(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  return rc == 0 ? ifr.ifr_mtu : -1;
}

void loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ::ioctl(s, SIOCGIFFLAGS, &ifr);
  ifr.ifr_flags |= IFF_UP;
  ::ioctl(s, SIOCSIFFLAGS, &ifr);
  ::close(s);
}

TEST(EngineOperations, RealTunAndSocketsFromCreateToClose) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // A private network namespace for this thread only: the TUN devices and sockets vanish
  // with it and the host's network is never touched.
  std::thread([] {
    ASSERT_EQ(0, ::unshare(CLONE_NEWNET)) << std::strerror(errno);
    loopbackUp();
    auto tunA = createTun("utun%d", 1200);
    ASSERT_TRUE(tunA) << tunA.error().message();
    auto tunB = createTun("utun%d", 1420);
    ASSERT_TRUE(tunB) << tunB.error().message();
    std::shared_ptr<Tun> a = std::move(*tunA), b = std::move(*tunB);
    std::string nameA = *a->name(), nameB = *b->name();
    EXPECT_TRUE(RE2::FullMatch(nameA, R"(utun\d+)")) << nameA;
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(1200, interfaceMtu(nameA));

    std::string logA;
    auto loggerA = std::make_shared<Logger>(LogLevel::Error, "(" + nameA + ") ",
                                            [&](std::string_view l) { logA += l; });
    Device devA(a, createDefaultBind(), loggerA);
    Device devB(b, createDefaultBind(), std::make_shared<Logger>(LogLevel::Silent, ""));
    Identity idA, idB;
    idA.set(generatePrivateKey());
    idB.set(generatePrivateKey());
    ASSERT_TRUE(devB.ipcSet("private_key=" + toHex(idB.privateKey) + "\nlisten_port=0\npublic_key=" +
                            toHex(idA.publicKey) + "\nallowed_ip=10.0.0.1/32\n"));
    ASSERT_TRUE(devB.up());
    std::uint16_t portB = devB.listenPort();
    ASSERT_NE(0, portB);
    // A persistent keepalive makes A start a handshake as soon as it is up.
    ASSERT_TRUE(devA.ipcSet("private_key=" + toHex(idA.privateKey) + "\npublic_key=" + toHex(idB.publicKey) +
                            "\nendpoint=127.0.0.1:" + std::to_string(portB) +
                            "\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_TRUE(devA.up());
    bool handshake = base::pollUntil(
        [&] { return uapiValue(*devA.ipcGet(), "last_handshake_time_sec") != "0"; }, std::chrono::seconds(10),
        std::chrono::milliseconds(20));
    EXPECT_TRUE(handshake);
    std::string get = *devA.ipcGet();
    EXPECT_EQ("127.0.0.1:" + std::to_string(portB), uapiValue(get, "endpoint"));
    EXPECT_NE("0", uapiValue(get, "tx_bytes"));
    EXPECT_NE("0", uapiValue(get, "rx_bytes"));
    EXPECT_EQ("25", uapiValue(get, "persistent_keepalive_interval"));

    auto bad = devA.ipcSet("listen_port=x\n");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::contains(logA, "ERROR: (" + nameA + ") ")) << logA;

    devA.close();
    a->close();  // the second close is harmless
    devA.close();
    EXPECT_FALSE(devA.up()) << "a closed device stays closed";
    devB.close();
  }).join();
}

}  // namespace
}  // namespace wgtest
