// The relay configuration: call-link rules, the endpoint URL, the per-service cache and
// the fetch with its fallbacks, against the operator stand-in over loopback HTTP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/env.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/kelvoturn.h"
#include "config/kelvoturn_internal.h"
#include "config/settings.h"
#include "operator/relay_config.h"
#include "support/raw_server.h"

namespace {

using config::KelvoTurnConfig;

KelvoTurnConfig withLinks(std::vector<std::string> links, std::string single) {
  KelvoTurnConfig c;
  c.VKCallLinks = std::move(links);
  c.VKCallLink = std::move(single);
  return c;
}

TEST(KelvoTurnCallLinks, Normalisation) {
  struct Case {
    std::vector<std::string> links;
    std::string single;
    std::vector<std::string> want;
  } cases[] = {
      {{"  a ", "a", "", "b"}, "", {"a", "b"}},
      {{}, "  c  ", {"c"}},
      {{" ", ""}, "c", {"c"}},
      {{"x"}, "ignored", {"x"}},
      {{"a", "A"}, "", {"a", "A"}},  // repeats are exact
      {{}, " ", {}},
  };
  for (const auto& tc : cases) {
    auto c = withLinks(tc.links, tc.single);
    EXPECT_EQ(config::NormalizedVKCallLinks(c), tc.want) << base::join(tc.links, ",") << " / " << tc.single;
    config::SyncVKCallLinkFields(c);
    EXPECT_EQ(c.VKCallLinks, tc.want);
    EXPECT_EQ(c.VKCallLink, tc.want.empty() ? "" : tc.want.front());
  }
  EXPECT_TRUE(config::VKCallLinksEqual(withLinks({" a", "b", "a"}, ""), withLinks({"a", "b"}, "z")));
  EXPECT_FALSE(config::VKCallLinksEqual(withLinks({"a", "b"}, ""), withLinks({"b", "a"}, "")));
  EXPECT_TRUE(config::VKCallLinksEqual(withLinks({}, " q"), withLinks({"q"}, "")));
}

TEST(KelvoTurnCallLinks, PickChoosesAmongTheNormalisedLinks) {
  EXPECT_EQ(withLinks({}, "").PickVKCallLink(), "");
  EXPECT_EQ(withLinks({" only "}, "").PickVKCallLink(), "only");
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) seen.insert(withLinks({"a", " b", "", "c"}, "").PickVKCallLink());
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

TEST(KelvoTurnJson, DecodesLikeGoAndEncodesInFieldOrder) {
  auto j = base::parseJson(R"({"HOST":"h:1","vk_call_links":null,"Vk_Call_Link":"l","threads":4,"mode":null,
                               "unknown":{"x":1},"service_name":"s"})");
  ASSERT_TRUE(j);
  auto c = KelvoTurnConfig::fromJson(*j);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Host, "h:1");
  EXPECT_EQ(c->VKCallLink, "l");
  EXPECT_EQ(c->Threads, 4);
  EXPECT_EQ(c->ServiceName, "s");

  for (const char* bad : {R"({"host":5})", R"({"threads":"4"})", R"({"threads":1.5})", R"({"vk_call_links":[1]})",
                          R"([])", R"("x")"}) {
    auto parsed = base::parseJson(bad);
    ASSERT_TRUE(parsed) << bad;
    EXPECT_FALSE(KelvoTurnConfig::fromJson(*parsed)) << bad;
  }

  KelvoTurnConfig out;
  out.Host = "h:1";
  out.VKCallLinks = {"https://vk.example/call?a=1&b=<2>"};
  out.Threads = 3;
  EXPECT_EQ(base::marshal(out.toJson()),
            R"({"host":"h:1","vk_call_links":["https://vk.example/call?a=1\u0026b=\u003c2\u003e"],"vk_call_link":"",)"
            R"("local_listen_address":"","threads":3,"transport":"","mode":"","obf":"","obf_key":""})");
  out.ServiceName = "s";
  EXPECT_EQ(base::marshal(out.toJson()).substr(base::marshal(out.toJson()).size() - 20), R"(,"service_name":"s"})");
}

