#include <gtest/gtest.h>

#include "base/strings.h"
#include "operator/panel.h"
#include "panel/client.h"
#include "panel/key_internal.h"

namespace {

// Builds one key record in the panel's JSON shape; type becomes service_type, the field the
// turn-key filter examines, and every key gets id 1.
base::Json key(std::string name, std::string type, std::string service = "svc1") {
  return {{"id", 1}, {"name", name}, {"vpn_name", "VPN " + name}, {"service_name", service}, {"service_type", type}};
}

class PanelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test when the operator fails to start, so no test body runs
    // against a null panel.
    ASSERT_TRUE(op.start());
    panel = op.module<standin::Panel>("panel");
    ASSERT_NE(panel, nullptr);
    standin::PanelAccount alice{.login = "alice", .password = "pw", .token = "tok-alice", .userId = 7};
    alice.keys = base::Json::array({key("home", " WireGuard-TURN "), key("plain", "wireguard"),
                                    key("relay", "turn"), key("svc1:office", "wg-turn")});
    alice.configs = {{"svc:1/2", "[Interface]\nPrivateKey = x\n"}};
    panel->setAccounts({alice});
    // The doubled trailing slash lets the login test check that SetBase strips it before paths are
    // appended.
    client.SetBase(op.baseURL() + "//");
  }

  // Returns an empty RecordedRequest when nothing was recorded, so tests can read headers without
  // a guard.
  standin::RecordedRequest last() {
    auto all = op.requests();
    return all.empty() ? standin::RecordedRequest{} : all.back();
  }

  standin::Operator op;
  standin::Panel* panel = nullptr;
  panel::Client client;
};

TEST_F(PanelClient, LoginSendsTheEnvelopeAndKeepsTokenAndLogin) {
  auto r = client.Login("alice", "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "tok-alice");
  EXPECT_EQ(r->User.ID, 7);
  EXPECT_EQ(r->User.Keys.size(), 4u);
  EXPECT_EQ(client.Token(), "tok-alice");
  EXPECT_EQ(client.LoginName(), "alice");

  auto req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/client/login");  // no double slash from the trailing "/" of the base
  EXPECT_EQ(req.body, R"({"login":"alice","password":"pw"})");
  EXPECT_EQ(req.headers["content-type"], "application/json");
  EXPECT_EQ(req.headers["accept"], "application/json");
  // The expected user agent is a fixed string, so a change to the client's version or platform
  // text changes this test.
  EXPECT_EQ(req.headers["user-agent"], "Kelvo-Vodo-Desktop/1.1.0 (darwin; amd64)");
  EXPECT_EQ(req.headers["x-client-app"], "desktop");
  EXPECT_FALSE(req.headers.contains("authorization"));
}

TEST_F(PanelClient, LoginWithoutUserLoginKeepsTheTypedLogin) {
  // The panel answers with an empty user login, and LoginName falls back to the login the caller
  // typed.
  standin::PanelAccount a{.login = "Bob", .password = "pw", .token = "tok-bob", .userLogin = ""};
  panel->setAccounts({a});
  auto r = client.Login("Bob", "pw");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->User.Login, "");
  EXPECT_EQ(client.LoginName(), "Bob");
}

TEST_F(PanelClient, ListingSendsTheBearerOnlyWithAToken) {
  // Without a token no authorization header appears, and the panel's refusal surfaces as
  // "authentication required".
  auto anonymous = client.ListKeys();
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "authentication required");
  EXPECT_FALSE(last().headers.contains("authorization"));

  // RestoreToken sets token and login without sending a login request.
  client.RestoreToken("tok-alice", "alice");
  auto keys = client.ListKeys();
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->size(), 4u);
  EXPECT_EQ(last().headers["authorization"], "Bearer tok-alice");
  EXPECT_EQ(last().headers["accept"], "application/json");
}

