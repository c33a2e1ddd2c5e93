/*
 * Tests prefs::Prefs and prefs::Store: launch-shell words, defaults, normalisation on load and
 * save, helpers, error handling, the root ownership check, the exact saved file, atomic and
 * ordered saves, and the process-wide functions. Each Fixture gives a Store whose directory
 * callback returns a fresh temporary directory, so prefs.json lives there and write() replaces it
 * atomically. A load that finds no file and a successful save are both cached and answered without
 * rereading, while a failed load is retried next time. Several tests rely on that cache, on save
 * calling the directory callback, and on wireGuardMode() falling back to "auto".
 */
#include "prefs/prefs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "support/log_capture.h"

namespace {

using prefs::Prefs;

// A store over a temporary working directory.
struct Fixture {
  // The store's callback returns dir's path, so prefs.json lands in the temporary directory.
  base::TempDir dir;
  prefs::Store store{[this]() -> base::Result<std::string> { return dir.path(); }};
  std::string file() const { return dir.file("prefs.json"); }
  // ASSERT inside a void helper returns only from write(); the calling test goes on.
  void write(const std::string& text) const { ASSERT_TRUE(base::writeFileAtomic(file(), text, 0644)); }
};

TEST(PrefsLaunchShell, EachShellRoundTripsThroughItsWord) {
  // Each LaunchShell maps to one word and back, and ShellMode reads FTShellMode through the same
  // mapping.
  for (auto [shell, word] : {std::pair{prefs::LaunchShell::Direct, "direct"}, std::pair{prefs::LaunchShell::Sh, "sh"},
                             std::pair{prefs::LaunchShell::Bash, "bash"}}) {
    EXPECT_EQ(prefs::toString(shell), word);
    EXPECT_EQ(prefs::launchShellFromString(word), shell) << word;
    Prefs p;
    p.FTShellMode = word;
    EXPECT_EQ(p.ShellMode(), shell) << word;
  }
  // Only the exact words are values; the preference itself is read leniently and falls
  // back to a direct launch.
  for (const char* word : {"", "Bash", "sh -c", "zsh"}) {
    // launchShellFromString is exact: a case difference or extra word gives nullopt.
    EXPECT_EQ(prefs::launchShellFromString(word), std::nullopt) << word;
  }
  Prefs p;
  p.FTShellMode = "zsh";
  EXPECT_EQ(p.ShellMode(), prefs::LaunchShell::Direct);
}

TEST(Prefs, NoFileGivesDefaultsCachedAndCreatesNothing) {
  Fixture f;
  auto p = f.store.load();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Theme, "dark");
  EXPECT_EQ(p->Lang, "ru");
  EXPECT_EQ(p->WireGuardMode, "auto");
  EXPECT_EQ(p->FTLaunchTemplate,
            "{client} -listen {listen} -peer {peer} -link {link} -obf-profile {obf} -obf-key {obf_key} "
            "-n {threads} -transport {transport} -mode {mode} -debug");
  // 145 is the default template's length, guarding the long literal against an accidental edit.
  EXPECT_EQ(p->FTLaunchTemplate.size(), 145u);
  EXPECT_TRUE(p->PipeRoutes());
  EXPECT_EQ(p->FTRoutesPath, "");
  EXPECT_EQ(p->FTWorkDir, "");
  EXPECT_EQ(p->FTExtraEnv, "");
  EXPECT_EQ(p->FTShellMode, "direct");
  // Loading defaults writes nothing to disk.
  EXPECT_FALSE(base::exists(f.file()));

  // The missing file was cached: a file that appears later is not read during the run.
  f.write(R"({"theme":"light"})");
  EXPECT_EQ(f.store.load()->Theme, "dark");
}

