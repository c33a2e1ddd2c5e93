/*
 * Exercises the account flows of app (online and offline sign-in, key listing, session restore and
 * sign-out) against a local operator server with panel and relay-config modules, using a temporary
 * working directory and a keyring fixture as credential store. The Account fixture builds
 * AccountContexts whose callbacks queue background work in Tasks, count desktop-meta reports and
 * record the sign-out steps. Tests drain the tasks before checking their effects. The environment,
 * settings and command runner are replaced by scoped members for each test. AccountHelpers covers
 * key-reference parsing and error classification, the latter with errors from real failed
 * connections.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "app/account.h"
#include "app/account_internal.h"
#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/runner.h"
#include "config/kelvoturn.h"
#include "config/kelvoturn_internal.h"
#include "config/settings.h"
#include "http/client.h"
#include "keycache/keycache.h"
#include "operator/panel.h"
#include "operator/relay_config.h"
#include "panel/client.h"
#include "session/credential_store.h"
#include "session/session.h"
#include "support/fake_runner.h"
#include "support/keyring_fixture.h"
#include "support/raw_server.h"

namespace {

using base::Json;

// Builds one key record the way the panel lists it, with the VPN name derived from the name. The
// types wireguard-turn and wg-turn are the ones the expected key lists keep; openvpn is dropped.
Json key(std::string name, std::string service, std::string type = "wireguard-turn") {
  return {{"id", 1}, {"name", name}, {"vpn_name", "VPN " + name}, {"service_name", service}, {"service_type", type}};
}

// Background tasks as the App runs them, joined on demand.
class Tasks {
 public:
  // Each task starts its own jthread at once. The mutex guards the vector because tasks can be
  // queued from several threads, including from inside other tasks.
  void run(std::function<void()> f) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(f));
  }
  // Swaps the threads out under the lock and lets the local vector's destructor join them after
  // the lock is released. A task that queues another task during the join then takes mu_ without
  // deadlock, and its thread waits for the next drain.
  void drain() {
    std::vector<std::jthread> done;
    {
      std::lock_guard lock(mu_);
      done.swap(threads_);
    }
  }
  // tasks is declared after client and op, so it is destroyed, and its threads joined, before the
  // objects those threads use.
  ~Tasks() { drain(); }

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

// The flows against the operator stand-in (panel, relay configuration, desktop-meta) and
// a real Secret Service, in a fresh working directory.
class Account : public ::testing::Test {
 protected:
  // KELVOTURN_WORKDIR is set before anything writes to the working directory. The settings take
  // the operator's base URL only after op.start() has succeeded.
  void SetUp() override {
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    env.set("KELVOTURN_WORKDIR", work.path());
    ASSERT_TRUE(op.start());
    panel = op.module<standin::Panel>("panel");
    // The login is lower case but userLogin is Alice, so the tests can tell the typed login from
    // the one the panel answers with.
    standin::PanelAccount alice{.login = "alice", .password = "pw", .token = "tok-alice", .userLogin = "Alice"};
    // The four keys give a service in the name prefix, a service padded with spaces, an empty
    // service before a colon, and a type that is filtered out. Only svc1 and svc2 are expected to
    // be fetched.
    alice.keys = Json::array({key("svc1:home", ""), key("office", " svc2 ", "wg-turn"), key(":x", ""),
                              key("legacy", "svc3", "openvpn")});
    panel->setAccounts({alice});
    auto* relay = op.module<standin::RelayConfig>("relay-config");
    // Only the two services named by the keys get a relay configuration; both share the same host
    // and listen address.
    for (const char* svc : {"svc1", "svc2"}) {
      relay->setService(svc, Json{{"host", "198.51.100.7:3478"}, {"local_listen_address", "127.0.0.1:9000"},
                                {"service_name", svc}});
    }
    config::PanelAPIBase = op.baseURL();
    config::KelvoTurnConfigURL = "";
    config::KelvoTurnBearer = standin::RelayConfig::kDefaultBearer;
    client.SetBase(op.baseURL());
    // Because every command fails, no flow here can depend on an outside tool succeeding.
    fake.handler = [](const base::Command&) { return base::FakeRunner::failure(127); };  // no sw_vers here
  }

  // A fresh context is built on each call. Its callbacks capture this, which is safe only because
  // Tasks joins every thread before the fixture's other members are destroyed.
  app::AccountContext ctx() {
    return app::AccountContext{
        .panel = client,
        .background = [this](std::function<void()> f) { tasks.run(std::move(f)); },
        .sendDesktopMeta = [this] { ++metaReports; },
        .tunnelDown = [this] { steps.push_back("tunnel down with token " + client.Token()); },
        .resetRelayConfig = [this] { steps.push_back("relay reset"); },
    };
  }
  // The account as it stands after an online sign-in of Alice.
  void signInOnline() {
    // After draining, the recorded requests and the meta count are reset, so a later check counts
    // only what the test itself caused.
    auto c = ctx();
    auto r = app::signIn(c, "alice", "pw");
    ASSERT_TRUE(r) << r.error().message();
    tasks.drain();
    op.clearRequests();
    metaReports = 0;
  }
  // An absent key list gives an empty vector, so through this helper "no list" and "empty list"
  // look the same.
  std::vector<std::string> names(const std::optional<std::vector<panel::Key>>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys.value_or(std::vector<panel::Key>{})) out.push_back(k.Name);
    return out;
  }

  testsupport::Keyring keyring;
  base::TempDir work;
  base::ScopedEnv env;
  config::ScopedSettings settings;
  base::FakeRunner fake;
  base::ScopedRunner runnerScope{fake};
  standin::Operator op;
  standin::Panel* panel = nullptr;
  panel::Client client;
  Tasks tasks;
  std::atomic<int> metaReports{0};
  std::vector<std::string> steps;
  // The keys expected in panel order: legacy is gone because of its openvpn type.
  const std::vector<std::string> wgTurnKeys{"svc1:home", "office", ":x"};
};

TEST_F(Account, OnlineSignInKeepsSessionAndKeysAndRefreshesTheirServices) {
  client.SetBase("http://127.0.0.1:1");  // the build setting wins at every sign-in
  auto c = ctx();
  // The typed login has spaces around it; the result keeps the panel's userLogin, Alice, not the
  // typed text.
  auto r = app::signIn(c, "  alice ", "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "tok-alice");
  EXPECT_EQ(r->Login, "Alice");
  EXPECT_EQ(names(r->Keys), wgTurnKeys);
  EXPECT_FALSE(r->FromCache || r->Restored || r->Offline);
  // The body sent to the panel holds the trimmed login, so trimming happens before the request.
  EXPECT_EQ(op.requestsTo("/api/client/login")[0].body, R"({"login":"alice","password":"pw"})");

  auto saved = session::Load();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Token, "tok-alice");
  EXPECT_EQ((*saved)->Login, "Alice");
  auto cached = keycache::LoadKeys("alice");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(names(*cached), wgTurnKeys);

  // The meta report and the relay refresh run as background tasks, so they are checked only after
  // the drain.
  tasks.drain();
  EXPECT_EQ(metaReports, 1);
  std::vector<std::string> fetched;
  for (const auto& req : op.requestsTo(standin::RelayConfig::kPath)) fetched.push_back(req.target);
  // svc2 comes from the padded " svc2 ", so the service name is trimmed before the query. The :x
  // key with an empty service is not fetched.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/api/kelvo-turn/config?service_name=svc1",
                                               "/api/kelvo-turn/config?service_name=svc2"}));
  auto svc2 = config::LoadCachedForService("svc2");
  ASSERT_TRUE(svc2);
  EXPECT_TRUE(svc2->found);
}

TEST_F(Account, OfflineSignInUsesTheSavedSessionOfTheSameLogin) {
  signInOnline();
  // With the operator stopped and the client logged out, only the saved session and the key cache
  // are left to sign in from.
  op.stop();
  client.Logout();
  auto c = ctx();
  // A different case and any password succeed offline as long as the login matches the saved
  // session.
  auto r = app::signIn(c, "ALICE", "anything");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "tok-alice");
  EXPECT_EQ(r->Login, "Alice");
  EXPECT_EQ(names(r->Keys), wgTurnKeys);
  EXPECT_TRUE(r->FromCache && r->Restored && r->Offline);
  EXPECT_EQ(client.Token(), "tok-alice");

  const std::string offline = "No connection to the server. Check your network, or use a previously saved session.";
  // Another login gets the generic offline message, with no hint that a session exists for someone
  // else.
  auto other = app::signIn(c, "bob", "pw");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), offline);

  // Without cached keys the offline sign-in fails even for the matching login.
  ASSERT_TRUE(keycache::ClearKeys());
  auto noKeys = app::signIn(c, "alice", "pw");
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(noKeys.error().message(), offline);
}

// Every real way the panel can be out of reach leads to the offline sign-in: a TLS
// listener whose certificate nobody vouches for, a server that cuts its answer short (in
// the clear and over TLS), and nothing listening.
TEST_F(Account, OfflineSignInOnRealNetworkFailures) {
  signInOnline();
  using testsupport::RawServer;
  testsupport::TlsServer selfSigned;
  ASSERT_EQ(selfSigned.error(), "");
  // Content-Length promises 100 bytes, but the body sent is shorter, so the client sees the stream
  // end early.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"token\": ");
  ASSERT_TRUE(cut.ready());
  // The URL is taken before stop, so afterwards it names a port with nothing listening.
  std::string nothing = op.baseURL();
  op.stop();
  struct Case {
    const char* name;
    std::string base;
    std::string errorPart;  // of the panel client's own error
  } cases[] = {
      {"self-signed certificate", selfSigned.baseURL(), ": tls: failed to verify certificate: x509: "},
      {"answer cut short", cut.baseURL(), ": unexpected EOF"},
      {"nothing listening", nothing, ": connect: connection refused"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    config::PanelAPIBase = cs.base;
    // Logging out first means each sign-in starts without a token, just as after a restart.
    client.Logout();
    // A separate probe shows each case fails at the transport with the expected text, so the
    // sign-in below meets that failure and not another one.
    panel::Client probe(cs.base);
    auto raw = probe.Login("alice", "pw");
    ASSERT_FALSE(raw);
    EXPECT_TRUE(base::contains(raw.error().message(), cs.errorPart)) << raw.error().message();

    auto c = ctx();
    auto r = app::signIn(c, "alice", "pw");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->FromCache && r->Restored && r->Offline);
    EXPECT_EQ(r->Token, "tok-alice");
    EXPECT_EQ(names(r->Keys), wgTurnKeys);
  }
}

TEST_F(Account, RefusedSignInShowsThePanelsWords) {
  std::string longText(300, 'x');
  struct Case {
    const char* name;
    std::optional<standin::ScriptedAnswer> answer;
    std::string password;
    std::string want;
  } cases[] = {
      {"wrong password", std::nullopt, "nope", "invalid login or password"},
      {"long message", standin::ScriptedAnswer{403, Json{{"error", longText}}.dump()}, "pw",
       longText.substr(0, 177) + "\u2026"},
      {"status form", standin::ScriptedAnswer{500, ""}, "pw", "HTTP 500: "},
      {"message that reads as a network failure", standin::ScriptedAnswer{503, R"({"error":"Service Unavailable"})"},
       "pw", "No connection to the server. Check your network, or use a previously saved session."},
  };
  auto c = ctx();
  for (const auto& cs : cases) {
    // nullopt clears any scripted answer, so the first case meets the panel's own check of the
    // wrong password.
    panel->setFault("login", cs.answer);
    auto r = app::signIn(c, "alice", cs.password);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_EQ(r.error().message(), cs.want) << cs.name;
  }
  // None of the refusals saved a session or started a meta report.
  EXPECT_FALSE(base::exists(work.file("session.json")));
  EXPECT_EQ(metaReports, 0);
}

// A panel answer without the user's login: the typed login stands in for it everywhere
// (client, answer, session, key list), so the offline sign-in still finds them.
TEST_F(Account, AnAnswerWithoutTheUsersLoginKeepsTheTypedOne) {
  standin::PanelAccount bob{.login = "bob", .password = "pw", .token = "tok-bob", .userLogin = ""};
  bob.keys = Json::array({key("svc1:bob", "")});
  panel->setAccounts({bob});
  auto c = ctx();
  auto r = app::signIn(c, " bob ", "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Login, "bob");
  EXPECT_EQ(client.LoginName(), "bob");
  auto saved = session::Load();
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->Login, "bob");
  auto cached = keycache::LoadKeys("bob");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(names(*cached), std::vector<std::string>{"svc1:bob"});
  tasks.drain();

  op.stop();
  client.Logout();
  // The upper-case login still finds the session saved under the typed bob.
  auto offline = app::signIn(c, "BOB", "pw");
  ASSERT_TRUE(offline) << offline.error().message();
  EXPECT_TRUE(offline->Restored && offline->Offline);
  EXPECT_EQ(offline->Login, "bob");
}

// Without a credential store the sign-in still works, but no session is kept: the token
// is never written to a file instead, and nothing is left to restore.
TEST_F(Account, OnlineSignInWithoutACredentialStoreKeepsNoSession) {
  // Once the keyring service is off the bus, storing the token fails, yet the online sign-in
  // result is unchanged.
  keyring.stopService();
  ASSERT_FALSE(keyring.serviceOnBus());
  auto c = ctx();
  auto r = app::signIn(c, "alice", "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "tok-alice");
  EXPECT_EQ(names(r->Keys), wgTurnKeys);
  EXPECT_FALSE(r->FromCache || r->Restored || r->Offline);
  EXPECT_FALSE(base::exists(work.file("session.json")));
  // With nothing to restore, restoreSession succeeds with an empty optional rather than an error.
  auto restored = app::restoreSession(c);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_FALSE(*restored);
  tasks.drain();
}

// The session, the key list and the key configs are the user's alone; their folder is not.
TEST_F(Account, CacheFilesAreCreatedWithTheirModes) {
  mode_t umaskBefore = ::umask(0);  // the modes must come from the program, not from a kind umask
  signInOnline();
  auto savedConf = keycache::SaveConfig("svc1:home", "[Interface]\n");
  ::umask(umaskBefore);
  // The umask is put back before the first assertion; a failing ASSERT returns at once and would
  // otherwise leave umask 0 for the tests that follow.
  ASSERT_TRUE(savedConf);
  struct Want {
    std::string path;
    mode_t mode;
  } wants[] = {
      {work.file("session.json"), 0600},
      {work.file("cache/keys.json"), 0600},
      {work.file("cache"), 0755},
      {work.file("wireguard/svc1_home.conf"), 0600},
  };
  for (const auto& w : wants) {
    struct stat st{};
    ASSERT_EQ(::stat(w.path.c_str(), &st), 0) << w.path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  // The relay configuration caches hold the call links and the obfuscation key.
  auto svcFile = config::cachePathForService("svc1");
  ASSERT_TRUE(svcFile);
  struct stat st{};
  ASSERT_EQ(::stat(svcFile->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << *svcFile;
}

TEST_F(Account, SignInFallsBackToTheKeysOfTheSignInAnswer) {
  // The keys call answers 502 with HTML, so the list must come from the login answer itself.
  panel->setFault("keys", standin::ScriptedAnswer{502, "<html>bad gateway</html>", "text/html"});
  auto c = ctx();
  auto r = app::signIn(c, "alice", "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names(r->Keys), wgTurnKeys);
  EXPECT_FALSE(r->FromCache || r->Offline);
  // Loading under Alice finds the keys saved at sign-in, just as loading under alice does in the
  // first test, so the cache lookup does not depend on the login's case.
  auto cached = keycache::LoadKeys("Alice");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(names(*cached), wgTurnKeys);
}

TEST_F(Account, KeyListingStatusSaysWhereTheKeysCameFrom) {
  struct Case {
    const char* name;
    bool cached;
    std::optional<standin::ScriptedAnswer> answer;
    bool stopPanel;
    std::string want;  // the KeysResult as JSON, keys replaced by their count
  } cases[] = {
      {"fresh", true, std::nullopt, false, R"({"keys":3,"from_cache":false,"offline":false})"},
      {"cached, token refused", true, standin::ScriptedAnswer{401, R"({"error":"invalid token"})"}, false,
       R"({"keys":3,"from_cache":true,"offline":false,"auth_expired":true,)"
       R"("message":"Session expired. Sign in again to refresh keys."})"},
      {"cached, panel broken", true, standin::ScriptedAnswer{502, "<html></html>", "text/html"}, false,
       R"({"keys":3,"from_cache":true,"offline":true})"},
      {"nothing cached, token refused", false, standin::ScriptedAnswer{401, R"({"error":"Unauthorized"})"}, false,
       R"({"keys":null,"from_cache":false,"offline":false,"auth_expired":true,"message":"Session expired. Sign in again."})"},
      {"nothing cached, offline", false, std::nullopt, true,
       R"({"keys":null,"from_cache":false,"offline":true,"message":"No saved keys available while offline."})"},
  };
  for (const auto& cs : cases) {
    // Every case starts from the same token and an empty cache, so no case inherits keys from the
    // one before it.
    client.RestoreToken("tok-alice", "Alice");
    ASSERT_TRUE(keycache::ClearKeys());
    if (cs.cached) {
      // Three placeholder keys make the expected count 3 in the JSON.
      ASSERT_TRUE(keycache::SaveKeys("alice", {{.Name = "a"}, {.Name = "b"}, {.Name = "c"}}));
    }
    panel->setFault("keys", cs.answer);
    // The operator is never restarted in this loop, so the case that stops the panel has to be the
    // last one.
    if (cs.stopPanel) op.stop();
    auto c = ctx();
    Json got = app::toJson(app::listKeysStatus(c));
    // The key array is replaced by its length so the expected JSON stays short; a null keys value
    // is left as null.
    if (got["keys"].is_array()) got["keys"] = got["keys"].size();
    EXPECT_EQ(got.dump(), cs.want) << cs.name;

    auto listed = app::listKeys(c);
    // listKeys gives a value exactly when keys were cached, even in the case where the panel
    // refused the token.
    EXPECT_EQ(static_cast<bool>(listed), cs.cached) << cs.name;
    // Draining in every case keeps one case's background work from running into the next.
    tasks.drain();
  }
}

TEST_F(Account, RestoreSessionWorksWithAndWithoutThePanel) {
  auto c = ctx();
  // Before any sign-in there is nothing saved, and the result is success with an empty optional.
  auto none = app::restoreSession(c);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  signInOnline();
  // Logout clears only the client; the saved session and key cache stay for the restore.
  client.Logout();
  auto online = app::restoreSession(c);
  ASSERT_TRUE(online && *online);
  EXPECT_EQ((*online)->Token, "tok-alice");
  EXPECT_EQ((*online)->Login, "Alice");
  EXPECT_EQ(names((*online)->Keys), wgTurnKeys);
  EXPECT_TRUE((*online)->Restored);
  EXPECT_FALSE((*online)->FromCache || (*online)->Offline);
  // The restore sent the saved token on the keys call, so it went online instead of reading only
  // the cache.
  EXPECT_EQ(op.requestsTo("/api/client/keys")[0].headers["authorization"], "Bearer tok-alice");

  op.stop();
  client.Logout();
  auto offline = app::restoreSession(c);
  ASSERT_TRUE(offline && *offline);
  EXPECT_EQ(names((*offline)->Keys), wgTurnKeys);
  EXPECT_TRUE((*offline)->Restored && (*offline)->FromCache && (*offline)->Offline);

  ASSERT_TRUE(keycache::ClearKeys());
  // With the key cache cleared and the panel down, the restore still returns the session, with
  // Keys empty, and that serializes as null.
  auto bare = app::restoreSession(c);
  ASSERT_TRUE(bare && *bare);
  EXPECT_FALSE((*bare)->Keys);
  EXPECT_EQ(app::toJson(**bare)["keys"], nullptr);
  tasks.drain();
  // Three reports, one for each restore that found a session, online or offline. The first restore
  // had nothing and sent none, and signInOnline reset its own.
  EXPECT_EQ(metaReports, 3);
}

TEST_F(Account, SignOutTakesTheTunnelDownFirstAndLeavesNoSessionBehind) {
  signInOnline();
  ASSERT_TRUE(keycache::SaveConfig("svc1:home", "[Interface]\n"));
  auto svcFile = config::cachePathForService("svc1");
  ASSERT_TRUE(svcFile && base::exists(*svcFile));

  auto c = ctx();
  app::signOut(c);
  // The tunnel goes down while the client still holds the token, and before the relay reset.
  EXPECT_EQ(steps, (std::vector<std::string>{"tunnel down with token tok-alice", "relay reset"}));
  EXPECT_EQ(client.Token(), "");
  EXPECT_EQ(client.LoginName(), "");
  EXPECT_FALSE(base::exists(work.file("session.json")));
  // loadSecret succeeds with nothing, so the token is gone from the credential store and not only
  // from session.json.
  auto secret = session::loadSecret();
  ASSERT_TRUE(secret);
  EXPECT_FALSE(*secret);
  EXPECT_FALSE(base::exists(work.file("cache/keys.json")));
  EXPECT_FALSE(base::exists(*svcFile));
  EXPECT_TRUE(base::exists(work.file("wireguard/svc1_home.conf"))) << "key configs stay";
  auto restored = app::restoreSession(c);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(*restored);
}

TEST(AccountHelpers, KeyServices) {
  struct Case {
    std::string ref, service, name;
  } cases[] = {{" svc1:home ", "svc1", "home"}, {":home", "", ":home"}, {"office", "", "office"},
               {"a:b:c", "a", "b:c"}, {"  ", "", ""}, {"svc: x ", "svc", " x"}};
  for (const auto& c : cases) {
    auto [svc, name] = app::parseKeyService(c.ref);
    EXPECT_EQ(svc, c.service) << c.ref;
    EXPECT_EQ(name, c.name) << c.ref;
  }

  base::TempDir work;
  base::ScopedEnv env;
  env.set("KELVOTURN_WORKDIR", work.path());
  panel::Client client;
  client.RestoreToken("t", "alice");
  // Without cached keys, only an explicit service prefix resolves.
  EXPECT_EQ(app::resolveKeyService(client, "svc2:office"), "svc2");
  EXPECT_EQ(app::resolveKeyService(client, " office "), "");
  // The keys are saved under Alice while the client's login is alice.
  ASSERT_TRUE(keycache::SaveKeys("Alice", {{.Name = "office", .ServiceName = "  "},
                                           {.Name = "x", .VPNName = "office", .ServiceName = " svc9 "},
                                           {.Name = "svc2:office", .ServiceName = "svc7"}}));
  // office matches the x key through its VPN name, and the trimmed svc9 is returned.
  EXPECT_EQ(app::resolveKeyService(client, "office"), "svc9") << "a key with a blank service is passed over";
  // A cached key named exactly svc2:office wins over the svc2 prefix that the same text resolved
  // to before the cache existed.
  EXPECT_EQ(app::resolveKeyService(client, "svc2:office"), "svc7");
  EXPECT_EQ(app::resolveKeyService(client, "Office"), "") << "names match exactly";
}

TEST(AccountHelpers, ErrorClassification) {
  struct Case {
    std::string text;
    bool network, auth;
  } cases[] = {
      {"invalid token", false, true},
      {"HTTP 401: ", false, true},
      {"Token Expired", false, true},
      {"invalid login or password", false, false},
      {"HTTP 502: <html>", false, false},
  };
  for (const auto& c : cases) {
    std::optional<base::Error> e = base::Error(c.text);
    EXPECT_EQ(app::isLikelyNetworkError(e), c.network) << c.text;
    EXPECT_EQ(app::isAuthError(e), c.auth) << c.text;
  }
  // The network failures are the real errors of real failures, not texts made up here.
  using testsupport::RawServer;
  // silent sends nothing and holds the connection, so the 300 ms limit expires; empty sends
  // nothing before the client sees the connection close.
  RawServer silent("", RawServer::After::Hold), empty("");
  testsupport::TlsServer selfSigned;
  ASSERT_EQ(selfSigned.error(), "");
  struct Real {
    const char* name;
    http::Request req;
  } real[] = {
      {"time limit", {.url = silent.baseURL() + "/api/client/keys", .timeout = std::chrono::milliseconds(300)}},
      {"closed without an answer", {.url = empty.baseURL() + "/api/client/keys"}},
      {"self-signed certificate", {.url = selfSigned.baseURL() + "/api/client/keys"}},
      {"nothing listening", {.method = "POST", .url = "http://127.0.0.1:1/api/client/login"}},
      {"no such host", {.url = "http://panel.invalid/api/client/keys", .timeout = std::chrono::seconds(10)}},
  };
  for (const auto& r : real) {
    auto got = http::fetch(r.req);
    ASSERT_FALSE(got) << r.name;
    std::optional<base::Error> e = got.error();
    EXPECT_TRUE(app::isLikelyNetworkError(e)) << r.name << ": " << e->message();
    EXPECT_FALSE(app::isAuthError(e)) << r.name << ": " << e->message();
    EXPECT_EQ(app::friendlyNetworkOrAuthError(e),
              "No connection to the server. Check your network, or use a previously saved session.");
  }
  EXPECT_FALSE(app::isLikelyNetworkError(std::nullopt));
  EXPECT_FALSE(app::isAuthError(std::nullopt));
  // With no error at all, the text is the generic sign-in failure.
  EXPECT_EQ(app::friendlyNetworkOrAuthError(std::nullopt), "Sign-in failed");
  std::string exact(180, 'y');
  // A 180-character message passes unchanged, so the length cap on messages lies above 180.
  EXPECT_EQ(app::friendlyNetworkOrAuthError(base::Error(exact)), exact);
}

}  // namespace