TEST_F(PanelClient, WireGuardTurnFilterKeepsOrderAndMatchesLoosely) {
  client.RestoreToken("tok-alice", "alice");
  auto keys = client.ListWireGuardTurnKeys();
  ASSERT_TRUE(keys) << keys.error().message();
  // Only the first key, whose type has padding and mixed case, and the fourth, "wg-turn", pass;
  // the plain and relay types are dropped, and panel order is kept.
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].Name, "home");
  EXPECT_EQ((*keys)[1].Name, "svc1:office");

  standin::PanelAccount none{.login = "alice", .password = "pw", .token = "tok-alice"};
  none.keys = base::Json::array({key("a", "wireguard")});
  panel->setAccounts({none});
  // A list with no matching key yields an empty success, not an error.
  auto empty = client.ListWireGuardTurnKeys();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(PanelClient, ErrorAnswersBecomeThePanelMessageOrTheStatusForm) {
  // 987 characters plus the 13 of the two tags make exactly 1000, so the cut at 200 is visible.
  std::string html = "<html>" + std::string(987, 'x') + "</html>";
  ASSERT_EQ(html.size(), 1000u);
  // A JSON error field with text yields that text alone; otherwise the message is "HTTP <status>:
  // " plus the body, cut to 200 characters with an ellipsis when longer, so an empty body ends at
  // the space and an empty error shows the raw body; a 200 answer that is not JSON reports
  // "invalid JSON".
  struct Case {
    standin::ScriptedAnswer fault;
    std::string want;
  } cases[] = {
      {{401, R"({"error": "invalid token"})"}, "invalid token"},
      {{502, html, "text/html"}, "HTTP 502: " + html.substr(0, 200) + "\u2026"},
      {{500, ""}, "HTTP 500: "},
      {{403, R"({"error": ""})"}, R"(HTTP 403: {"error": ""})"},
      {{200, "<html>maintenance</html>", "text/html"}, "invalid JSON"},
  };
  client.RestoreToken("tok-alice", "alice");
  for (const auto& c : cases) {
    // Each case overwrites the fault scripted for the keys endpoint by the previous one.
    panel->setFault("keys", c.fault);
    auto r = client.ListKeys();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  panel->setFault("login", standin::ScriptedAnswer{401, R"({"error":"wrong password"})"});
  auto login = client.Login("alice", "nope");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message(), "wrong password");
  EXPECT_EQ(client.Token(), "tok-alice");  // a refused sign-in changes nothing
}

TEST_F(PanelClient, DownloadEscapesTheReferenceAsOneSegment) {
  client.RestoreToken("tok-alice", "alice");
  // The reference holds ':' and '/'; only the slash is percent-encoded, keeping it one path
  // segment.
  auto conf = client.DownloadKey("svc:1/2");
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(*conf, "[Interface]\nPrivateKey = x\n");
  auto req = last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/client/keys/svc:1%2F2/download");
  EXPECT_EQ(req.headers["authorization"], "Bearer tok-alice");
  EXPECT_EQ(req.headers["user-agent"], "Kelvo-Vodo-Desktop/1.1.0 (darwin; amd64)");
  // A download is a plain GET with no content-type or accept header, unlike the JSON calls.
  EXPECT_FALSE(req.headers.contains("content-type"));
  EXPECT_FALSE(req.headers.contains("accept"));

  auto missing = client.DownloadKey("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "key not found");

  // Logout clears both token and login name, yet a later download is still sent.
  client.Logout();
  EXPECT_EQ(client.Token(), "");
  EXPECT_EQ(client.LoginName(), "");
  auto anonymous = client.DownloadKey("svc:1/2");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "invalid token");
  ASSERT_TRUE(last().headers.contains("authorization"));  // "Bearer " with nothing after it
  EXPECT_EQ(last().headers["authorization"], "Bearer");

  panel->setFault("download", standin::ScriptedAnswer{502, "<html>bad gateway</html>", "text/html"});
  auto html = client.DownloadKey("svc:1/2");
  ASSERT_FALSE(html);
  // A download error with a non-JSON body reports only the status, unlike ListKeys, which includes
  // the body.
  EXPECT_EQ(html.error().message(), "download HTTP 502");
}