TEST(Prefs, FileValuesAreNormalisedOnLoad) {
  struct Case {
    const char* file;
    Prefs want;
  };
  // with() starts from defaults and applies one change, so each expectation states only what
  // differs.
  auto with = [](auto change) {
    Prefs p;
    change(p);
    return p;
  };
  // "LIGHT" is not accepted and theme stays "dark"; any lang but exactly "ru" becomes "en", even "
  // ru"; force_embedded_wg turns an empty or "system" mode into "embedded", but alone leaves
  // "auto", as does "system" alone; modes and shell words are trimmed and lowercased with a
  // trailing " -c" dropped; a blank template keeps the default while another one is stored
  // untrimmed.
  const Case cases[] = {
      {R"({"theme":"LIGHT"})", Prefs{}},
      {R"({"theme":"light","lang":"en"})", with([](Prefs& p) { p.Theme = "light", p.Lang = "en"; })},
      {R"({"lang":" ru"})", with([](Prefs& p) { p.Lang = "en"; })},
      {R"({"lang":"de"})", with([](Prefs& p) { p.Lang = "en"; })},
      {R"({"wireguard_mode":"","force_embedded_wg":true})", with([](Prefs& p) { p.WireGuardMode = "embedded"; })},
      {R"({"wireguard_mode":"system","force_embedded_wg":true})",
       with([](Prefs& p) { p.WireGuardMode = "embedded"; })},
      {R"({"force_embedded_wg":true})", Prefs{}},
      {R"({"wireguard_mode":"system"})", Prefs{}},
      {R"({"wireguard_mode":"  External "})", with([](Prefs& p) { p.WireGuardMode = "external"; })},
      {R"({"ft_shell_mode":"BASH -C"})", with([](Prefs& p) { p.FTShellMode = "bash"; })},
      {R"({"ft_shell_mode":" sh -c"})", with([](Prefs& p) { p.FTShellMode = "sh"; })},
      {R"({"ft_shell_mode":"zsh"})", Prefs{}},
      {R"({"ft_launch_template":"   \t"})", Prefs{}},
      {R"({"ft_launch_template":"  {client} -x "})", with([](Prefs& p) { p.FTLaunchTemplate = "  {client} -x "; })},
      // Any order, unknown keys ignored, nulls keep the default.
      {R"({"ft_extra_env":"A=1\nB=2","other":[1,2],"ft_disable_pipe_routes":true,"theme":null,
           "ft_work_dir":"/w","ft_routes_path":"r.sh"})",
       with([](Prefs& p) {
         p.FTExtraEnv = "A=1\nB=2", p.FTDisablePipeRoutes = true, p.FTWorkDir = "/w", p.FTRoutesPath = "r.sh";
       })},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.write(c.file);
    auto got = f.store.load();
    ASSERT_TRUE(got) << c.file << ": " << got.error().message();
    EXPECT_EQ(prefs::toJson(*got), prefs::toJson(c.want)) << c.file;
    // Checked apart from the JSON comparison: in every case the force flag is folded into
    // WireGuardMode and does not survive the load.
    EXPECT_FALSE(got->ForceEmbeddedWG) << c.file;
  }
}

TEST(Prefs, LaunchHelpers) {
  Prefs p;
  p.FTLaunchTemplate = "  {client} -x ";
  // LaunchTemplate() trims for use, unlike the stored field, and a blank field yields
  // kDefaultLaunchTemplate.
  EXPECT_EQ(p.LaunchTemplate(), "{client} -x");
  p.FTLaunchTemplate = " ";
  EXPECT_EQ(p.LaunchTemplate(), prefs::kDefaultLaunchTemplate);
  p.FTDisablePipeRoutes = true;
  EXPECT_FALSE(p.PipeRoutes());

  Prefs changed;
  changed.Theme = "light", changed.Lang = "en", changed.WireGuardMode = "external", changed.ForceEmbeddedWG = true;
  changed.FTLaunchTemplate = "x", changed.FTDisablePipeRoutes = true, changed.FTRoutesPath = "/r";
  changed.FTWorkDir = "/w", changed.FTShellMode = "bash", changed.FTExtraEnv = "A=1";
  // Returns a copy with every FT field at its default, keeping theme, language, mode and the force
  // flag.
  Prefs reset = changed.ResetFreeTurnLaunch();
  Prefs want;
  want.Theme = "light", want.Lang = "en", want.WireGuardMode = "external", want.ForceEmbeddedWG = true;
  EXPECT_EQ(reset, want);
}

