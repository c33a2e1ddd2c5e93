// Launch command resolution: quoting and splitting keep every value one argument, the
// display line hides the call link and the key, and a launch from the default template
// runs the free-turn stand-in with exactly the arguments resolved.
#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/runner.h"
#include "base/strings.h"
#include "config/kelvoturn.h"
#include "freeturn/launch.h"
#include "freeturn/launch_internal.h"
#include "freeturn/provision.h"
#include "freeturn/standin_util.h"
#include "prefs/prefs.h"

namespace {

using freeturn::splitArgs;

// Each value is shell-quoted, placed between "cmd" and "end", and split again. The result must be
// exactly three words with the value unchanged in the middle. The values cover quotes of both
// kinds, backslashes (including a trailing one), tab and newline, non-ASCII text, braces and shell
// metacharacters.
TEST(LaunchQuoting, EveryValueSurvivesQuoteAndSplit) {
  for (std::string v : {"plain", "a b", "it's", "'", "''", "\"q\"", "back\\slash", "tab\tand\nnewline", "ünï code",
                        "{link}", "$HOME `x` ;|&", "trailing\\"}) {
    auto args = splitArgs("cmd " + freeturn::shellQuote(v) + " end");
    ASSERT_TRUE(args) << v;
    EXPECT_EQ(*args, (std::vector<std::string>{"cmd", v, "end"})) << v;
  }
  EXPECT_EQ(freeturn::shellQuote(""), "''");
  // A single quote cannot appear inside single quotes, so shellQuote closes the quote, adds an
  // escaped quote and reopens. 'it' then \' then 's' joins back to it's.
  EXPECT_EQ(freeturn::shellQuote("it's"), "'it'\\''s'");
  // An empty value stays an argument, so the flags after it keep their places.
  auto empty = splitArgs("-listen " + freeturn::shellQuote("") + " -peer");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (std::vector<std::string>{"-listen", "", "-peer"}));
}

// Words made of adjacent quoted and bare pieces join into one word, so a'b'"c"d gives abcd. A
// backslash is literal inside single quotes but escapes inside double quotes and outside quotes.
// U+00A0 and U+3000 separate words like ASCII blanks, unless they are quoted or escaped. Empty
// quotes give an empty word, and blank input gives no words. Worked case: ''x ""'' y"" splits into
// x, then an empty word from ""'', then y.
TEST(LaunchQuoting, SplitRules) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"  a   b\t", {"a", "b"}},
      {"a'b'\"c\"d", {"abcd"}},
      {"'a\\b'", {"a\\b"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"\"it's\" 'say \"hi\"'", {"it's", "say \"hi\""}},
      {"a\\ b", {"a b"}},
      {"x\u00a0y\u3000z", {"x", "y", "z"}},
      {"'x\u00a0y'", {"x\u00a0y"}},
      {"\\\u00a0", {"\u00a0"}},
      {"'' \"\"", {"", ""}},
      {"a '' b", {"a", "", "b"}},
      {"''x \"\"'' y\"\"", {"x", "", "y"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& tc : cases) {
    auto got = splitArgs(tc.in);
    ASSERT_TRUE(got) << tc.in;
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  // Malformed input returns an error instead of a guess: a lone trailing backslash, or a quote of
  // either kind left open. The message text is checked exactly.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"a \\", "dangling escape"}, {"'abc", "unclosed quote"}, {"a \"b", "unclosed quote"}}) {
    auto got = splitArgs(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), want);
  }
}

// substituteTemplate replaces each known {name} in one left-to-right pass and never scans inserted
// text again. So {transport} becomes the literal {mode}, and obf, whose value is {obf}, does not
// loop. Names must match exactly: {nope}, {} and { link} stay as written. In "{{link}} {link" only
// the inner complete placeholder is replaced, giving {L}, and the unclosed tail stays. {n}{n}
// gives 77 with nothing between. With quote set, each inserted value is shell-quoted.
TEST(LaunchTemplate, OnePassNeverRescansInsertedValues) {
  freeturn::PlaceholderMap vars{{"transport", "{mode}"}, {"mode", "udp"}, {"link", "L"}, {"n", "7"},
                                {"obf_key", "{link}"}, {"obf", "{obf}"}};
  struct Case {
    const char* tmpl;
    bool quote;
    const char* want;
  } cases[] = {
      {"-t {transport} {nope} {n}{n} {link}", false, "-t {mode} {nope} 77 L"},
      {"{transport} {mode}", true, "'{mode}' 'udp'"},
      {"-obf-key {obf_key} -link {link}", true, "-obf-key '{link}' -link 'L'"},
      {"{obf}{obf}", false, "{obf}{obf}"},
      {"{{link}} {link", false, "{L} {link"},
      {"{}{ link}", false, "{}{ link}"},
  };
  for (const auto& c : cases) EXPECT_EQ(freeturn::substituteTemplate(c.tmpl, vars, c.quote), c.want) << c.tmpl;
}

