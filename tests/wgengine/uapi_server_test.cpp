// The configuration socket: requests and replies as wg(8) exchanges them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "harness.h"
#include "wgengine/uapi_server.h"
#include "wgengine/uapi_server_internal.h"

namespace wgtest {
namespace {

// Connects to the socket at path, sends the whole request and half-closes the write side, which is
// how the server learns the request is over; it then reads until the server closes the connection
// and returns everything received.
std::string converse(const std::string& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr{} zeroes sun_path and strncpy leaves its last byte alone, so the name stays terminated; a
  // longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  EXPECT_EQ(static_cast<ssize_t>(request.size()), ::send(fd, request.data(), request.size(), 0));
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
  ::close(fd);
  return reply;
}

// Two requests, each ended by an empty line, share one connection, so the reply is the set's
// answer followed directly by the get's.
TEST(UapiServer, AnswersSetAndGetOnOneConnection) {
  Network net;
  Node node(net, "198.51.100.1:51820");
  base::TempDir dir;
  std::string path = dir.file("run/wireguard/utun7.sock");
  UapiServer server(*node.device);
  ASSERT_TRUE(server.listen(path));
  struct stat st{};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777) << "only root configures the device";

  std::string peer(64, 'a');
  std::string reply = converse(path, "set=1\nprivate_key=" + node.privateHex() + "\nlisten_port=4242\npublic_key=" + peer +
                                         "\nallowed_ip=10.0.0.0/8\n\nget=1\n\n");
  // The get lists the peer with zero counters and with the fields the set did not give at their
  // defaults, and ends with its own errno=0 and a blank line.
  EXPECT_EQ("errno=0\n\nprivate_key=" + node.privateHex() + "\nlisten_port=4242\npublic_key=" + peer +
                "\npreshared_key=" + std::string(64, '0') +
                "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                "persistent_keepalive_interval=0\nallowed_ip=10.0.0.0/8\nerrno=0\n\n",
            reply);
  // A value that does not parse and an unknown operation both get the same error reply, while a
  // set with no keys succeeds.
  EXPECT_EQ("errno=22\n\n", converse(path, "set=1\nlisten_port=abc\n\n"));
  EXPECT_EQ("errno=22\n\n", converse(path, "bogus=1\n\n"));
  EXPECT_EQ("errno=0\n\n", converse(path, "set=1\n\n"));
  server.stop();
  EXPECT_FALSE(base::exists(path));
}

TEST(UapiServer, OnlyPeersWithReadableRootCredentialsMayConfigure) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  struct Case {
    const char* name;
    int fd;
    bool allowed;
  } cases[] = {
      {"this process over a unix socket", pair[0], true},
      {"credentials unreadable: not a socket", pipeFds[0], false},
      {"credentials unreadable: closed descriptor", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(peerMayConfigure(c.fd), c.allowed) << c.name;
  for (int fd : {pair[0], pair[1], pipeFds[0], pipeFds[1]}) ::close(fd);
}

TEST(UapiServer, AnotherUserGetsNoAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Network net;
  Node node(net, "198.51.100.1:51820");
  base::TempDir dir;
  // The temporary directory is opened up so that the unprivileged child can reach the socket path
  // at all.
  ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
  std::string path = dir.file("utun8.sock");
  UapiServer server(*node.device);
  ASSERT_TRUE(server.listen(path));
  ASSERT_EQ(0, ::chmod(path.c_str(), 0666));  // past the file mode, to the credential check
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed first because setgid would be refused once the uid is no longer 0; the
    // exit codes follow the legend at the final check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    (void)::send(fd, "get=1\n\n", 7, MSG_NOSIGNAL);
    char buf[64];
    ::_exit(::recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "1: answered, 2: no user switch, 3: no connection";
  EXPECT_EQ("errno=0\n\n", converse(path, "set=1\n\n")) << "root is still served";
}

}  // namespace
}  // namespace wgtest