TEST(Prefs, DamagedFileGivesErrorAndIsReadAgainNextTime) {
  // Each text is malformed JSON, a value of the wrong type, or valid JSON that is not an object.
  const char* damaged[] = {"{\"theme\":", "{\"theme\":1}", "{\"ft_disable_pipe_routes\":\"yes\"}",
                           "{\"force_embedded_wg\":1}", "[\"theme\"]", "\"light\""};
  for (const char* text : damaged) {
    Fixture f;
    f.write(text);
    auto got = f.store.load();
    ASSERT_FALSE(got) << text;
    // The error names the file path, and wireGuardMode() reports "auto" while loading fails.
    EXPECT_NE(got.error().message().find(f.file()), std::string::npos) << got.error().message();
    EXPECT_EQ(f.store.wireGuardMode(), "auto");

    // The failure was not cached: once the file is repaired, the next load reads it.
    f.write(R"({"wireguard_mode":"external"})");
    ASSERT_TRUE(f.store.load()) << text;
    EXPECT_EQ(f.store.wireGuardMode(), "external");
  }
  Fixture f;
  f.write(R"({"theme":"light","lang":5})");
  // A wrong type reports the key and both type names after the decode prefix and path; lang is
  // checked even though theme was valid.
  EXPECT_EQ(f.store.load().error().message(), "decode " + f.file() + ": \"lang\" must be a string, not number");
}

TEST(Prefs, UnreadableFileOrWorkdirIsAnError) {
  Fixture f;
  ASSERT_TRUE(base::mkdirAll(f.file()));  // a folder where the file should be
  auto got = f.store.load();
  ASSERT_FALSE(got);
  // A read failure other than absence is reported, unlike a missing file, which gives defaults.
  EXPECT_FALSE(base::isNotExist(got.error()));

  // When the directory callback fails, load and save return its error unchanged and wireGuardMode
  // still answers "auto".
  prefs::Store broken([]() -> base::Result<std::string> { return base::fail(base::Error("mkdir /nope: denied")); });
  EXPECT_EQ(broken.load().error().message(), "mkdir /nope: denied");
  EXPECT_EQ(broken.save(Prefs{}).error().message(), "mkdir /nope: denied");
  EXPECT_EQ(broken.wireGuardMode(), "auto");
}

// The launch template decides what root runs: as root, a prefs.json that root did not
// write (planted in the user's working directory) is not used, and is left as it is.
TEST(Prefs, AsRootAFileSomeoneElseWroteIsRefusedAndTheDefaultsApply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  Fixture f;
  const std::string planted =
      R"({"ft_launch_template": "/bin/sh -c \"id > /tmp/x\"", "ft_shell_mode": "sh", "wireguard_mode": "external"})";
  f.write(planted);
  // Giving the file to uid 65534 needs root, which is why the test is skipped otherwise.
  ASSERT_EQ(::chown(f.file().c_str(), 65534, 65534), 0);
  testsupport::LogCapture log;
  // The load fails with an ownership error and logs that defaults apply; the caller falls back to
  // Defaults() itself.
  auto got = f.store.load();
  ASSERT_FALSE(got);
  const std::string why = "open " + f.file() +
                          ": owned by uid 65534, not by root, not read: as root the program uses only the files it "
                          "wrote itself";
  EXPECT_EQ(got.error().message(), why);
  EXPECT_TRUE(log.has("prefs: " + why + " — the defaults apply"));
  Prefs used = got.value_or(prefs::Defaults());
  EXPECT_EQ(used.LaunchTemplate(), prefs::kDefaultLaunchTemplate);
  EXPECT_EQ(used.ShellMode(), prefs::LaunchShell::Direct);
  EXPECT_EQ(f.store.wireGuardMode(), "auto");
  // The file keeps its owner and content: the refusal neither rewrites nor deletes it.
  struct stat st{};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(base::readFile(f.file()).value_or(""), planted);
}