// A relay configuration comes from the operator's server: whatever its values hold, each
// stays exactly one argument, in the argument vector and in the shell line alike.
TEST(LaunchTemplate, ServerValuesNeverBecomeArgumentsOrCommands) {
  // The marker file can only appear if some value was run as a command, so its absence at the end
  // shows no injection happened.
  base::TempDir dir;
  const std::string marker = dir.file("ran");  // only a command that ran could create it
  freeturn::PlaceholderMap vars{
      {"link", "https://vk.example/call/join/x'; touch " + marker + "; '"},
      {"obf_key", "{link}"},
      {"obf", "a {obf_key} b"},
      {"peer", "$(touch " + marker + ")"},
      {"listen", ""},
      {"mode", "`id`\\"},
  };
  const std::string tmpl = "-listen {listen} -peer {peer} -link {link} -obf-profile {obf} -obf-key {obf_key} -mode {mode}";
  // The empty listen value stays an empty argument, and obf-key keeps the literal {link} it was
  // given, because inserted text is not rescanned.
  const std::vector<std::string> want{"-listen",      "",          "-peer",    vars["peer"], "-link", vars["link"],
                                      "-obf-profile", vars["obf"], "-obf-key", "{link}",     "-mode", vars["mode"]};
  // Quoting on, so the line can be split by splitArgs and by a real shell alike.
  std::string line = freeturn::substituteTemplate(tmpl, vars, true);
  auto args = splitArgs(line);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, want);
  // The shell launch modes hand the same line to sh or bash.
  for (const char* shell : {"sh", "bash"}) {
    // printf repeats its format once per argument, so each argument the shell produced comes out
    // bracketed on its own line. Matching the expected text proves that sh and bash split the line
    // into exactly the wanted arguments, with nothing expanded or run.
    auto r = base::systemRunner().run({.program = shell, .args = {"-c", "printf '[%s]\\n' " + line}});
    ASSERT_TRUE(r.ok()) << shell << ": " << r.output;
    std::string expected;
    for (const auto& a : want) expected += "[" + a + "]\n";
    EXPECT_EQ(r.output, expected) << shell;
  }
  EXPECT_FALSE(base::exists(marker));
}

// Comment lines, blank lines and lines without '=' are skipped, and each kept line is trimmed, so
// "   EXTRA=a b  \r" becomes EXTRA=a b. A name already present is dropped from its old place and
// appended with the new value. That is why HOME=/tmp ends up last, after EXTRA.
TEST(LaunchEnv, MergeEnv) {
  auto env = freeturn::mergeEnv({"PATH=/bin", "HOME=/root", "KEEP=1"},
                                "# comment\nNOEQUALS\n\n   EXTRA=a b  \r\nHOME=/tmp\n");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "KEEP=1", "EXTRA=a b", "HOME=/tmp"}));
  // A comment line is ignored even when it contains '='.
  EXPECT_EQ(freeturn::mergeEnv({"A=1"}, "# only=comment\nnothing\n"), std::vector<std::string>{"A=1"});
}

TEST(LaunchPaths, FilepathDir) {
  EXPECT_EQ(freeturn::filepathDir("/a/b/client"), "/a/b");
  EXPECT_EQ(freeturn::filepathDir("C:\\x\\client.exe"), "C:\\x");
  EXPECT_EQ(freeturn::filepathDir("client"), ".");
  EXPECT_EQ(freeturn::filepathDir("/client"), "");
}

