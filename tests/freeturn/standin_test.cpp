// The free-turn stand-in keeps the client's contract: it takes the client's command line,
// holds the listen address, relays datagrams to the peer and back, prints the lines the
// supervisor reads, and fails in the ways its switches ask for.
#include <gtest/gtest.h>

#include <csignal>

#include "base/files.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "freeturn/standin_util.h"

// environ is read in startStandin so the child inherits the test's own environment.
extern char** environ;

namespace {

using freeturn_test::LineReader;
using freeturn_test::UdpSocket;
using namespace std::chrono_literals;

struct Child {
  std::unique_ptr<base::Process> proc;
  std::unique_ptr<LineReader> out;
  Child() = default;
  Child(Child&&) = default;
  ~Child() {
    if (proc) {
      proc->signalGroup(SIGKILL);
      proc->wait();
    }
  }
};

// The child gets the test's environment with every FREETURN_STANDIN_ variable removed, then
// extraEnv appended. Removing them first keeps a switch left set in the outer shell from changing
// a test. If the start fails, this records a nonfatal failure and returns a Child with null proc
// and out. Callers must ASSERT_TRUE(c.proc) before using either.
Child startStandin(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
  base::Command cmd;
  cmd.program = freeturn_test::standinPath();
  cmd.args = std::move(args);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!base::hasPrefix(*e, "FREETURN_STANDIN_")) env.emplace_back(*e);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  cmd.env = env;
  auto p = base::systemRunner().start(cmd, {});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  Child c;
  if (p) {
    c.proc = std::move(*p);
    c.out = std::make_unique<LineReader>(c.proc->outputFd());
  }
  return c;
}

// Index 5 of the returned vector is the link value, which the args-file test overwrites. The link
// and -obf-key values are ones the relay test then checks never appear in the output.
std::vector<std::string> clientArgs(int listenPort, const std::string& peer) {
  return {"-listen", "127.0.0.1:" + std::to_string(listenPort), "-peer", peer, "-link",
          "https://vk.com/call/join/SECRETLINK", "-obf-profile", "rtpopus", "-obf-key", "SECRETKEY00", "-n", "4",
          "-transport", "tcp", "-mode", "udp", "-debug"};
}

// Takes the needle first, the reverse of base::contains.
bool has(const std::string& needle, const std::string& line) { return base::contains(line, needle); }

TEST(FreeturnStandin, RelaysBothWaysAndPrintsContractLines) {
  UdpSocket peer, wg;
  int listen = freeturn_test::freeUdpPort();
  Child c = startStandin(clientArgs(listen, peer.address()),
                         {"FREETURN_STANDIN_TURN=203.0.113.7", "FREETURN_STANDIN_TURN_FORMS=ip,relayed,uri,line,prefix",
                          "FREETURN_STANDIN_DNS=198.51.100.53", "FREETURN_STANDIN_DNS_FORMS=servers,using,arrow,on",
                          "FREETURN_STANDIN_DTLS_DELAY_MS=0"});
  ASSERT_TRUE(c.proc);
  // The relay checks wait for this line. readUntil gives up after its default ten seconds, and the
  // output read so far is printed on failure.
  ASSERT_TRUE(c.out->readUntil([](auto& l) { return has("Established DTLS connection", l); })) << c.out->all();

  // The listen address is taken.
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(listen));
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }

  // The one-byte readiness probe is not forwarded; a WireGuard-sized datagram is, and the
  // peer's answer comes back to its sender.
  ASSERT_TRUE(wg.sendTo(listen, std::string(1, '\0')));
  // 148 bytes is the size of a WireGuard handshake initiation. The one-byte probe sent just before
  // must not reach the peer, so the peer's first datagram must equal this one.
  std::string init(148, 'i');
  ASSERT_TRUE(wg.sendTo(listen, init));
  int relayPort = 0;
  EXPECT_EQ(peer.receive(5s, &relayPort), init);
  // 92 bytes is the size of a WireGuard handshake response.
  std::string reply(92, 'r');
  ASSERT_TRUE(peer.sendTo(relayPort, reply));
  EXPECT_EQ(wg.receive(5s), reply);

  std::string out = c.out->all();
  for (const char* want : {"TURN server IP: 203.0.113.7", "relayed-address=203.0.113.7:", "TURN:203.0.113.7:3478",
                           "\n203.0.113.7\n", "\n203.0.113.7/32\n", "dns-servers=198.51.100.53", "Using DNS 198.51.100.53",
                           "->198.51.100.53:53", " on 198.51.100.53:53"}) {
    // The leading newline lets a whole-line fragment match the very first line too.
    EXPECT_TRUE(base::contains("\n" + out, want)) << want << "\n" << out;
  }
  EXPECT_FALSE(base::contains(out, "SECRETLINK"));
  EXPECT_FALSE(base::contains(out, "SECRETKEY00"));

  // The exit must come from SIGTERM itself, and the reset keeps the destructor from signalling
  // again.
  ASSERT_TRUE(c.proc->signalGroup(SIGTERM));
  base::ExitStatus st = c.proc->wait();
  EXPECT_EQ(st.signal, SIGTERM);
  c.proc.reset();
}