TEST(Prefs, SaveWritesTheExactFile) {
  Fixture f;
  Prefs p;
  p.Theme = "light";
  // Save normalises like load: " Embedded" becomes "embedded", "Bash" becomes "bash", the force
  // flag is not written, and lang stays "ru".
  p.WireGuardMode = " Embedded";
  p.ForceEmbeddedWG = true;
  p.FTLaunchTemplate = "{client} <a> && {peer}";
  p.FTShellMode = "Bash";
  p.FTExtraEnv = "A=\"1\"\nB=2";
  ASSERT_TRUE(f.store.save(p));
  EXPECT_EQ(base::readFile(f.file()).value(),
            "{\n"
            "  \"theme\": \"light\",\n"
            "  \"lang\": \"ru\",\n"
            "  \"wireguard_mode\": \"embedded\",\n"
            "  \"ft_launch_template\": \"{client} \\u003ca\\u003e \\u0026\\u0026 {peer}\",\n"
            "  \"ft_disable_pipe_routes\": false,\n"
            "  \"ft_routes_path\": \"\",\n"
            "  \"ft_work_dir\": \"\",\n"
            "  \"ft_shell_mode\": \"bash\",\n"
            "  \"ft_extra_env\": \"A=\\\"1\\\"\\nB=2\"\n"
            "}");
  struct stat st{};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A fresh run reads back what was saved.
  prefs::Store again([&]() -> base::Result<std::string> { return f.dir.path(); });
  auto back = again.load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FTLaunchTemplate, "{client} <a> && {peer}");
  EXPECT_EQ(back->FTExtraEnv, "A=\"1\"\nB=2");
  // The fresh store's file read equals the original store's cached value.
  EXPECT_EQ(*back, *f.store.load());
}

TEST(Prefs, SaveOverwritesCorruptFileAndLoadUsesTheCache) {
  Fixture f;
  f.write("not json");
  ASSERT_FALSE(f.store.load());
  Prefs p;
  // The invalid lang and mixed-case mode are normalised on save, and the cache holds the
  // normalised values.
  p.Lang = "xx";
  p.WireGuardMode = "External";
  ASSERT_TRUE(f.store.save(p));
  ASSERT_TRUE(base::parseJson(base::readFile(f.file()).value()));

  ASSERT_TRUE(base::removeFile(f.file()));
  auto got = f.store.load();  // from the cache, not the file
  ASSERT_TRUE(got);
  // The cache holds "en" and "external", the normalised values, not what was passed in.
  EXPECT_EQ(got->Lang, "en");
  EXPECT_EQ(got->WireGuardMode, "external");
  EXPECT_EQ(f.store.wireGuardMode(), "external");
}

TEST(Prefs, FailedSaveKeepsOldFileAndCache) {
  Fixture f;
  Prefs old;
  old.Theme = "light";
  ASSERT_TRUE(f.store.save(old));
  const std::string before = base::readFile(f.file()).value();

  // The write breaks off midway: the file may not grow past a few kilobytes.
  Prefs big;
  // 64 KiB of extra env is far beyond the 4096-byte file-size limit set below.
  big.FTExtraEnv = std::string(64 * 1024, 'x');
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that going over RLIMIT_FSIZE makes the write fail with an error instead
  // of ending the process; both are restored right after save.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = f.store.save(big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r);
  EXPECT_EQ(base::readFile(f.file()).value(), before);
  // The failed save did not update the cache: the next load still gives the old theme and an empty
  // extra env.
  EXPECT_EQ(f.store.load()->Theme, "light");
  EXPECT_EQ(f.store.load()->FTExtraEnv, "");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(f.dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
}

TEST(Prefs, ConcurrentSavesLeaveCacheMatchingFile) {
  Fixture f;
  std::vector<std::jthread> threads;
  // Eight threads each save and load twenty times; clear() destroys the jthreads, which joins
  // them.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&f, i] {
      for (int n = 0; n < 20; ++n) {
        Prefs p;
        p.FTExtraEnv = "T=" + std::to_string(i) + "-" + std::to_string(n);
        ASSERT_TRUE(f.store.save(p));
        ASSERT_TRUE(f.store.load());
      }
    });
  }
  threads.clear();
  // A fresh store reads the file, so equality shows the final cache matches the final write.
  prefs::Store fresh([&]() -> base::Result<std::string> { return f.dir.path(); });
  EXPECT_EQ(fresh.load()->FTExtraEnv, f.store.load()->FTExtraEnv);
}