// Each test runs with the work directory pointed at a fresh temporary folder, with no client-asset
// override and with default preferences saved. cfg holds a complete sample relay configuration
// that tests change field by field.
class Launch : public ::testing::Test {
 protected:
  Launch() {
    env.set("KELVOTURN_WORKDIR", dir.path()).unset("FREETURN_CLIENT_ASSET");
    // ResolveLaunch reads the saved preferences, so tests that change them save through setPrefs
    // before resolving.
    setPrefs(prefs::Defaults());
    cfg.Host = "203.0.113.5:56000";
    cfg.VKCallLinks = {"https://vk.example/call/join/abc"};
    cfg.LocalListenAddress = "127.0.0.1:9000";
    cfg.Threads = 12;
    cfg.Transport = "tcp";
    cfg.Mode = "udp";
    cfg.Obf = "rtpopus";
    cfg.ObfKey = std::string(64, 'f');
  }
  // ASSERT in a void helper returns from the helper only; the failure is still recorded on the
  // test.
  void setPrefs(const prefs::Prefs& p) { ASSERT_TRUE(prefs::Save(p)); }

  base::TempDir dir;
  base::ScopedEnv env;
  config::KelvoTurnConfig cfg;
};

TEST_F(Launch, DefaultTemplate) {
  auto l = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(l) << l.error().message();
  std::string client = dir.file("client-darwin-amd64");
  EXPECT_EQ(l->launchTemplate, prefs::kDefaultLaunchTemplate);
  EXPECT_EQ(l->args, (std::vector<std::string>{client, "-listen", "127.0.0.1:9000", "-peer", "203.0.113.5:56000",
                                               "-link", "https://vk.example/call/join/abc", "-obf-profile", "rtpopus",
                                               "-obf-key", std::string(64, 'f'), "-n", "12", "-transport", "tcp",
                                               "-mode", "udp", "-debug"}));
  EXPECT_EQ(l->display, "'" + client +
                            "' -listen '127.0.0.1:9000' -peer '203.0.113.5:56000' -link '***' -obf-profile 'rtpopus' "
                            "-obf-key '***' -n '12' -transport 'tcp' -mode 'udp' -debug");
  // Both secrets must be absent anywhere in the display line, not just at their own flags.
  EXPECT_FALSE(base::contains(l->display, "vk.example"));
  EXPECT_FALSE(base::contains(l->display, "ffff"));
  EXPECT_EQ(l->clientPath, client);
  EXPECT_EQ(l->routesPath, dir.file("scripts/routes-macos.sh"));
  EXPECT_EQ(l->workDir, dir.path());
  EXPECT_EQ(l->listen, "127.0.0.1:9000");
  EXPECT_EQ(l->peer, "203.0.113.5:56000");
  EXPECT_TRUE(l->pipeRoutes);
  EXPECT_EQ(l->shellMode, prefs::LaunchShell::Direct);
}

// Values are passed verbatim into the arguments, surrounding blanks included. Only the separate
// listen and peer fields are trimmed. A thread count of 0 is replaced by 10. Index map: 1/2
// listen, 3/4 peer, 9/10 obf-key, 11/12 thread count.
TEST_F(Launch, AwkwardValuesStayOneArgumentEach) {
  cfg.Host = " relay host:1 ";
  cfg.LocalListenAddress = "  ";
  cfg.Threads = 0;
  cfg.ObfKey = "k'ey \"x\"";
  auto l = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(l) << l.error().message();
  const auto& a = l->args;
  EXPECT_EQ(a[1], "-listen");
  EXPECT_EQ(a[2], "  ");  // blanks are a value; only an empty one vanishes
  EXPECT_EQ(a[4], " relay host:1 ");
  EXPECT_EQ(a[10], "k'ey \"x\"");
  EXPECT_EQ(a[12], "10");
  EXPECT_EQ(l->listen, "127.0.0.1:9000");
  EXPECT_EQ(l->peer, "relay host:1");

  // An empty value is an empty argument: "-peer" stays a flag, not the listen address.
  cfg.LocalListenAddress = "";
  l = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->args[1], "-listen");
  EXPECT_EQ(l->args[2], "");
  EXPECT_EQ(l->args[3], "-peer");
  EXPECT_EQ(l->listen, "127.0.0.1:9000");
}