TEST(FreeturnStandin, DefaultTurnAddressIsThePeer) {
  UdpSocket peer;
  Child c = startStandin(clientArgs(freeturn_test::freeUdpPort(), peer.address()), {});
  ASSERT_TRUE(c.proc);
  // With no TURN switch, the reported TURN address is the peer's host, matched as the whole line.
  EXPECT_TRUE(c.out->readUntil([](auto& l) { return l == "TURN server IP: 127.0.0.1"; })) << c.out->all();
}

TEST(FreeturnStandin, FailureSwitches) {
  UdpSocket peer;
  {  // Exit at once with the code asked for.
    Child c = startStandin(clientArgs(freeturn_test::freeUdpPort(), peer.address()), {"FREETURN_STANDIN_EXIT=3"});
    ASSERT_TRUE(c.proc);
    EXPECT_EQ(c.proc->wait().code, 3);
  }
  {  // An unknown flag is a usage error, as Go's flag package makes it.
    auto args = clientArgs(freeturn_test::freeUdpPort(), peer.address());
    args.push_back("-bogus");
    Child c = startStandin(args, {});
    ASSERT_TRUE(c.proc);
    // drain reads until the pipe closes, so all() below holds the whole usage message.
    c.out->drain();
    // 2 is the exit code Go's flag package uses for a usage error.
    EXPECT_EQ(c.proc->wait().code, 2);
    EXPECT_TRUE(base::contains(c.out->all(), "flag provided but not defined: -bogus"));
  }
  {  // A listen address already taken fails the start.
    UdpSocket holder;
    Child c = startStandin(clientArgs(holder.port(), peer.address()), {});
    ASSERT_TRUE(c.proc);
    c.out->drain();
    EXPECT_EQ(c.proc->wait().code, 1);
    EXPECT_TRUE(base::contains(c.out->all(), "bind:")) << c.out->all();
  }
}

TEST(FreeturnStandin, NoDtlsBrokenPipeLongLinesAndIgnoredTerm) {
  UdpSocket peer, wg;
  int listen = freeturn_test::freeUdpPort();
  // Two lines of 2097152 bytes (2 MiB) each, far beyond LineReader's 64 KiB read, check that lines
  // split over many reads come back whole.
  Child c = startStandin(clientArgs(listen, peer.address()),
                         {"FREETURN_STANDIN_NO_DTLS=1", "FREETURN_STANDIN_DTLS_DELAY_MS=0", "FREETURN_STANDIN_BROKEN_PIPE=1",
                          "FREETURN_STANDIN_LONG_LINE=2097152", "FREETURN_STANDIN_LONG_LINES=2",
                          "FREETURN_STANDIN_IGNORE_TERM=1"});
  ASSERT_TRUE(c.proc);
  ASSERT_TRUE(c.out->readUntil([](auto& l) { return has("TURN server IP:", l); })) << c.out->all();
  // A round trip proves the relay loop ran, where the DTLS line would have come first.
  ASSERT_TRUE(wg.sendTo(listen, std::string(64, 'x')));
  int relayPort = 0;
  ASSERT_EQ(peer.receive(5s, &relayPort).size(), 64u);

  ASSERT_TRUE(c.proc->signalGroup(SIGTERM));
  ASSERT_TRUE(c.out->readUntil([](auto& l) { return has("SIGTERM received, ignoring it", l); }));
  // Still relaying after SIGTERM.
  ASSERT_TRUE(peer.sendTo(relayPort, std::string(40, 'y')));
  EXPECT_EQ(wg.receive(5s).size(), 40u);

  int longLines = 0;
  for (const auto& l : c.out->lines()) {
    if (l.size() == 2097152) ++longLines;
  }
  EXPECT_EQ(longLines, 2);
  std::string out = c.out->all();
  EXPECT_TRUE(base::contains(out, "routes stdin write failed: write |1: broken pipe"));
  EXPECT_FALSE(base::contains(out, "Established DTLS"));
}

TEST(FreeturnStandin, ArgsFileRecordsArgumentsByteForByte) {
  base::TempDir dir;
  UdpSocket peer;
  auto args = clientArgs(freeturn_test::freeUdpPort(), peer.address());
  // A space, both quote kinds and a backslash check that no layer quotes or escapes arguments.
  args[5] = "https://vk.com/call/join/a b'c\"d\\e";
  Child c = startStandin(args, {"FREETURN_STANDIN_ARGS_FILE=" + dir.file("args.json"), "FREETURN_STANDIN_EXIT=0",
                                "FREETURN_STANDIN_RECORD_ENV=KELVO_X", "KELVO_X=1 2"});
  ASSERT_TRUE(c.proc);
  EXPECT_EQ(c.proc->wait().code, 0);
  auto text = base::readFile(dir.file("args.json"));
  ASSERT_TRUE(text) << text.error().message();
  auto j = base::parseJson(*text);
  ASSERT_TRUE(j);
  // The recorded arguments must equal the vector passed, element for element.
  EXPECT_EQ((*j)["args"].get<std::vector<std::string>>(), args);
  EXPECT_EQ((*j)["env"]["KELVO_X"], "1 2");
}

}  // namespace
