// The tunnel manager: the config file, the three modes with every row of the decision
// table (the embedded engine for real in a namespace, wg-quick and wg as scripted
// stand-ins on a test search path, the WireGuard.app bundle under a test root), Down and
// the emergency path, and the status from the engine or from `wg show`.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/env.h"
#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "osutil/system_path.h"
#include "support/fake_runner.h"
#include "tunnel_fixture.h"
#include "wireguard/manager.h"
#include "wireguard/manager_internal.h"
#include "wireguard/status.h"
#include "wireguard/userspace.h"

using wgtest::ConfOptions;
using wgtest::TunnelTest;
using V = std::vector<std::string>;

namespace {

// A search path holding only the stand-ins a test asks for, a working directory and a
// system root for /Applications, for the lifetime of the object.
class Installed {
 public:
  // None writes no wg-quick; both other values write one that appends its arguments to
  // wg-quick.log, one line per run, and Fails then prints an "already exists" error on stderr and
  // exits 1, which the table rows later find in the error's Detail.
  enum class Quick { None, Succeeds, Fails };
  Installed(Quick quick, bool wg, bool app) : root_(dir_.file("root")) {
    std::string bin = dir_.file("bin");
    EXPECT_TRUE(base::mkdirAll(bin));
    if (quick != Quick::None) {
      // The log line is the whole argument list, so an up of a config reads "up <path>" and the
      // tests can tell which command ran and on which file.
      std::string script = "#!/bin/sh\necho \"$@\" >> " + dir_.file("wg-quick.log") + "\n";
      // The backslash keeps the shell from treating the backtick as command substitution, so
      // stderr carries the literal "wg-quick: `utun9' already exists".
      if (quick == Quick::Fails) script += "echo \"wg-quick: \\`utun9' already exists\" >&2\nexit 1\n";
      EXPECT_TRUE(base::writeFileAtomic(base::joinPath(bin, "wg-quick"), script, 0755));
    }
    if (wg) {
      EXPECT_TRUE(base::writeFileAtomic(base::joinPath(bin, "wg"), "#!/bin/sh\nexit 0\n", 0755));
    }
    if (app) {
      // Only the bundle's directory is made; WireGuardInstalled and openWireGuardApp are tested
      // below against exactly this empty directory.
      EXPECT_TRUE(base::mkdirAll(dir_.file("root/Applications/WireGuard.app")));
    }
    env_.set("PATH", bin).set("KELVOTURN_WORKDIR", dir_.file("work"));
  }
  // A missing log reads as empty, which the tests take to mean that wg-quick never ran.
  std::string quickLog() { return base::readFile(dir_.file("wg-quick.log")).value_or(""); }
  void addScript(const std::string& name, const std::string& body) {
    EXPECT_TRUE(base::writeFileAtomic(dir_.file("bin/" + name), "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body, 0755));
  }
  std::string file(const std::string& name) { return dir_.file(name); }

 private:
  // Declared first so it is destroyed last: the environment and the system root are put back
  // before the directory they point into is removed.
  base::TempDir dir_;
  base::ScopedEnv env_;
  osutil::ScopedSystemRoot root_;
};
using Quick = Installed::Quick;

// Case and surrounding spaces are ignored, and both "system" and the empty string become auto.
TEST(TunnelManagerModes, ModeIsNormalised) {
  for (auto [in, out] : {std::pair{" Embedded ", "embedded"}, std::pair{"EXTERNAL", "external"},
                         std::pair{"auto", "auto"}, std::pair{"system", "auto"}, std::pair{"", "auto"}}) {
    EXPECT_EQ(wireguard::toString(wireguard::normalizeMode(in)), out) << in;
  }
}

// The None backend's word is the empty string, which is also what Status reports as Backend when
// nothing is connected.
TEST(TunnelManagerModes, ModesAndBackendsRoundTripThroughTheirWords) {
  using wireguard::TunnelBackend;
  using wireguard::TunnelMode;
  for (auto [mode, word] : {std::pair{TunnelMode::Auto, "auto"}, std::pair{TunnelMode::Embedded, "embedded"},
                            std::pair{TunnelMode::External, "external"}}) {
    EXPECT_EQ(wireguard::toString(mode), word);
    EXPECT_EQ(wireguard::tunnelModeFromString(word), mode) << word;
  }
  for (auto [backend, word] : {std::pair{TunnelBackend::None, ""}, std::pair{TunnelBackend::Userspace, "userspace"},
                               std::pair{TunnelBackend::System, "system"}}) {
    EXPECT_EQ(wireguard::toString(backend), word);
    EXPECT_EQ(wireguard::tunnelBackendFromString(word), backend) << word;
  }
  // Only the exact words are values; outside text goes through normalizeMode.
  for (const char* word : {"", "Auto", " embedded", "system", "userspace"}) {
    EXPECT_EQ(wireguard::tunnelModeFromString(word), std::nullopt) << word;
  }
  for (const char* word : {"auto", "Userspace", "system ", "none"}) {
    EXPECT_EQ(wireguard::tunnelBackendFromString(word), std::nullopt) << word;
  }
}

// The key "team:one/a\b" has its colon, slash and backslash each turned into an underscore, giving
// team_one_a_b.conf under the work directory's wireguard folder; Status keeps the raw key as
// KeyName and the derived name as Interface.
TEST(TunnelManagerConfig, WriteConfigStoresAPrivateFileNamedAfterTheKey) {
  Installed tools(Quick::None, false, false);
  wireguard::Manager m;
  EXPECT_EQ(m.ReadConfContents().error().message(), "no config written yet");
  EXPECT_EQ(m.LastConfPath(), "");

  auto path = m.WriteConfig("team:one/a\\b", "first");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, tools.file("work/wireguard/team_one_a_b.conf"));
  // The second write to the same key replaces the file's contents; the later checks see only
  // "[Interface]\nsecond\n" and the private 0600 mode.
  ASSERT_TRUE(m.WriteConfig("team:one/a\\b", "[Interface]\nsecond\n"));
  struct stat st{};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(*m.ReadConfContents(), "[Interface]\nsecond\n");
  EXPECT_EQ(m.LastConfPath(), *path);
  auto status = m.Status();
  EXPECT_EQ(status.Interface, "team_one_a_b");
  EXPECT_EQ(status.KeyName, "team:one/a\\b");
  EXPECT_EQ(status.ConfPath, *path);
  EXPECT_FALSE(status.Connected);

  // FromCache is only a flag carried through to Status; it does not change Connected.
  m.SetFromCache(true);
  EXPECT_TRUE(m.Status().FromCache);
}

// The page shows the config's text: a link or a second name planted in its place must not
// let the user who started the program read a root-only file through it.
TEST(TunnelManagerConfig, ContentsComeOnlyFromTheFileWrittenThere) {
  Installed tools(Quick::None, false, false);
  wireguard::Manager m;
  auto path = m.WriteConfig("key", "[Interface]\n");
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_TRUE(base::writeFileAtomic(tools.file("root-only"), "secret", 0600));
  // The first pass plants a symbolic link, the second a hard link, each at the config's own path;
  // both take the target first and the new name second.
  for (auto plant : {::symlink, ::link}) {
    // The path is emptied first because both calls fail if the name already exists; in the second
    // pass this removes the link the first pass planted.
    ASSERT_EQ(::unlink(path->c_str()), 0);
    ASSERT_EQ(plant(tools.file("root-only").c_str(), path->c_str()), 0);
    auto text = m.ReadConfContents();
    ASSERT_FALSE(text) << *text;
    // Even the error text must not leak the planted file's contents.
    EXPECT_EQ(text.error().message().find("secret"), std::string::npos) << text.error().message();
  }
}

TEST(TunnelManagerUp, BeforeAnyConfigFailsWithWgNoConfigAndTouchesNothing) {
  // The fake runner records every command, so an empty call list proves that no mode ran any tool
  // before finding there was no config.
  base::FakeRunner fake;
  base::ScopedRunner scope(fake);
  wireguard::Manager m;
  for (const char* mode : {"auto", "embedded", "external"}) {
    // FreeTurnRunning is true here so that the only reason left to refuse is the missing config.
    auto r = m.UpWithOptions({.Mode = *wireguard::tunnelModeFromString(mode), .FreeTurnRunning = true});
    ASSERT_FALSE(r);
    const auto* te = r.error().is<wireguard::ToolError>();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->Code, "wg_no_config");
    EXPECT_EQ(te->UserMessage, "No WireGuard config is ready yet.");
    EXPECT_EQ(te->Message, "no WireGuard config written");
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_FALSE(wireguard::ManagerTestAccess::userspace(m).userspaceActive());
}

// How a row makes the embedded engine fail: FreeTurnDown points the endpoint at a local port with
// FreeTurnRunning false, EngineFails gives an endpoint port above 65535, and NeedsAdmin takes root
// and sudo from the simulated Mac while letting the config change routes.
enum class Embedded { Starts, FreeTurnDown, NeedsAdmin, EngineFails };

struct Row {
  std::string name;
  std::string mode;
  Embedded embedded;
  Quick quick;
  bool wg, app;
  // Expected.
  std::string code;  // empty: success
  std::string backend;
  // M: Missing, P: PreferManual, O: OfferDownload, A: WireGuardApp; Q: wg-quick up ran.
  std::string flags;
  // A flag is on when its letter appears anywhere in the row's string, so "MQ" sets both Missing
  // and the wg-quick-ran check.
  bool has(char f) const { return flags.find(f) != std::string::npos; }
};

TEST_F(TunnelTest, TunnelManagerFollowsTheDecisionTable) {
  // Reading a row: with the engine starting, auto uses it even when wg-quick and wg are installed,
  // so no Q; when it cannot, auto tries wg-quick and exhausts only after wg-quick too has run and
  // failed, while embedded mode never falls back.
  const std::vector<Row> rows = {
      {"auto E", "auto", Embedded::Starts, Quick::Succeeds, true, true, "", "userspace", ""},
      {"auto, nothing installed", "auto", Embedded::FreeTurnDown, Quick::None, false, false, "wg_freeturn_down", "", ""},
      {"auto, nothing installed, engine", "auto", Embedded::EngineFails, Quick::None, false, false,
       "wg_userspace_failed", "", ""},
      {"auto falls back", "auto", Embedded::FreeTurnDown, Quick::Succeeds, false, false, "", "system", "Q"},
      {"auto exhausted", "auto", Embedded::FreeTurnDown, Quick::Fails, true, false, "wg_auto_exhausted", "", "MQ"},
      {"auto exhausted, admin", "auto", Embedded::NeedsAdmin, Quick::Fails, false, false, "wg_needs_admin", "", "MQ"},
      {"auto exhausted, app only", "auto", Embedded::FreeTurnDown, Quick::None, false, true, "wg_auto_exhausted", "",
       "A"},
      {"embedded E", "embedded", Embedded::Starts, Quick::None, false, false, "", "userspace", ""},
      {"embedded, no fallback", "embedded", Embedded::FreeTurnDown, Quick::Succeeds, true, true, "wg_freeturn_down",
       "", ""},
      {"embedded, admin", "embedded", Embedded::NeedsAdmin, Quick::Succeeds, true, true, "wg_needs_admin", "", ""},
      {"external Q U", "external", Embedded::Starts, Quick::Succeeds, false, false, "", "system", "Q"},
      {"external Q, fails", "external", Embedded::Starts, Quick::Fails, false, false, "wg_external_failed", "", "MQ"},
      {"external app only", "external", Embedded::Starts, Quick::None, false, true, "wg_external_failed", "", "PA"},
      {"external nothing", "external", Embedded::Starts, Quick::None, false, false, "wg_tool_missing", "", "MO"},
      {"external wg only", "external", Embedded::Starts, Quick::None, true, false, "wg_tool_missing", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Installed tools(row.quick, row.wg, row.app);
    mac_.edit([&](macnet::State& s) {
      // Only the NeedsAdmin row runs without root, and sudo follows root, so no other route to
      // rights is left in that row.
      s.root = row.embedded != Embedded::NeedsAdmin;
      s.sudoAllowed = s.root;
    });
    // tableOff stays on in every row but NeedsAdmin, the one row whose Mac lacks root and sudo.
    ConfOptions conf{.tableOff = true};
    if (row.embedded == Embedded::FreeTurnDown) conf.endpoint = "127.0.0.1:9000";
    if (row.embedded == Embedded::EngineFails) conf.endpoint = "198.51.100.9:99999";
    if (row.embedded == Embedded::NeedsAdmin) conf.tableOff = false;

    wireguard::Manager m;
    auto path = m.WriteConfig("row key", wgtest::confText(conf));
    ASSERT_TRUE(path);
    // Every row runs with FreeTurnRunning false, so the endpoint alone decides whether the
    // embedded path can start.
    auto r = m.UpWithOptions({.Mode = *wireguard::tunnelModeFromString(row.mode), .FreeTurnRunning = false});
    auto st = m.Status();
    if (row.code.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(st.Connected);
      EXPECT_EQ(st.Backend, row.backend);
      // The embedded tunnel reports the engine's utun0 rather than a name derived from the key.
      if (row.backend == "userspace") {
        EXPECT_EQ(st.Interface, "utun0");
      }
    } else {
      ASSERT_FALSE(r);
      const auto* te = r.error().is<wireguard::ToolError>();
      ASSERT_NE(te, nullptr) << r.error().message();
      EXPECT_EQ(te->Code, row.code) << te->Detail;
      EXPECT_EQ(te->Missing, row.has('M')) << te->Detail;
      EXPECT_EQ(te->PreferManual, row.has('P'));
      EXPECT_EQ(te->OfferDownload, row.has('O'));
      EXPECT_EQ(te->WireGuardApp, row.has('A'));
      EXPECT_FALSE(te->UserMessage.empty());
      EXPECT_FALSE(st.Connected);
      EXPECT_EQ(st.Backend, "");
      // Every external-mode refusal also suggests the manual way and marks that rights are needed,
      // whatever its code.
      if (row.mode == "external") {
        EXPECT_TRUE(te->SuggestManual && te->NeedsAdmin);
      }
      if (row.quick == Quick::Fails && row.mode == "external") {
        EXPECT_TRUE(base::contains(te->Detail, "already exists")) << te->Detail;
      }
      if (row.has('P')) {
        EXPECT_EQ(te->UserMessage,
                  "WireGuard.app is installed. Import the saved config (File → Import tunnel(s) from file), then "
                  "activate the tunnel.");
      }
    }
    // wg-quick ran exactly when the row's Q flag says so, including the failing rows where it ran
    // and refused.
    EXPECT_EQ(!tools.quickLog().empty(), row.has('Q')) << tools.quickLog();
    if (row.has('Q')) {
      EXPECT_TRUE(base::hasPrefix(tools.quickLog(), "up " + *path + "\n")) << tools.quickLog();
    }
    // Only a userspace success leaves the engine running; it is stopped after every row, its
    // result ignored, so the next row starts without one.
    EXPECT_EQ(wireguard::ManagerTestAccess::userspace(m).userspaceActive(), row.backend == "userspace");
    (void)wireguard::ManagerTestAccess::userspace(m).stopUserspace();
  }
}

#ifndef __APPLE__
// On Linux the official tools without the macOS tools' stand-ins are the host's own
// wg-quick, which would rewrite the host's routes and DNS: "auto" refuses to fall back to
// them and says why, where with the stand-ins it falls back (the table above).
TEST_F(TunnelTest, AutoNeverFallsBackToTheHostsOwnToolsWithoutTheMacOSTools) {
  // wg-quick would succeed here and wg is present, so only the missing KELVO_MACOS_TOOLS can be
  // what keeps auto from falling back.
  Installed tools(Quick::Succeeds, true, false);
  base::ScopedEnv env;
  env.unset("KELVO_MACOS_TOOLS");
  wireguard::Manager m;
  ASSERT_TRUE(m.WriteConfig("row key", wgtest::confText({.endpoint = "127.0.0.1:9000", .tableOff = true})));
  auto r = m.UpWithOptions({.Mode = wireguard::TunnelMode::Auto, .FreeTurnRunning = false});
  ASSERT_FALSE(r);
  const auto* te = r.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr) << r.error().message();
  EXPECT_EQ(te->Code, "wg_freeturn_down");
  EXPECT_TRUE(base::contains(te->Detail, "not falling back to the host's own wg-quick: this Linux machine has no "
                                         "macOS network tools (KELVO_MACOS_TOOLS is not set)"))
      << te->Detail;
  EXPECT_EQ(tools.quickLog(), "");
  EXPECT_FALSE(wireguard::ManagerTestAccess::userspace(m).userspaceActive());
}
#endif

// wg-quick runs as root whatever a key config says: as root, only a config the program
// wrote itself reaches it.
TEST_F(TunnelTest, ExternalModeRunsWgQuickOnlyOnAConfigOfTheProgramsOwn) {
  Installed tools(Quick::Succeeds, true, false);
  wireguard::Manager m;
  auto path = m.WriteConfig("row key", wgtest::confText({.tableOff = true}));
  ASSERT_TRUE(path);
  // The config is handed to uid 65534, which needs root rights to do; external mode must then
  // refuse to open it before wg-quick runs.
  ASSERT_EQ(::chown(path->c_str(), 65534, 65534), 0);
  auto r = m.UpWithOptions({.Mode = wireguard::TunnelMode::External, .FreeTurnRunning = false});
  ASSERT_FALSE(r);
  const auto* te = r.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr) << r.error().message();
  // The refusal names the file, the owning uid and why only files owned by root are used.
  EXPECT_EQ(te->Detail, "open " + *path + ": owned by uid 65534, not by root, not read: as root the program uses only "
                                          "the files it wrote itself");
  EXPECT_EQ(tools.quickLog(), "");
}

// The same configs in both modes: a value the configuration format allows brings the
// tunnel up in both (what each number means to our engine and to wg is compared in
// conf_tools_test), and one it does not allow is refused in both before anything runs,
// rather than failing in one mode and being read as another number by wg-quick in the
// other.
TEST_F(TunnelTest, ConfigValuesMeanTheSameInEmbeddedAndExternalMode) {
  // Each case adds one line to the interface section and one to the peer section; an empty line
  // adds only a blank line, and a non-empty refusal is the exact Detail both modes must give.
  struct Case {
    std::string interfaceLine, peerLine;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"FwMark = 0x10", "PersistentKeepalive = off", ""},
      {"FwMark = off", "PersistentKeepalive = 25", ""},
      {"ListenPort = 51999", "PersistentKeepalive = 0", ""},
      {"ListenPort = 70000", "", "ListenPort: \"70000\" is out of range (0 to 65535)"},
      {"FwMark = 0x1ffffffff", "", "FwMark: \"0x1ffffffff\" is not off or a decimal or 0x-hexadecimal number up to 4294967295"},
      {"", "PersistentKeepalive = 25s", "PersistentKeepalive: \"25s\" is not off or a number of seconds up to 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaceLine + " / " + c.peerLine);
    std::string conf = wgtest::confText({.tableOff = true});
    // Inserted right before "[Peer]", the line lands at the end of the interface section; the peer
    // line is appended at the very end, which is inside the peer section.
    conf.insert(conf.find("\n[Peer]"), "\n" + c.interfaceLine);
    conf += c.peerLine + "\n";
    // A fresh Installed per mode keeps the wg-quick log of one mode from showing in the other's
    // check.
    for (const char* mode : {"embedded", "external"}) {
      SCOPED_TRACE(mode);
      Installed tools(Quick::Succeeds, true, false);
      wireguard::Manager m;
      auto path = m.WriteConfig("values", conf);
      ASSERT_TRUE(path);
      auto up = m.UpWithOptions({.Mode = *wireguard::tunnelModeFromString(mode), .FreeTurnRunning = false});
      if (!c.refusal.empty()) {
        ASSERT_FALSE(up);
        const auto* te = up.error().is<wireguard::ToolError>();
        ASSERT_NE(te, nullptr) << up.error().message();
        EXPECT_EQ(te->Detail, c.refusal);
        // Refused values are caught before any tool runs, so wg-quick never gets the chance to
        // read them as another number, and no utun is created.
        EXPECT_EQ(tools.quickLog(), "") << "wg-quick never sees it";
        EXPECT_FALSE(hasUtun()) << links();
        continue;
      }
      ASSERT_TRUE(up) << up.error().message();
      if (std::string(mode) == "external") {
        EXPECT_EQ(tools.quickLog(), "up " + *path + "\n");
      } else {
        // In embedded mode success shows as a running engine, in external mode as exactly one "up
        // <path>" line.
        EXPECT_TRUE(wireguard::ManagerTestAccess::userspace(m).userspaceActive());
      }
      (void)m.Down();
    }
  }
}

TEST_F(TunnelTest, TunnelManagerStatusPrefersTheRunningEmbeddedTunnel) {
  // wg-quick here fails every call, which lets the Down below show that its refusal does not count
  // as a failure.
  Installed tools(Quick::Fails, false, false);
  wireguard::Manager m;
  auto path = m.WriteConfig("my key", wgtest::confText({.tableOff = true}));
  ASSERT_TRUE(path);
  // Started outside the manager: its iface still holds the key's name.
  ASSERT_TRUE(wireguard::ManagerTestAccess::userspace(m).startUserspace(*path, false));
  auto st = m.Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Backend, "userspace");
  EXPECT_EQ(st.Interface, "utun0");
  // The endpoint comes from the test config's text; no handshake has happened, so LatestHand is
  // empty.
  EXPECT_EQ(st.Endpoint, "198.51.100.9:51820");
  EXPECT_EQ(st.LatestHand, "");
  EXPECT_EQ(st.Message, "Embedded kestrel tunnel");