// The template and work directory are trimmed, and "BASH -C" is read as the Bash shell mode.
// {custom} is no known placeholder and stays literal. The relative routes name, not yet present in
// scripts/, resolves against the work directory. Of the two KELVO_EXTRA lines the later one wins,
// and it is kept once, at the end.
TEST_F(Launch, PreferencesShapeTheLaunch) {
  prefs::Prefs p = prefs::Defaults();
  p.FTLaunchTemplate = "  {client} --routes {routes} --wd {workdir} {custom} -n {n}  ";
  p.FTWorkDir = " /tmp ";
  p.FTShellMode = "BASH -C";
  p.FTDisablePipeRoutes = true;
  p.FTRoutesPath = "mine.sh";
  p.FTExtraEnv = "# set by hand\nKELVO_EXTRA=1\n  KELVO_EXTRA=2  ";
  setPrefs(p);
  auto l = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->launchTemplate, "{client} --routes {routes} --wd {workdir} {custom} -n {n}");
  EXPECT_EQ(l->args, (std::vector<std::string>{dir.file("client-darwin-amd64"), "--routes", dir.file("mine.sh"),
                                               "--wd", "/tmp", "{custom}", "-n", "12"}));
  EXPECT_EQ(l->shellMode, prefs::LaunchShell::Bash);
  EXPECT_FALSE(l->pipeRoutes);
  EXPECT_EQ(l->env.back(), "KELVO_EXTRA=2");
  EXPECT_EQ(std::count_if(l->env.begin(), l->env.end(), [](auto& e) { return base::hasPrefix(e, "KELVO_EXTRA"); }), 1);

  // A name that exists in the scripts folder is taken from there.
  ASSERT_TRUE(base::mkdirAll(dir.file("scripts")));
  ASSERT_TRUE(base::writeFileAtomic(dir.file("scripts/mine.sh"), "#!/bin/sh\n", 0755));
  EXPECT_EQ(*freeturn::resolveRoutesPath("mine.sh"), dir.file("scripts/mine.sh"));
  EXPECT_EQ(*freeturn::resolveRoutesPath(" /opt/r.sh "), "/opt/r.sh");
  EXPECT_EQ(*freeturn::resolveRoutesPath("sub/../other.sh"), dir.file("other.sh"));
  EXPECT_EQ(*freeturn::resolveRoutesPath(""), dir.file("scripts/routes-macos.sh"));
  ASSERT_TRUE(base::mkdirAll(dir.file("scripts/folder.sh")));  // a folder does not count
  EXPECT_EQ(*freeturn::resolveRoutesPath("folder.sh"), dir.file("folder.sh"));
}

// Parse errors carry the "parse launch template: " prefix. A template of only empty quotes parses
// into two empty words, which leaves no program to run and is refused.
TEST_F(Launch, TemplateErrors) {
  struct Case {
    std::string tmpl, want;
  } cases[] = {
      {"{client} -x \\", "parse launch template: dangling escape"},
      {"{client} \"-x", "parse launch template: unclosed quote"},
      {"'' \"\"", "launch template resolved to empty command"},
  };
  for (const auto& tc : cases) {
    prefs::Prefs p = prefs::Defaults();
    p.FTLaunchTemplate = tc.tmpl;
    setPrefs(p);
    auto l = freeturn::ResolveLaunch(cfg);
    ASSERT_FALSE(l) << tc.tmpl;
    EXPECT_EQ(l.error().message(), tc.want);
  }
  // An asset name that steps up with .. makes resolution fail.
  env.set("FREETURN_CLIENT_ASSET", "../x");
  EXPECT_FALSE(freeturn::ResolveLaunch(cfg));
}

