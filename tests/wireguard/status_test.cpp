/*
 * Checks how a ToolError chooses its text and keeps its fields when wrapped in a base::Error
 * chain, and how a Status turns into JSON with a fixed key order.
 */
#include "wireguard/status.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"

namespace {

using wireguard::ToolError;

// text() prefers UserMessage, then Message, then Detail, as each step here adds the next field.
TEST(ToolError, TextAndType) {
  ToolError detailOnly;
  detailOnly.Detail = "exit status 1";
  EXPECT_EQ(detailOnly.text(), "exit status 1");
  ToolError both;
  both.Detail = "d";
  both.Message = "technical";
  EXPECT_EQ(both.text(), "technical");
  both.UserMessage = "Please sign in as an administrator.";
  EXPECT_EQ(both.text(), "Please sign in as an administrator.");

  both.Code = "wg_needs_admin";
  // The outer error is errorf's wrapper, so is<ToolError> on it is null while find walks the
  // chain. The route error sits two causes down, and the message shows only the user text.
  base::Error wrapped = base::errorf("connect: %w", both.toError(base::Error("route add: denied")));
  EXPECT_EQ(wrapped.message(), "connect: Please sign in as an administrator.");
  EXPECT_EQ(wrapped.is<ToolError>(), nullptr);
  ASSERT_NE(wrapped.find<ToolError>(), nullptr);
  EXPECT_EQ(wrapped.find<ToolError>()->Code, "wg_needs_admin");
  EXPECT_EQ(wrapped.cause()->cause()->message(), "route add: denied");
}

TEST(Status, JsonKeysInOrderWithTwoLeftOutWhenEmpty) {
  wireguard::Status s;
  // A default Status gives 19 keys, and detail and error_code are left out while empty.
  EXPECT_EQ(base::marshal(wireguard::toJson(s)),
            R"({"connected":false,"interface":"","endpoint":"","transfer_rx":0,"transfer_tx":0,)"
            R"("latest_handshake":"","conf_path":"","key_name":"","message":"","user_message":"",)"
            R"("needs_admin":false,"tool_missing":false,"backend":"","from_cache":false,"suggest_manual":false,)"
            R"("prefer_manual":false,"offer_download":false,"wireguard_app":false,"platform":""})");
  s.Connected = true;
  // Five billion does not fit in 32 bits, so this checks that the full 64-bit count comes through.
  s.TransferRx = 5'000'000'000;
  s.Detail = "d";
  s.ErrorCode = "wg_no_config";
  s.Platform = "darwin";
  auto j = wireguard::toJson(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Once set, detail and error_code follow user_message at positions 10 and 11, bringing the count
  // to 21.
  EXPECT_EQ(keys[10], "detail");
  EXPECT_EQ(keys[11], "error_code");
  EXPECT_EQ(keys.size(), 21u);
  EXPECT_EQ(j["transfer_rx"].get<std::int64_t>(), 5'000'000'000);
  EXPECT_EQ(j["error_code"], "wg_no_config");
}

}  // namespace
