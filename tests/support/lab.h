// The lab for tests: tools/lab's namespaces (the Mac with en0, the router, the server
// with its WireGuard peer, TURN and DNS addresses and a TCP sink) and the checks every
// whole-path test makes on them.
//
//   if (auto why = testsupport::labUnavailable(); !why.empty()) GTEST_SKIP() << why;
//   lab::Lab lab;
//   ASSERT_TRUE(lab.up()) ...;
//   auto trace = testsupport::traceOf(lab);   // what to look for after down()
//   ...
//   lab.down();
//   EXPECT_EQ(testsupport::leftovers(trace), std::vector<std::string>{});
#pragma once

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/parse_int.h"
#include "base/runner.h"
#include "base/strings.h"
#include "lab/lab.h"

namespace testsupport {

// Why the lab cannot run here ("" when it can); `withKelvo` also asks for the program.
inline std::string labUnavailable(bool withKelvo = false) {
  if (auto why = lab::unavailable(); !why.empty()) return why;
  if (withKelvo && !base::exists(lab::Programs::kelvo())) return lab::Programs::kelvo() + " is not built";
  return "";
}

// Whether `ip route get ADDR` in the Mac goes out through the LAN gateway on en0.
inline ::testing::AssertionResult viaLan(const lab::Lab& l, const std::string& addr) {
  std::string route = l.routeGet(addr);
  if (base::contains(route, std::string("via ") + lab::kGateway + " dev en0")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << addr << " goes " << route;
}

// Whether `ip route get ADDR` in the Mac goes into a utun device.
inline ::testing::AssertionResult viaTunnel(const lab::Lab& l, const std::string& addr) {
  std::string route = l.routeGet(addr);
  if (base::contains(route, " dev utun")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << addr << " goes " << route;
}

// What a lab made, to check that nothing of it outlives down(): its namespaces, their
// /etc/netns folders, its folder, its WireGuard sockets and the programs that ran in it.
struct LabTrace {
  std::vector<std::string> namespaces, paths;
  std::vector<pid_t> pids;
};

inline std::vector<pid_t> pidsIn(const std::string& ns) {
  std::vector<pid_t> out;
  auto r = base::systemRunner().run({.program = "ip", .args = {"netns", "pids", ns}});
  for (const auto& f : base::fields(r.output)) out.push_back(base::parseInt<pid_t>(f).value_or(0));
  return out;
}

inline LabTrace traceOf(const lab::Lab& l) {
  LabTrace t;
  t.namespaces = {l.mac, l.router, l.server};
  t.paths = {l.dir, "/etc/netns/" + l.mac, "/var/run/wireguard/" + l.serverIf + ".sock",
             "/var/run/wireguard/" + l.handIf + ".sock"};
  for (const auto& ns : t.namespaces) {
    for (pid_t p : pidsIn(ns)) t.pids.push_back(p);
  }
  return t;
}

inline bool processGone(pid_t pid) {
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Everything of the trace that is still there, as readable lines.
inline std::vector<std::string> leftovers(const LabTrace& t) {
  std::vector<std::string> left;
  auto list = base::systemRunner().run({.program = "ip", .args = {"netns", "list"}}).output;
  for (const auto& ns : t.namespaces) {
    for (const auto& line : base::splitLines(list)) {
      auto f = base::fields(line);
      if (!f.empty() && f[0] == ns) left.push_back("namespace " + ns);
    }
  }
  for (const auto& p : t.paths) {
    if (base::exists(p)) left.push_back("path " + p);
  }
  for (pid_t pid : t.pids) {
    if (!processGone(pid)) left.push_back("process " + std::to_string(pid));
  }
  return left;
}

// The bridge call's result; a test failure (and an empty object) when the transport
// failed or the bridge answered with an error.
inline base::Json callResult(lab::Kelvo& kelvo, const std::string& method,
                             const base::Json& args = base::Json::array()) {
  auto r = kelvo.call(method, args);
  if (!r) {
    ADD_FAILURE() << method << ": " << r.error().message();
    return base::Json::object();
  }
  if (!r->contains("result")) {
    ADD_FAILURE() << method << " failed: " << r->dump();
    return base::Json::object();
  }
  return (*r)["result"];
}

// Polls the start-up status until it is ready or has failed; the last status.
inline base::Json waitStartupSettled(lab::Kelvo& kelvo) {
  using namespace std::chrono_literals;
  base::Json boot;
  base::pollUntil(
      [&] {
        boot = callResult(kelvo, "GetBootstrapStatus");
        return boot.value("ready", false) || !boot.value("error", "").empty();
      },
      90s, 100ms);
  return boot;
}

}  // namespace testsupport

namespace lab {
// GoogleTest shows a differing state field by field.
inline void PrintTo(const Lab::MacState& s, std::ostream* os) {
  *os << "\n-- ip -4 route\n" << s.routes4 << "-- ip -6 route\n" << s.routes6 << "-- ip addr\n" << s.addrs
      << "-- resolv.conf\n" << s.resolv;
}
}  // namespace lab