TEST_F(Launch, DefaultTemplateRunsTheStandinWithTheseExactArguments) {
  auto bytes = base::readFile(freeturn_test::standinPath());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(base::writeFileAtomic(dir.file("client-darwin-amd64"), *bytes, 0755));
  prefs::Prefs p = prefs::Defaults();
  p.FTExtraEnv = "FREETURN_STANDIN_ARGS_FILE=" + dir.file("args.json") +
                 "\nFREETURN_STANDIN_EXIT=0\nFREETURN_STANDIN_RECORD_ENV=KELVO_T\nKELVO_T=v w";
  setPrefs(p);
  cfg.Host = "127.0.0.1:5 6";
  cfg.VKCallLinks = {"https://vk.example/call/join/a'b \"c\" d\\e"};
  cfg.Obf = "rtp opus";
  cfg.ObfKey = "key with 'quotes' and \"more\"";

  auto l = freeturn::ResolveLaunch(cfg);
  ASSERT_TRUE(l) << l.error().message();
  base::Command cmd;
  cmd.program = l->args[0];
  cmd.args.assign(l->args.begin() + 1, l->args.end());
  cmd.dir = l->workDir;
  cmd.env = l->env;
  auto proc = base::systemRunner().start(cmd, {});
  ASSERT_TRUE(proc) << proc.error().message();
  // Reading all output before waiting keeps the child from stalling on a full output pipe.
  freeturn_test::LineReader out((*proc)->outputFd());
  out.drain();
  EXPECT_EQ((*proc)->wait().code, 0) << out.all();

  auto text = base::readFile(dir.file("args.json"));
  ASSERT_TRUE(text);
  auto got = base::parseJson(*text);
  ASSERT_TRUE(got);
  // The recorded arguments exclude the program path, so the list starts at -listen.
  EXPECT_EQ((*got)["args"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"-listen", "127.0.0.1:9000", "-peer", "127.0.0.1:5 6", "-link",
                                      "https://vk.example/call/join/a'b \"c\" d\\e", "-obf-profile", "rtp opus",
                                      "-obf-key", "key with 'quotes' and \"more\"", "-n", "12", "-transport", "tcp",
                                      "-mode", "udp", "-debug"}));
  EXPECT_EQ((*got)["cwd"], l->workDir);
  EXPECT_EQ((*got)["env"]["KELVO_T"], "v w");
}

// An operator's value closes no quote of the template and becomes no command: whatever
// quotes the template puts around a placeholder, and whichever way the client is started,
// the client's argument vector holds each value exactly, as one argument.
TEST_F(Launch, EveryValueIsOneArgumentInEveryTemplateContextAndLaunchMode) {
  auto bytes = base::readFile(freeturn_test::standinPath());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(base::writeFileAtomic(dir.file("client-darwin-amd64"), *bytes, 0755));
  const std::string argsFile = dir.file("args.json");
  const std::string marker = dir.file("ran");  // only a command that ran could create it
  // These values try to close a double or single quote, substitute commands, split on whitespace,
  // be empty, end in a backslash, glob, reference shell parameters or a placeholder, and add a
  // flag.
  const std::string values[] = {
      "203.0.113.5:56000\" ; touch " + marker + " ; echo \"",
      "x' ; touch " + marker + " ; echo '",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a b\tc\nd",
      "",
      "\\",
      "\\\"",
      "*",
      "${1} $0 $@ {link}",
      "-peer\" \"-extra",
  };
  // The placeholder bare, inside template double quotes and inside template single quotes; with
  // three launch modes and eleven values this makes 99 launches.
  const char* contexts[] = {"{peer}", "\"{peer}\"", "'{peer}'"};
  for (const char* mode : {"direct", "sh", "bash"}) {
    for (const char* context : contexts) {
      prefs::Prefs p = prefs::Defaults();
      p.FTLaunchTemplate = std::string("{client} -peer ") + context + " -debug";
      p.FTShellMode = mode;
      p.FTExtraEnv = "FREETURN_STANDIN_ARGS_FILE=" + argsFile + "\nFREETURN_STANDIN_EXIT=0";
      setPrefs(p);
      for (const auto& value : values) {
        SCOPED_TRACE(std::string(mode) + " " + context + " " + value);
        // The args file is removed before each launch, so the file read below can only come from
        // this run.
        ASSERT_TRUE(base::removeFile(argsFile));
        cfg.Host = value;
        auto l = freeturn::ResolveLaunch(cfg);
        ASSERT_TRUE(l) << l.error().message();
        // Whatever quotes surround {peer} in the template, the resolved argument is the raw value,
        // because the value is never re-parsed as template text.
        EXPECT_EQ(l->args, (std::vector<std::string>{dir.file("client-darwin-amd64"), "-peer", value, "-debug"}));
        base::Command cmd = freeturn::LaunchCommand(*l);
        // In the shell modes the script text passed after -c must not contain the value. An empty
        // value is skipped, since every string contains it.
        if (l->shellMode != prefs::LaunchShell::Direct && !value.empty()) {
          EXPECT_FALSE(base::contains(cmd.args[1], value)) << "pasted into the command text: " << cmd.args[1];
        }
        auto proc = base::systemRunner().start(cmd, {});
        ASSERT_TRUE(proc) << proc.error().message();
        freeturn_test::LineReader out((*proc)->outputFd());
        out.drain();
        EXPECT_EQ((*proc)->wait().code, 0) << out.all();
        auto text = base::readFile(argsFile);
        ASSERT_TRUE(text) << out.all();
        auto got = base::parseJson(*text);
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["args"].get<std::vector<std::string>>(), (std::vector<std::string>{"-peer", value, "-debug"}));
      }
    }
  }
  EXPECT_FALSE(base::exists(marker));
}