// "." and ".." would be dot segments: the request, with the session token, would go to
// /api/client/keys/download or /api/client/download instead.
TEST_F(PanelClient, DotReferencesAreRefusedBeforeAnyRequest) {
  client.RestoreToken("tok-alice", "alice");
  for (std::string ref : {".", ".."}) {
    auto r = client.DownloadKey(ref);
    ASSERT_FALSE(r) << ref;
    EXPECT_EQ(r.error().message(), "invalid key reference \"" + ref + "\"");
  }
  // Read through op.requests() because last() cannot tell an empty list from a request with no
  // target.
  EXPECT_TRUE(op.requests().empty());
  // Dots inside a reference are one segment like any other text.
  EXPECT_FALSE(client.DownloadKey("..."));
  EXPECT_EQ(last().target, "/api/client/keys/.../download");
}

TEST_F(PanelClient, AnswersAreCutAtEightMebibytes) {
  standin::PanelAccount big{.login = "alice", .password = "pw", .token = "tok-alice"};
  // The config is 4096 bytes longer than panel::kMaxBody.
  big.configs = {{"big", std::string(panel::kMaxBody + 4096, 'a')}};
  panel->setAccounts({big});
  client.RestoreToken("tok-alice", "alice");
  auto conf = client.DownloadKey("big");
  ASSERT_TRUE(conf) << conf.error().message();
  // The body is truncated to exactly kMaxBody and the download still succeeds instead of failing.
  EXPECT_EQ(conf->size(), panel::kMaxBody);
}

TEST_F(PanelClient, TransportErrorsPassThroughUnchanged) {
  // With the operator stopped, the connection is refused and the transport error text is returned
  // without panel wording added.
  op.stop();
  auto r = client.Login("alice", "pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::hasPrefix(r.error().message(), "Post \"" + op.baseURL() + "/api/client/login\": dial tcp "))
      << r.error().message();
  EXPECT_TRUE(base::hasSuffix(r.error().message(), "connection refused")) << r.error().message();
}

TEST(PanelBase, SetBaseDropsTrailingSlashesAndIgnoresEmpty) {
  // The constructor trims like SetBase; an empty SetBase keeps the previous base, and any number
  // of trailing slashes is removed.
  panel::Client c("http://a.example/");
  EXPECT_EQ(c.Base(), "http://a.example");
  c.SetBase("");
  EXPECT_EQ(c.Base(), "http://a.example");
  c.SetBase("http://b.example///");
  EXPECT_EQ(c.Base(), "http://b.example");
}

TEST(PanelKey, EncodesEveryFieldAndDecodesLoosely) {
  panel::Key k{.ID = 3, .Name = "svc:home", .TrafficLimitGB = 10.0};
  // Encoding writes every field in a fixed order, including empty values; 10.0 prints as 10 and an
  // unset remaining-bytes value is null.
  EXPECT_EQ(base::marshal(panel::toJson(k)),
            R"({"id":3,"name":"svc:home","vpn_name":"","service_name":"","service_type":"","date":"",)"
            R"("frozen":false,"traffic_spent_bytes":0,"traffic_limit_gb":10,"traffic_infinite":false,)"
            R"("traffic_remaining_bytes":null})");

  // Unknown keys such as extra are ignored and missing fields keep their defaults; decoding the
  // re-encoded key gives an equal value.
  auto decoded = panel::keyFromJson(
      base::Json::parse(R"({"id":3,"name":"svc:home","traffic_limit_gb":10,"traffic_remaining_bytes":5,"extra":[1]})"));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->TrafficLimitGB, 10.0);
  EXPECT_EQ(decoded->TrafficRemainingBytes, 5);
  auto back = panel::keyFromJson(panel::toJson(*decoded));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *decoded);

  // A type mismatch is an error naming the field and the expected type, and a JSON null list
  // decodes to an empty vector.
  auto wrong = panel::keyFromJson(base::Json::parse(R"({"id":"3"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), R"(json: cannot unmarshal string into field "id" of type int64)");
  auto nulls = panel::keysFromJson(base::Json(nullptr));
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->empty());
}

}  // namespace
