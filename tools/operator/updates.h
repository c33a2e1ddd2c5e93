// The desktop update endpoint of the operator stand-in and the update files it points to.
// The manifest is answered only to the right bearer token; every platform the client asks
// for is kept; files are served under /updates/ with modes that fail, cut, overflow or hold
// a download.
//
// Manifest: GET /api/kelvo-turn/desktop-update?platform=<key>
// Files:    GET /updates/<name>
//
// Scenario key "desktop_update":
//   {"bearer": "...", "version": "1.2.0", "urls": {"darwin-amd64": "http://..."},
//    "sha256": {"darwin-amd64": "<64 hex digits>"},  // optional: sent beside "urls"
//    "signing_seed": "<base64 of 32 bytes>",  // optional: every manifest answer carries
//                                   // X-Kelvo-Signature, the Ed25519 signature of its body
//                                   // by the key of this seed, in base64
//    "form": "general" | "fixed",   // fixed: "urls" also holds a number for another
//                                   // platform, so only the fixed form reads it
//    "answer": {"status": 500, "body": "..."},  // optional: every authorised request gets this
//    "hang": true,                  // optional: headers, then silence until the client leaves
//    "files": {"Kelvo.dmg": {"body": "..."} | {"file": "/path"}},
//    "file_mode": {"mode": "ok|fail|truncate|oversize|hold", "status": 404}}
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "operator/standin.h"

namespace standin {

class Updates final : public Module {
 public:
  static constexpr const char* kPath = "/api/kelvo-turn/desktop-update";
  static constexpr const char* kFilesPath = "/updates/";
  static constexpr const char* kDefaultBearer = "standin-update-bear";

  enum class Form { General, Fixed };

  struct FileMode {
    enum Kind {
      Ok,
      Fail,      // `status` with a short body
      Truncate,  // announces the whole length, sends half, closes
      Oversize,  // announces a length beyond any cap, sends a little, closes
      Hold,      // sends half, waits for release(), then the rest
    } kind = Ok;
    int status = 404;
  };

  std::string name() const override { return "updates"; }
  void configure(const base::Json& scenario) override;
  std::vector<Route> routes() override;

  void setBearer(std::string bearer);
  void setManifest(std::string version, std::map<std::string, std::string> urls, Form form = Form::General);
  // The "sha256" object of the manifest (none when empty).
  void setDigests(std::map<std::string, std::string> sha256);
  // Signs every manifest answer with the Ed25519 key of this 32-byte seed; empty: unsigned.
  void signWith(std::string seed);
  // Every authorised manifest request gets this status and body until clearAnswer().
  void setAnswer(int status, std::string body);
  void clearAnswer();
  // Manifest requests get headers and then nothing, until the client gives up.
  void setHang(bool hang);
  void setFile(const std::string& name, std::string bytes);
  void setFileMode(FileMode mode);
  // Lets held downloads finish.
  void release();

  // The "platform" query of every manifest request, in order ("" when absent).
  std::vector<std::string> platforms();
  // The address of a file on this server (the stand-in's base URL + /updates/<name>).
  static std::string fileURL(const std::string& baseURL, const std::string& name);

 private:
  base::ServerResponse manifest(const base::ServerRequest& req);
  base::ServerResponse signedLocked(base::ServerResponse resp) const;
  base::ServerResponse file(const base::ServerRequest& req);

  std::mutex mu_;
  std::string bearer_ = kDefaultBearer;
  std::string version_;
  std::map<std::string, std::string> urls_;
  std::map<std::string, std::string> sha256_;
  std::string signingSeed_;
  Form form_ = Form::General;
  std::optional<std::pair<int, std::string>> answer_;
  bool hang_ = false;
  std::map<std::string, std::string> files_;
  FileMode fileMode_;
  bool releasedFlag_ = false;
  std::vector<std::string> platforms_;
};

}  // namespace standin