// expandTemplate builds the argument vector and a shell line in which each distinct placeholder
// becomes "${N}", numbered by first use, with shellValues holding the values in that order. A
// repeated {peer} reuses ${2}. Inside single quotes it closes the quote, inserts "${3}" and
// reopens it. Escaped \{link} and unknown {nope} stay literal, and U+00A0 becomes a plain space.
TEST(LaunchTemplate, TheShellLineNamesParametersNeverValues) {
  freeturn::PlaceholderMap vars{{"client", "/c"}, {"peer", "p'\" q"}, {"link", "L"}};
  auto e = freeturn::expandTemplate("{client} -peer {peer} \"x{peer}\" 'y{link}z' \\{link} {nope}\u00a0-n", vars);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->args, (std::vector<std::string>{"/c", "-peer", "p'\" q", "xp'\" q", "yLz", "{link}", "{nope}", "-n"}));
  EXPECT_EQ(e->shellLine, "\"${1}\" -peer \"${2}\" \"x${2}\" 'y'\"${3}\"'z' \\{link} {nope} -n");
  EXPECT_EQ(e->shellValues, (std::vector<std::string>{"/c", "p'\" q", "L"}));
}

// The relay is for this machine only: a listen address off loopback is refused before
// anything starts.
TEST_F(Launch, TheRelayListensOnLoopbackOnly) {
  struct Case {
    std::string listen;
    bool accepted;
  } cases[] = {
      {"127.0.0.1:9000", true},  {" 127.8.9.10:1 ", true},     {"[::1]:9000", true},     {"", true},
      {"0.0.0.0:9000", false},   {"192.168.1.5:9000", false},  {"[::]:9000", false},     {":9000", false},
      {"localhost:9000", false}, {"127.0.0.1", false},         {"127.0.0.1:0", false},   {"127.0.0.1:65536", false},
      {"127.0.0.1:x", false},    {"::ffff:0.0.0.0:9000", false}, {"128.0.0.1:9000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    cfg.LocalListenAddress = c.listen;
    auto l = freeturn::ResolveLaunch(cfg);
    if (c.accepted) {
      EXPECT_TRUE(l) << l.error().message();
      continue;
    }
    ASSERT_FALSE(l);
    // The message quotes the trimmed value, not the raw one.
    EXPECT_EQ(l.error().message(), "relay listen address " + base::quote(base::trimSpace(c.listen)) +
                                       " refused: the free-turn client listens on loopback only (127.0.0.0/8 or "
                                       "[::1], with a port)");
  }
}

// Marshalled output is compared as one string, so key order, the default values and the
// placeholder help text must all match exactly.
TEST(LaunchDefaults, KeysAndValues) {
  auto j = freeturn::LaunchDefaults();
  EXPECT_EQ(base::marshal(j),
            std::string(R"({"ft_launch_template":")") + std::string(prefs::kDefaultLaunchTemplate) +
                R"(","ft_disable_pipe_routes":false,"ft_routes_path":"","ft_work_dir":"","ft_shell_mode":"direct",)"
                R"("ft_extra_env":"","placeholders":"{client} {listen} {peer} {link} {obf} {obf_key} {threads}/{n} )"
                R"({transport} {mode} {routes} {workdir}"})");
}

}  // namespace