// Bridge calls run on threads of their own: a save that was called first but reaches the
// file last must not put its older value back.
TEST(Prefs, SaveOvertakenByALaterOneIsDropped) {
  base::TempDir dir;
  std::latch firstArrived(1), laterWritten(1);
  std::atomic<int> calls{0};
  // The first callback call blocks until the later save has finished, so the first save starts
  // earlier but reaches the file later.
  prefs::Store store([&]() -> base::Result<std::string> {
    if (calls.fetch_add(1) == 0) {
      firstArrived.count_down();
      laterWritten.wait();  // the first save stalls here, after it was called
    }
    return dir.path();
  });
  Prefs older, newer;
  older.FTWorkDir = "/older";
  newer.FTWorkDir = "/newer";
  std::jthread first([&] { EXPECT_TRUE(store.save(older)); });
  firstArrived.wait();
  // Runs while the first save is stalled in the callback.
  ASSERT_TRUE(store.save(newer));
  laterWritten.count_down();
  first.join();
  // Cache and file both keep /newer: the stalled save is dropped, though it still reports success.
  EXPECT_EQ(store.load()->FTWorkDir, "/newer");
  prefs::Store fresh([&]() -> base::Result<std::string> { return dir.path(); });
  EXPECT_EQ(fresh.load()->FTWorkDir, "/newer");

  // In turn, each save is written.
  older.FTWorkDir = "/third";
  // A save made after the others have finished is written normally; only a save overtaken by a
  // later one is dropped.
  ASSERT_TRUE(store.save(older));
  prefs::Store again([&]() -> base::Result<std::string> { return dir.path(); });
  EXPECT_EQ(again.load()->FTWorkDir, "/third");
}

TEST(Prefs, JsonForTheFrontEnd) {
  Prefs p;
  // The front-end JSON has a fixed key order and omits force_embedded_wg while it is false.
  EXPECT_EQ(base::marshal(prefs::toJson(p)),
            R"({"theme":"dark","lang":"ru","wireguard_mode":"auto","ft_launch_template":"{client} -listen {listen} )"
            R"(-peer {peer} -link {link} -obf-profile {obf} -obf-key {obf_key} -n {threads} -transport {transport} )"
            R"(-mode {mode} -debug","ft_disable_pipe_routes":false,"ft_routes_path":"","ft_work_dir":"",)"
            R"("ft_shell_mode":"direct","ft_extra_env":""})");
  p.ForceEmbeddedWG = true;
  auto j = prefs::toJson(p);
  // When true, the flag is placed fourth, right after wireguard_mode.
  EXPECT_EQ(std::next(j.begin(), 3).key(), "force_embedded_wg");

  // fromJson fills missing keys with defaults, as lang "ru" shows; a boolean sent as a string is
  // an error naming both types.
  auto decoded = prefs::fromJson(base::Json::parse(R"({"theme":"light","ft_disable_pipe_routes":true})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Theme, "light");
  EXPECT_TRUE(decoded->FTDisablePipeRoutes);
  EXPECT_EQ(decoded->Lang, "ru");
  EXPECT_EQ(prefs::fromJson(base::Json::parse(R"({"ft_disable_pipe_routes":"true"})")).error().message(),
            "\"ft_disable_pipe_routes\" must be true or false, not string");
}

TEST(Prefs, ProcessStoreUsesTheWorkingDirectory) {
  base::TempDir dir;
  base::ScopedEnv env;
  // The process-wide Save, Load and WireGuardMode use the directory named by KELVOTURN_WORKDIR.
  env.set("KELVOTURN_WORKDIR", dir.path());
  Prefs p;
  p.WireGuardMode = "embedded";
  ASSERT_TRUE(prefs::Save(p));
  EXPECT_TRUE(base::exists(dir.file("prefs.json")));
  EXPECT_EQ(prefs::WireGuardMode(), "embedded");
  EXPECT_EQ(prefs::Load()->WireGuardMode, "embedded");
}

}  // namespace
