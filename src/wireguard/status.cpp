/*
 * Turns a ToolError into the base::Error that carries it, and a Status into the JSON object the
 * front end reads.
 */
#include "wireguard/status.h"

#include "base/json.h"

namespace wireguard {

// The three texts are tried in this order; a record with all three empty gives an empty message.
std::string ToolError::text() const {
  if (!UserMessage.empty()) return UserMessage;
  if (!Message.empty()) return Message;
  return Detail;
}

base::Error ToolError::toError() const { return base::Error::withRecord(*this, text()); }

base::Error ToolError::toError(base::Error cause) const {
  return base::Error::withRecord(*this, text(), std::move(cause));
}

base::Json toJson(const Status& s) {
  base::Json j;
  j["connected"] = s.Connected;
  j["interface"] = s.Interface;
  j["endpoint"] = s.Endpoint;
  j["transfer_rx"] = s.TransferRx;
  j["transfer_tx"] = s.TransferTx;
  j["latest_handshake"] = s.LatestHand;
  j["conf_path"] = s.ConfPath;
  j["key_name"] = s.KeyName;
  j["message"] = s.Message;
  j["user_message"] = s.UserMessage;
  // Detail and error_code are the only keys left out when empty; every other field is always
  // written, even when false, zero or empty.
  if (!s.Detail.empty()) j["detail"] = s.Detail;
  if (!s.ErrorCode.empty()) j["error_code"] = s.ErrorCode;
  j["needs_admin"] = s.NeedsAdmin;
  j["tool_missing"] = s.ToolMissing;
  j["backend"] = s.Backend;
  j["from_cache"] = s.FromCache;
  j["suggest_manual"] = s.SuggestManual;
  j["prefer_manual"] = s.PreferManual;
  j["offer_download"] = s.OfferDownload;
  j["wireguard_app"] = s.WireGuardApp;
  j["platform"] = s.Platform;
  return j;
}

}  // namespace wireguard
