// The WeChat iLink bot API client: the request envelope and headers, the
// login QR code and its status poll, the lifecycle notices, the long-poll
// for messages, text replies and the media CDN.
//
// One Client is shared by the long-poll loop, every user's turn and every
// question an agent sends; requests are independent and may run from any
// thread at once. The token and base address change only through the login
// paths (SetToken, SetBaseURL), which run while no turn uses the client;
// they are still read under a lock so a concurrent reader sees one value or
// the other, whole.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace base {
class HttpClient;
}

namespace qx::weixin {

// The iLink bot API and the media CDN; settings may name others (tests).
extern const char* const kDefaultBaseURL;
extern const char* const kDefaultCdnBase;

// A failed API call. Its text is "%s %s HTTP %d ret=%v errcode=%v: %s".
struct ApiError : base::ErrorPayload {
  std::string method;
  std::string path;
  int http = 0;
  std::optional<long long> ret;
  std::optional<long long> errcode;
  std::string msg;
  std::string raw;

  std::string Text() const;
};

base::Error MakeApiError(ApiError e);
// An ApiError whose ret or errcode is -14 (the token has gone stale).
bool IsStaleToken(const base::Error& err);

struct QRCode {
  std::string qrcode;
  std::string img_content;  // a link to a page showing the code, or empty
};

// What one poll of the QR status says.
struct LoginStatus {
  bool confirmed = false;
  std::string bot_token;
  std::string base_url;
  std::string bot_id;
  std::string user_id;
  bool already_bound = false;
  bool scanned = false;
  bool needs_pairing_code = false;
  bool pairing_code_blocked = false;
  bool expired = false;
  std::string redirect_host;  // with a scheme, without a trailing "/"
};

// Reads a status reply (exposed for tests).
LoginStatus ParseLoginStatus(const nlohmann::ordered_json& j);

struct Updates {
  std::string cursor;  // the new get_updates_buf, or empty
  std::vector<nlohmann::ordered_json> msgs;
};

class Client {
 public:
  explicit Client(std::string base_url = kDefaultBaseURL, std::string cdn_base = kDefaultCdnBase);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string Token() const;
  void SetToken(std::string token);
  std::string BaseURL() const;
  void SetBaseURL(std::string url);
  const std::string& CdnBase() const { return cdn_base_; }

  // One API call: `body` (may be null) is sent as JSON with the protocol's
  // headers; the reply must be a JSON object and is judged by its status,
  // ret and errcode. Returns the reply object.
  [[nodiscard]] base::Result<nlohmann::ordered_json> Do(const base::ContextPtr& ctx,
                                                        std::string_view method,
                                                        std::string_view path,
                                                        const nlohmann::ordered_json* body,
                                                        bool authenticated,
                                                        base::Clock::duration timeout);

  [[nodiscard]] base::Result<QRCode> FetchLoginQRCode(const base::ContextPtr& ctx,
                                                      const std::vector<std::string>& tokens);
  // A time-out of the request itself reads as a plain "wait" status.
  [[nodiscard]] base::Result<LoginStatus> PollLoginStatus(const base::ContextPtr& ctx,
                                                          std::string_view qrcode,
                                                          std::string_view pairing_code);
  [[nodiscard]] base::Status NotifyLifecycle(const base::ContextPtr& ctx, std::string_view path);
  [[nodiscard]] base::Status SendMessage(const base::ContextPtr& ctx, std::string_view user_id,
                                         std::string_view context_token, std::string_view text);
  [[nodiscard]] base::Result<Updates> GetUpdates(
      const base::ContextPtr& ctx, std::string_view cursor,
      base::Clock::duration timeout = std::chrono::seconds(60));
  // One long-poll within 40 s: false only for a stale token or HTTP 401.
  bool ProbeToken(const base::ContextPtr& ctx, std::string_view cursor);

  // GET of a media address (already checked) within 60 s, status 200, at
  // most 100 MiB.
  [[nodiscard]] base::Result<std::string> Download(const base::ContextPtr& ctx,
                                                   const std::string& url);

 private:
  mutable std::mutex mu_;
  std::string base_url_;
  std::string token_;
  const std::string cdn_base_;
  std::unique_ptr<base::HttpClient> http_;
};

// "zodovuze-weixin:<unix ms>-<4 hex digits>".
std::string GenerateClientID();
// "kiv-harness/<version> (<platform>)".
std::string BotAgent();

}  // namespace qx::weixin