  // Down takes it away, whatever brought it up; wg-quick's refusal of a tunnel it never
  // had is no failure.
  auto down = m.Down();
  EXPECT_TRUE(down) << down.error().message();
  // Down also runs wg-quick down on the config path even though the tunnel was embedded.
  EXPECT_TRUE(base::hasPrefix(tools.quickLog(), "down " + *path)) << tools.quickLog();
  EXPECT_FALSE(wireguard::ManagerTestAccess::userspace(m).userspaceActive());
  st = m.Status();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.Backend, "");
  // With nothing running, Interface falls back to the key's name.
  EXPECT_EQ(st.Interface, "my key");
  EXPECT_EQ(st.Message, "");
}

// Without rights, the emergency restore of a running embedded tunnel asks for the
// password once for everything: the tunnel's routes and DNS included.
TEST_F(TunnelTest, EmergencyRestoreOfAnEmbeddedTunnelAsksOnce) {
  Installed tools(Quick::None, false, false);
  wireguard::Manager m;
  // Both route families and every service's DNS and search domains are taken before up, to compare
  // after the restore.
  auto routesBefore = mac_.routeLines();
  auto routes6Before = mac_.routeLines("inet6");
  auto servicesBefore = mac_.state().services;
  ASSERT_TRUE(m.WriteConfig("k", wgtest::confText()));
  auto up = m.UpWithOptions({.Mode = wireguard::TunnelMode::Embedded, .FreeTurnRunning = false});
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_NE(mac_.routeLines(), routesBefore);

  mac_.clearLog();
  // From here on the program has neither root nor sudo, and the password prompt is approved, so
  // every privileged step must go through the prompt.
  mac_.edit([](macnet::State& s) {
    s.root = false;
    s.sudoAllowed = false;
    s.promptApproved = true;
  });
  auto restored = m.EmergencyDisconnect();
  EXPECT_TRUE(restored) << restored.error().message();
  auto lines = mac_.commandLines();
  // Exactly one osascript run means the routes, DNS and engine teardown were all batched behind a
  // single password prompt.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return base::hasPrefix(l, "user: osascript"); }), 1)
      << base::join(lines, "\n");
  // The simulated utun outlives the engine's device; on a Mac its own address route goes
  // with it.
  auto routes = mac_.routeLines();
  // The tunnel address's own host route stays only because the simulated utun outlives the engine;
  // it is removed from the comparison for that reason.
  std::erase_if(routes, [](const std::string& l) { return base::hasPrefix(l, "10.8.0.2/32 10.8.0.2 utun0"); });
  EXPECT_EQ(routes, routesBefore);
  EXPECT_EQ(mac_.routeLines("inet6"), routes6Before) << "the IPv6 reject routes are gone";
  // What the batch removed must not linger in the journal, or the next start would try to undo it
  // again.
  EXPECT_TRUE(wireguard::ManagerTestAccess::darwinNet(m).journal().snapshot().routes.empty()) << "the journal keeps nothing the batch removed";
  auto services = mac_.state().services;
  ASSERT_EQ(services.size(), servicesBefore.size());
  // Services are compared by position, so the restore must also keep their order.
  for (std::size_t i = 0; i < services.size(); ++i) {
    EXPECT_EQ(services[i].dns, servicesBefore[i].dns) << services[i].name;
    EXPECT_EQ(services[i].search, servicesBefore[i].search) << services[i].name;
  }
  EXPECT_FALSE(hasUtun()) << links();
}