TEST(KelvoTurnURL, ConfigURLForService) {
  config::ScopedSettings saved;
  struct Case {
    std::string configURL, panelBase, service, want;
  } cases[] = {
      {"", "https://panel.example///", "a b/c", "https://panel.example/api/kelvo-turn/config?service_name=a+b%2Fc"},
      {"  ", "https://panel.example", "", "https://panel.example/api/kelvo-turn/config"},
      {" https://x.example/cfg ", "", "  s1 ", "https://x.example/cfg?service_name=s1"},
      {"https://x.example/cfg?z=1&service_name=old&a=2&service_name=older", "", "s1",
       "https://x.example/cfg?a=2&service_name=s1&z=1"},
      {"HTTPS://x.example/cfg#top", "", "s", "https://x.example/cfg?service_name=s#top"},
      {"https://x.example/a b", "", "s", "https://x.example/a%20b?service_name=s"},
      // Not a URL by Go's rules (bad port): the parameter is appended to the text.
      {"https://x.example:port/cfg?k=v", "", "s&t", "https://x.example:port/cfg?k=v&service_name=s%26t"},
      {"https://x.example/%zz", "", "s", "https://x.example/%zz?service_name=s"},
  };
  for (const auto& tc : cases) {
    config::KelvoTurnConfigURL = tc.configURL;
    config::PanelAPIBase = tc.panelBase;
    EXPECT_EQ(config::ConfigURLForService(tc.service), tc.want) << tc.configURL << " / " << tc.service;
  }
}

// A working directory of its own, and the operator stand-in as the endpoint.
class KelvoTurnCache : public ::testing::Test {
 protected:
  KelvoTurnCache() {
    env.set("KELVOTURN_WORKDIR", dir.path());
    EXPECT_TRUE(op.start());
    config::KelvoTurnConfigURL = op.baseURL() + standin::RelayConfig::kPath;
    config::KelvoTurnBearer = standin::RelayConfig::kDefaultBearer;
    relay()->setService("s1", serverConfig("203.0.113.5:56000"));
  }

  standin::RelayConfig* relay() { return op.module<standin::RelayConfig>("relay-config"); }

  static base::Json serverConfig(const std::string& host) {
    return {{"host", host},
            {"vk_call_links", {" https://vk.example/call/1 ", "https://vk.example/call/2", ""}},
            {"local_listen_address", "127.0.0.1:9000"},
            {"threads", 8},
            {"transport", "udp"},
            {"mode", "tcp"},
            {"obf", "rtpopus"},
            {"obf_key", std::string(64, 'a')}};
  }

  base::Json readJson(const std::string& path) {
    auto text = base::readFile(path);
    EXPECT_TRUE(text) << path;
    auto j = text ? base::parseJson(*text) : base::Result<base::Json>(base::Json());
    return j ? *j : base::Json();
  }

  std::string servicePath(const std::string& svc) { return *config::cachePathForService(svc); }
  std::string legacyPath() { return dir.file("kelvoturn-config.json"); }

  base::TempDir dir;
  base::ScopedEnv env;
  config::ScopedSettings saved;
  standin::Operator op;
};

TEST_F(KelvoTurnCache, FetchWritesServiceAndDefaultFiles) {
  auto r = config::FetchAndCacheForService(" s1 ");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.config.Host, "203.0.113.5:56000");
  EXPECT_EQ(r.config.VKCallLinks, (std::vector<std::string>{"https://vk.example/call/1", "https://vk.example/call/2"}));
  EXPECT_EQ(r.config.VKCallLink, "https://vk.example/call/1");
  EXPECT_EQ(r.config.ServiceName, "s1");

  EXPECT_EQ(servicePath("s1"), dir.file("cache/kelvoturn/s1.json"));
  for (const auto& path : {servicePath("s1"), legacyPath()}) {
    auto j = readJson(path);
    EXPECT_EQ(j["service_name"], "s1") << path;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path << ": it holds the obfuscation key and the call links";
    EXPECT_EQ(j["vk_call_link"], "https://vk.example/call/1");
    auto text = base::readFile(path);
    ASSERT_TRUE(text);
    EXPECT_TRUE(base::hasPrefix(*text, "{\n  \"host\": \"203.0.113.5:56000\",\n  \"vk_call_links\": [\n    \""));
  }

  auto reqs = op.requestsTo(standin::RelayConfig::kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, std::string(standin::RelayConfig::kPath) + "?service_name=s1");
  EXPECT_EQ(reqs[0].headers["authorization"], std::string("Bearer ") + standin::RelayConfig::kDefaultBearer);
  EXPECT_EQ(reqs[0].headers["accept"], "application/json");
  EXPECT_EQ(reqs[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(reqs[0].headers.count("x-client-app"), 0u);

  auto cached = config::LoadCachedForService("s1");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->found);
  EXPECT_EQ(cached->config, r.config);
}

