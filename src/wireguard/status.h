// The records that travel between the tunnel code, the macOS network code and the
// application: how to bring a tunnel up, a structured failure, and the connection status
// the front end shows.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json_fwd.h"
#include "wireguard/mode.h"

namespace wireguard {

struct UpOptions {
  TunnelMode Mode = TunnelMode::Auto;
  bool FreeTurnRunning = false;
};

// A failure with a machine code ("wg_needs_admin", ...) and a sentence for the user.
// It travels as a base::Error carrying this record; callers find it with
// err.find<ToolError>(), never by its text.
struct ToolError {
  std::string Code;
  std::string UserMessage;
  std::string Detail;
  bool Missing = false;        // the WireGuard tools are missing
  bool NeedsAdmin = false;     // administrator rights may be the cause
  bool SuggestManual = false;  // suggest importing the config in WireGuard.app
  bool PreferManual = false;   // manual import is the recommended way
  bool OfferDownload = false;  // offer the WireGuard download
  bool WireGuardApp = false;   // /Applications/WireGuard.app exists
  std::string Message;

  // UserMessage, else Message, else Detail.
  std::string text() const;
  // The error value carrying this record, with text() as its message.
  base::Error toError() const;
  base::Error toError(base::Error cause) const;
};

struct Status {
  bool Connected = false;
  std::string Interface;
  std::string Endpoint;
  std::int64_t TransferRx = 0;
  std::int64_t TransferTx = 0;
  std::string LatestHand;  // age of the latest handshake as text
  std::string ConfPath;
  std::string KeyName;
  std::string Message;
  std::string UserMessage;
  std::string Detail;     // left out of JSON when empty
  std::string ErrorCode;  // left out of JSON when empty
  bool NeedsAdmin = false;
  bool ToolMissing = false;
  std::string Backend;  // "userspace", "system" or empty
  bool FromCache = false;
  bool SuggestManual = false;
  bool PreferManual = false;
  bool OfferDownload = false;
  bool WireGuardApp = false;
  std::string Platform;
};

// The JSON object the front end reads.
base::Json toJson(const Status& s);

}  // namespace wireguard