TEST(TunnelManagerStatus, WgShowOutputIsParsed) {
  // wg-quick succeeds but no wg is installed, so Status can only say the tunnel is marked active.
  Installed tools(Quick::Succeeds, false, false);
  macnet::SimMac mac;
  wireguard::Manager m;
  ASSERT_TRUE(m.WriteConfig("kelvo", wgtest::confText()));
  ASSERT_TRUE(m.UpWithOptions({.Mode = wireguard::TunnelMode::External}));
  EXPECT_EQ(m.Status().Message, "Tunnel marked active; install `wg` for live transfer stats");

  // `wg show kelvo` fails (the tools named the interface otherwise); `wg show` answers.
  tools.addScript("wg",
                  "if [ $# -gt 1 ]; then echo 'Unable to access interface: No such device' >&2; exit 1; fi\n"
                  "cat <<'EOF'\n"
                  "interface: utun4\n  public key: abc=\n  listening port: 51820\n\n"
                  "peer: xyz=\n  endpoint: 198.51.100.2:51821 \n  allowed ips: 0.0.0.0/0\n"
                  "  latest handshake: 1 minute, 5 seconds ago\n"
                  "  transfer: 1.50 MiB received, 300.00 KiB sent\n"
                  "EOF\n");
  auto st = m.Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Backend, "system");
  // Interface stays the key's name even though wg show reports utun4.
  EXPECT_EQ(st.Interface, "kelvo");
  EXPECT_EQ(st.Endpoint, "198.51.100.2:51821");
  EXPECT_EQ(st.LatestHand, "1 minute, 5 seconds ago");
  // 1.50 MiB is 1.5 × 1048576 = 1572864 bytes, and 300.00 KiB is 300 × 1024 = 307200.
  EXPECT_EQ(st.TransferRx, 1572864);
  EXPECT_EQ(st.TransferTx, 307200);

  tools.addScript("wg", "echo 'Unable to access interface: Operation not permitted' >&2\nexit 1\n");
  // When wg fails outright, its stderr text becomes the status message as is.
  EXPECT_EQ(m.Status().Message, "Unable to access interface: Operation not permitted");

  tools.addScript("wg", "exit 0\n");
  ASSERT_TRUE(m.Down());
  // After Down, an empty answer from wg reads as no interfaces at all.
  EXPECT_EQ(m.Status().Message, "No WireGuard interfaces");
}