TEST_F(KelvoTurnCache, DefaultServiceAnswerIsSavedUnderItsOwnServiceName) {
  auto cfg = serverConfig("198.51.100.9:443");
  cfg["service_name"] = "named";
  relay()->setService("", cfg);
  auto r = config::FetchAndCacheForService("");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.config.ServiceName, "named");
  EXPECT_EQ(readJson(servicePath("named"))["host"], "198.51.100.9:443");
  EXPECT_EQ(readJson(legacyPath())["service_name"], "named");
  EXPECT_EQ(op.requests()[0].target, standin::RelayConfig::kPath);
}

TEST_F(KelvoTurnCache, FetchFailuresReturnTheFallbackAndLeaveTheCache) {
  std::string longBody(300, 'e');
  testsupport::RawServer cut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"host\": ");
  ASSERT_TRUE(cut.ready());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string wantPrefix;
    std::string wantSuffix = " (using local fallback)";
  } cases[] = {
      {"missing listen address",
       [&] {
         auto c = serverConfig("203.0.113.5:1");
         c["local_listen_address"] = "";
         relay()->setService("s1", c);
       },
       "kelvo-turn config missing required fields"},
      {"server error", [&] { relay()->setAnswer(500, longBody); },
       "kelvo-turn config HTTP 500: " + std::string(200, 'e') + "\u2026"},
      {"wrong bearer", [&] { relay()->setBearer("another-token"); }, "kelvo-turn config HTTP 401: {\"error\""},
      {"not JSON", [&] { relay()->setAnswer(200, "<html>"); }, "kelvo-turn config decode failed: "},
      {"wrong type", [&] { relay()->setAnswer(200, R"({"host":"h:1","local_listen_address":"l","threads":"x"})"); },
       "kelvo-turn config decode failed: json: cannot unmarshal string"},
      {"larger than 1 MiB",
       [&] { relay()->setAnswer(200, R"({"host":"h:1","local_listen_address":"l","obf":")" + std::string(1 << 20, 'x') + "\"}"); },
       "kelvo-turn config decode failed: "},
      {"server gone", [&] { op.stop(); }, "kelvo-turn config fetch failed: Get \""},
      // An answer whose body stops short of its announced length is a read failure.
      {"body cut short", [&] { config::KelvoTurnConfigURL = cut.baseURL() + standin::RelayConfig::kPath; },
       "kelvo-turn config read failed: Get \"", ": unexpected EOF (using local fallback)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    auto r = config::FetchAndCacheForService("s1");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(base::hasPrefix(r.error->message(), tc.wantPrefix)) << r.error->message();
    EXPECT_TRUE(base::hasSuffix(r.error->message(), tc.wantSuffix)) << r.error->message();
    auto want = config::defaultKelvoTurnConfig();
    want.ServiceName = "s1";
    EXPECT_EQ(r.config, want);
    EXPECT_FALSE(base::exists(servicePath("s1")));
    EXPECT_FALSE(base::exists(legacyPath()));
    relay()->clearAnswer();
    relay()->setBearer(standin::RelayConfig::kDefaultBearer);
    relay()->setService("s1", serverConfig("203.0.113.5:56000"));
  }
}

