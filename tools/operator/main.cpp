// kelvo-operator-standin [--listen 127.0.0.1:PORT] [--scenario FILE]
// Prints "listening http://127.0.0.1:PORT" once it serves, then runs until SIGINT/SIGTERM.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "operator/standin.h"

int main(int argc, char** argv) {
  // A reader that goes away (a child's input, a closed pipe) is an error where it is
  // written, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0", scenarioFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--listen") listen = argv[i + 1];
    else if (flag == "--scenario") scenarioFile = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: kelvo-operator-standin [--listen 127.0.0.1:PORT] [--scenario FILE]\n");
      return 2;
    }
  }
  auto colon = listen.rfind(':');
  std::string host = listen.substr(0, colon);
  if (host != "127.0.0.1") {
    std::fprintf(stderr, "kelvo-operator-standin: loopback only\n");
    return 2;
  }
  auto port = colon == std::string::npos ? std::nullopt
                                         : base::parseInt<std::uint16_t>(std::string_view(listen).substr(colon + 1));
  if (!port) {
    std::fprintf(stderr, "kelvo-operator-standin: no port in %s\n", listen.c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  standin::Operator op;
  if (!scenarioFile.empty()) {
    auto text = base::readFile(scenarioFile);
    auto j = text ? base::parseJson(*text) : base::Result<base::Json>(base::fail(text.error()));
    if (!j) {
      std::fprintf(stderr, "kelvo-operator-standin: scenario: %s\n", j.error().message().c_str());
      return 2;
    }
    op.configure(*j);
  }
  if (auto r = op.start(host, *port); !r) {
    std::fprintf(stderr, "kelvo-operator-standin: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", op.baseURL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  op.stop();
  return 0;
}