TEST(TunnelManagerStatus, SizesInWgShowUnits) {
  struct Case {
    const char* unit;
    const char* number;
    std::int64_t bytes;
  };
  // Lowercase "kb" still counts 1024 per unit (1.5 gives 1536); TiB is not multiplied, so 2.00
  // gives 2; a malformed number gives 0; and 0.999 KiB is 1022.976, which truncates to 1022.
  for (const Case& c : {Case{"B", "512", 512}, Case{"bytes", "7", 7}, Case{"KiB", "300.00", 307200},
                        Case{"kb", "1.5", 1536}, Case{"MiB", "1.50", 1572864}, Case{"GiB", "2.00", 2147483648},
                        Case{"TiB", "2.00", 2}, Case{"MiB", "1.x", 0}, Case{"KiB", "0.999", 1022}}) {
    EXPECT_EQ(wireguard::parseSize(c.unit, c.number), c.bytes) << c.number << " " << c.unit;
  }
  wireguard::Status st;
  // The same rules hold inside a wg show transfer line: 2.00 TiB received reads as 2, 3 B sent as
  // 3.
  wireguard::applyWgShow("  transfer: 2.00 TiB received, 3 B sent\n", st);
  EXPECT_EQ(st.TransferRx, 2);
  EXPECT_EQ(st.TransferTx, 3);
}