TEST_F(KelvoTurnCache, FailedFetchFallsBackToTheServiceCache) {
  ASSERT_FALSE(config::FetchAndCacheForService("s1").error);
  relay()->setAnswer(503, "down");
  auto r = config::FetchAndCacheForService("s1");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.config.Host, "203.0.113.5:56000");
  EXPECT_EQ(r.config.ServiceName, "s1");
  // A failed cache write still hands back what was fetched.
  relay()->clearAnswer();
  ASSERT_TRUE(base::removeFile(servicePath("s1")));
  ASSERT_TRUE(base::mkdirAll(servicePath("s1")));  // a folder where the file should go
  r = config::FetchAndCacheForService("s1");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(base::hasPrefix(r.error->message(), "config fetched but cache write failed: ")) << r.error->message();
  EXPECT_EQ(r.config.Host, "203.0.113.5:56000");
}

TEST_F(KelvoTurnCache, LoadingTrustsOnlyTheServicesOwnFile) {
  auto def = config::defaultKelvoTurnConfig();
  EXPECT_EQ(def.Host, config::build::DefaultRelayPeer);
  EXPECT_EQ(def.ObfKey, config::build::DefaultObfKey);
  EXPECT_EQ(def.Threads, 12);

  // Nothing cached.
  auto r = config::LoadCachedForService("s1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);
  EXPECT_EQ(r->config, def);

  // A file that names another service is ignored.
  ASSERT_TRUE(base::writeFileAtomic(servicePath("s1"), R"({"host":"h:1","service_name":"s2"})", 0644));
  r = config::LoadCachedForService("s1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);
  EXPECT_EQ(r->config, def);

  // Damaged JSON is not an error.
  ASSERT_TRUE(base::writeFileAtomic(servicePath("s1"), "{", 0644));
  r = config::LoadCachedForService("s1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);

  // A file without a service name is taken for the service that owns the file name.
  ASSERT_TRUE(base::writeFileAtomic(servicePath("s1"), R"({"host":"h:1","vk_call_link":" l "})", 0644));
  r = config::LoadCachedForService("s1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->config.ServiceName, "s1");
  EXPECT_EQ(r->config.VKCallLinks, std::vector<std::string>{"l"});

  // No service file: the default-service file counts only when it is that service's.
  ASSERT_TRUE(config::Save([] {
    KelvoTurnConfig c;
    c.Host = "legacy:1";
    c.ServiceName = "s3";
    return c;
  }()));
  r = config::LoadCachedForService("s3");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->found);
  EXPECT_EQ(r->config.Host, "legacy:1");
  r = config::LoadCachedForService("s4");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);

  // Another read failure is reported.
  ASSERT_TRUE(base::mkdirAll(servicePath("s5")));
  EXPECT_FALSE(config::LoadCachedForService("s5"));
}

TEST_F(KelvoTurnCache, ServiceFileNames) {
  EXPECT_EQ(servicePath("a b/c:d"), dir.file("cache/kelvoturn/a_b_c_d.json"));
  EXPECT_EQ(servicePath("t\\u\tv"), dir.file("cache/kelvoturn/t_u_v.json"));
  EXPECT_EQ(servicePath(""), dir.file("cache/kelvoturn/_default.json"));
  EXPECT_EQ(servicePath("../x"), dir.file("cache/kelvoturn/.._x.json"));
}

TEST_F(KelvoTurnCache, RefreshFetchesEachServiceOnceAndClearRemovesTheFiles) {
  relay()->setService("s2", serverConfig("203.0.113.6:1"));
  config::RefreshServices({" s2", "s1", "", "s2 ", "  "});
  auto reqs = op.requestsTo(standin::RelayConfig::kPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(base::hasSuffix(reqs[0].target, "service_name=s2"));
  EXPECT_TRUE(base::hasSuffix(reqs[1].target, "service_name=s1"));
  EXPECT_EQ(readJson(legacyPath())["service_name"], "s1");  // the last save wins

  ASSERT_TRUE(base::mkdirAll(dir.file("cache/kelvoturn/keep")));
  ASSERT_TRUE(config::ClearServiceCaches());
  EXPECT_FALSE(base::exists(servicePath("s1")));
  EXPECT_FALSE(base::exists(servicePath("s2")));
  EXPECT_FALSE(base::exists(legacyPath()));
  EXPECT_TRUE(base::exists(dir.file("cache/kelvoturn/keep")));
  EXPECT_TRUE(config::ClearServiceCaches());  // nothing left: still fine
}

}  // namespace