// The desktop shell runs with the user's locale; where the decimal mark is a comma, wg's
// "1.50 MiB" must still read as one and a half mebibytes.
TEST(TunnelManagerStatus, SizesReadTheSameInACommaDecimalLocale) {
  base::TempDir dir;
  // A German locale is built into a temporary directory; where localedef cannot make it, the test
  // is skipped rather than failed.
  auto made = base::systemRunner().run(
      {.program = "localedef", .args = {"-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")}});
  if (!base::exists(dir.file("de_DE.UTF-8/LC_NUMERIC"))) GTEST_SKIP() << "localedef: " << made.output;
  base::ScopedEnv env;
  // LOCPATH makes newlocale look for the locale in the temporary directory.
  env.set("LOCPATH", dir.path());
  locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  ASSERT_NE(german, static_cast<locale_t>(0));
  // uselocale changes only this thread's locale and returns the previous one, which is put back
  // below.
  locale_t before = ::uselocale(german);
  // Confirms the locale is really in effect: strtod reads a comma as the decimal mark.
  ASSERT_EQ(std::strtod("1,5", nullptr), 1.5) << "the locale's decimal mark is a comma";
  std::int64_t mib = wireguard::parseSize("MiB", "1.50");
  std::int64_t kib = wireguard::parseSize("KiB", "300.00");
  // The three sizes are read while the German locale is active; they are checked only after the
  // previous locale is back and the German one is freed.
  std::int64_t comma = wireguard::parseSize("MiB", "1,50");
  ::uselocale(before);
  ::freelocale(german);
  EXPECT_EQ(mib, 1572864);
  EXPECT_EQ(kib, 307200);
  // A comma form reads as 0, the same as any other malformed number.
  EXPECT_EQ(comma, 0) << "wg never prints a comma";
}

TEST(TunnelManagerDown, ARestoreWarningBecomesWgNeedsAdmin) {
  Installed tools(Quick::None, false, false);
  macnet::SimMac mac;
  // Nothing can give this Mac a default route back.
  mac.edit([](macnet::State& s) {
    // Without a default route and with every interface's router and DHCP address cleared, the
    // restore has nothing to rebuild a default route from.
    std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0"; });
    for (auto& f : s.ifaces) {
      f.router.clear();
      f.dhcpAddr.clear();
    }
  });
  wireguard::Manager m;
  ASSERT_TRUE(m.WriteConfig("k", wgtest::confText()));
  // Down runs without any up; the restore alone produces the failure.
  auto r = m.Down();
  ASSERT_FALSE(r);
  const auto* te = r.error().is<wireguard::ToolError>();
  ASSERT_NE(te, nullptr) << r.error().message();
  EXPECT_EQ(te->Code, "wg_needs_admin");
  EXPECT_TRUE(te->NeedsAdmin);
  EXPECT_FALSE(wireguard::ManagerTestAccess::darwinNet(m).LastDarwinNetworkWarning().empty());
  // The user sees the network warning itself, word for word, as the error's message.
  EXPECT_EQ(te->UserMessage, wireguard::ManagerTestAccess::darwinNet(m).LastDarwinNetworkWarning());
  EXPECT_FALSE(m.Status().Connected);
}

TEST(TunnelManagerDown, RestoreFirstThenTheOfficialToolsError) {
  Installed tools(Quick::Succeeds, false, false);
  macnet::SimMac mac;
  wgtest::LogCapture log;
  wireguard::Manager m;
  auto path = m.WriteConfig("k", wgtest::confText());
  ASSERT_TRUE(path);
  ASSERT_TRUE(m.UpWithOptions({.Mode = wireguard::TunnelMode::External}));
  // From here every wg-quick call fails, up and down alike.
  tools.addScript("wg-quick", "echo 'wg-quick: `k` is not a WireGuard interface' >&2\nexit 1\n");
  auto down = m.Down();
  ASSERT_FALSE(down);
  // The error joins the command, its exit status and its stderr with a dash.
  EXPECT_EQ(down.error().message(), "wg-quick down: exit status 1 — wg-quick: `k` is not a WireGuard interface");
  EXPECT_FALSE(m.Status().Connected);
  EXPECT_EQ(m.Status().Backend, "");
  // A failed Down still marks the tunnel disconnected and keeps the config path for the next up.
  EXPECT_EQ(m.LastConfPath(), *path);  // the config stays for the next up
  EXPECT_TRUE(log.has("wireguard: Down begin iface=\"k\" usIface=\"\" conf=\"" + *path + "\" userspace=false"));

  // Not brought up by the official tools: their refusal is logged, not reported.
  EXPECT_FALSE(m.UpWithOptions({.Mode = wireguard::TunnelMode::External}));
  auto emergency = m.EmergencyDisconnect();
  EXPECT_TRUE(emergency) << emergency.error().message();
  EXPECT_TRUE(log.anyContains("wireguard: EmergencyDisconnect done usErr=<nil> sysErr=wg-quick down:"));
  EXPECT_TRUE(log.anyContains("wireguard: RestoreDarwinNetwork begin"));
}

// When the network cannot be given back and wg-quick down fails too, the network is what
// the user must hear about: the restore's error wins, the tools' refusal is logged.
TEST(TunnelManagerDown, ABrokenNetworkOutranksAFailedWgQuickDown) {
  Installed tools(Quick::Succeeds, false, false);
  macnet::SimMac mac;
  wgtest::LogCapture log;
  wireguard::Manager m;
  ASSERT_TRUE(m.WriteConfig("k", wgtest::confText()));
  tools.addScript("wg-quick", "[ \"$1\" = down ] || exit 0\necho 'wg-quick: `k` is not a WireGuard interface' >&2\nexit 1\n");
  ASSERT_TRUE(m.UpWithOptions({.Mode = wireguard::TunnelMode::External}));
  auto breakNetwork = [&] {
    mac.edit([](macnet::State& s) {
      std::erase_if(s.routes, [](const macnet::Route& r) { return r.dest == "0.0.0.0/0"; });
      for (auto& f : s.ifaces) {
        f.router.clear();
        f.dhcpAddr.clear();
      }
    });
  };
  breakNetwork();
  auto down = m.Down();
  ASSERT_FALSE(down);
  // The restore's wg_needs_admin error is what is reported; the wg-quick down failure appears only
  // in the log.
  const auto* te = down.error().find<wireguard::ToolError>();
  ASSERT_NE(te, nullptr) << down.error().message();
  EXPECT_EQ(te->Code, "wg_needs_admin") << down.error().message();
  EXPECT_FALSE(base::contains(down.error().message(), "wg-quick down")) << down.error().message();
  EXPECT_TRUE(log.anyContains("sysErr=wg-quick down: exit status 1")) << base::join(log.lines(), "\n");

  // Up works again because only down fails; the network is broken afresh since the Down above did
  // not give it back.
  ASSERT_TRUE(m.UpWithOptions({.Mode = wireguard::TunnelMode::External}));
  breakNetwork();
  auto emergency = m.EmergencyDisconnect();
  ASSERT_FALSE(emergency);
  // The emergency path ranks the errors the same way as Down: network first, the tools' refusal
  // only logged.
  EXPECT_FALSE(base::contains(emergency.error().message(), "wg-quick down")) << emergency.error().message();
  EXPECT_TRUE(log.anyContains("wireguard: EmergencyDisconnect done usErr=<nil> sysErr=wg-quick down:"));
}

TEST(TunnelManagerApp, OpenWireGuardAppOnlyWhenTheBundleExists) {
  {
    Installed tools(Quick::None, false, false);
    // With neither tools nor the app bundle, nothing counts as installed and opening the app fails
    // with that reason.
    EXPECT_FALSE(wireguard::wireGuardInstalled());
    EXPECT_EQ(wireguard::openWireGuardApp().error().message(), "WireGuard is not installed");
  }
  {
    Installed tools(Quick::None, true, false);
    EXPECT_TRUE(wireguard::wireGuardInstalled());
    // wg alone counts as installed, but opening still needs the bundle under /Applications.
    EXPECT_EQ(wireguard::openWireGuardApp().error().message(),
              "WireGuard tools are installed, but WireGuard.app was not found in /Applications");
  }
  // This last Installed stays for the rest of the test, so the bundle exists for every open below.
  Installed tools(Quick::None, false, true);
  EXPECT_TRUE(wireguard::wireGuardInstalled());
  base::FakeRunner fake;
  base::ScopedRunner scope(fake);
  base::ScopedEnv env;
  // SUDO_UID names the person who started the program; it matters only when running as root.
  env.set("SUDO_UID", "65534");
  EXPECT_TRUE(wireguard::openWireGuardApp());
  // As root the app starts in the login session of the person who started the program, as them.
  V want{"open", "-a", "WireGuard"};
  if (::geteuid() == 0) {
    // As root, the app is opened in that uid's login session and as that uid, through launchctl
    // and sudo by full paths.
    want = {"/bin/launchctl", "asuser", "65534", "/usr/bin/sudo", "-u", "#65534", "--", "/usr/bin/open", "-a", "WireGuard"};
  }
  EXPECT_EQ(fake.vectors(), std::vector<V>{want});
  // A failing open reports its exit status and output, the output kept with its trailing newline.
  fake.handler = [](const base::Command&) { return base::FakeRunner::failure(1, "LSOpenURLsWithRole() failed\n"); };
  EXPECT_EQ(wireguard::openWireGuardApp().error().message(),
            "open WireGuard.app: exit status 1 — LSOpenURLsWithRole() failed\n");
  if (::geteuid() == 0) {
    // Without SUDO_UID, a root process knows no one to open the app for, so it refuses and runs
    // nothing.
    env.unset("SUDO_UID");
    fake.clear();
    EXPECT_FALSE(wireguard::openWireGuardApp());
    EXPECT_TRUE(fake.calls().empty()) << "nothing starts as root for nobody known";
  }
}

}  // namespace
