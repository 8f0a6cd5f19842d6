/*
 * Talks to the iLink bot API over HTTP with JSON bodies. The API calls go through Do, which joins
 * the current base address with a path, adds the headers and turns the reply into a JSON object or
 * an ApiError; the methods around it build bodies and pick fields out of replies. Download goes
 * straight to the HTTP client instead and sends none of those headers. The token and base address
 * sit behind one mutex and are copied out, so no lock is held while a request runs. SetToken has
 * to come before the authenticated calls, which otherwise go out without an Authorization header.
 */
#include "harness/weixin/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <utility>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/config/config.h"

namespace qx::weixin {
namespace {

using base::Json;

constexpr char kQRCodePath[] = "ilink/bot/get_bot_qrcode?bot_type=3";
constexpr char kStatusPath[] = "ilink/bot/get_qrcode_status?qrcode=";
constexpr char kUpdatesPath[] = "ilink/bot/getupdates";
constexpr char kSendPath[] = "ilink/bot/sendmessage";
constexpr size_t kMaxReplyBytes = size_t{32} << 20;
constexpr size_t kMaxMediaBytes = size_t{100} << 20;

uint32_t RandomU32() {
  // One generator per thread: std::mt19937 has no locking and requests may run on several threads
  // at once.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

// Nothing is returned for a missing field or a non-number, so the string "0" counts as absent. A
// fraction is cut towards zero: -14.0 reads as -14.
std::optional<long long> NumberField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  if (it->is_number_unsigned()) return static_cast<long long>(it->get<unsigned long long>());
  return it->get<long long>();
}

std::string StringField(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool TrueField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::string Num(const std::optional<long long>& v) {
  return v ? std::to_string(*v) : std::string("<nil>");
}

Json BaseInfo() {
  Json j = Json::object();
  j["channel_version"] = "2.4.6";
  j["bot_agent"] = BotAgent();
  return j;
}

}  // namespace

const char* const kDefaultBaseURL = "https://ilinkai.weixin.qq.com";
const char* const kDefaultCdnBase = "https://novac2c.cdn.weixin.qq.com";

std::string ApiError::Text() const {
  return fmt::format("{} {} HTTP {} ret={} errcode={}: {}", method, path, http, Num(ret),
                     Num(errcode), msg);
}

base::Error MakeApiError(ApiError e) {
  // The text is built first because the next line moves e into the payload.
  std::string text = e.Text();
  return base::Error(std::move(text), std::make_shared<ApiError>(std::move(e)));
}

bool IsStaleToken(const base::Error& err) {
  const ApiError* e = base::As<ApiError>(err);
  // The pointer is null for an error that carries no ApiError, so transport failures do not count
  // as stale tokens.
  return e && ((e->ret && *e->ret == -14) || (e->errcode && *e->errcode == -14));
}

std::string GenerateClientID() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fmt::format("zodovuze-weixin:{}-{:04x}", ms, RandomU32() % 0xffff);
}

std::string BotAgent() {
#if defined(__x86_64__)
  constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "arm64";
#else
  constexpr const char* kArch = "unknown";
#endif
  return fmt::format("kiv-harness/{} (linux/{})", config::Version(), kArch);
}

LoginStatus ParseLoginStatus(const Json& j) {
  LoginStatus s;
  const std::string status = StringField(j, "status");
  s.bot_token = StringField(j, "bot_token");
  // A token decides whatever the status text says: "wait" with a bot_token is confirmed. A status
  // of "confirmed" without a token also sets the flag and leaves bot_token empty.
  if (status == "confirmed" || !s.bot_token.empty()) {
    s.confirmed = true;
    s.base_url = StringField(j, "baseurl");
    if (s.base_url.empty()) s.base_url = StringField(j, "base_url");
    s.bot_id = StringField(j, "ilink_bot_id");
    s.user_id = StringField(j, "ilink_user_id");
    return s;
  }
  // The first match wins, so a true binded_redirect field outranks the status text. A status
  // matching no branch leaves the flags false, which stands for waiting.
  if (status == "binded_redirect" || TrueField(j, "binded_redirect")) {
    s.already_bound = true;
  } else if (status == "expired") {
    s.expired = true;
  } else if (status == "scaned_but_redirect") {
    std::string host = StringField(j, "redirect_host");
    while (!host.empty() && host.back() == '/') host.pop_back();
    if (!host.empty() && host.rfind("http", 0) != 0) host = "https://" + host;
    s.redirect_host = std::move(host);
  } else if (status == "scaned") {
    s.scanned = true;
  } else if (status == "need_verifycode" || TrueField(j, "need_verifycode")) {
    s.needs_pairing_code = true;
  } else if (status == "verify_code_blocked") {
    s.pairing_code_blocked = true;
  }
  return s;
}

Client::Client(std::string base_url, std::string cdn_base)
    : base_url_(std::move(base_url)),
      cdn_base_(std::move(cdn_base)),
      http_(std::make_unique<base::HttpClient>()) {}

// Defined here because the header just forward-declares base::HttpClient, and deleting http_ needs
// the complete type.
Client::~Client() = default;

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::string Client::BaseURL() const {
  std::lock_guard lock(mu_);
  return base_url_;
}

void Client::SetBaseURL(std::string url) {
  std::lock_guard lock(mu_);
  base_url_ = std::move(url);
}

base::Result<Json> Client::Do(const base::ContextPtr& ctx, std::string_view method,
                              std::string_view path, const Json* body, bool authenticated,
                              base::Clock::duration timeout) {
  base::HttpRequest req;
  req.method = std::string(method);
  req.url = JoinURL(BaseURL(), path);
  req.total_timeout = timeout;
  req.max_body_bytes = kMaxReplyBytes;
  // A redirect is not followed, so the token goes to the configured base address alone; a 3xx
  // reply ends as an ApiError below.
  req.max_redirects = 0;
  req.headers = {{"Content-Type", "application/json"},
                 {"AuthorizationType", "ilink_bot_token"},
                 {"X-WECHAT-UIN", base::Base64Encode(std::to_string(RandomU32()))},
                 {"iLink-App-Id", "bot"},
                 {"iLink-App-ClientVersion", "132102"}};
  if (std::string token = Token(); authenticated && !token.empty())
    req.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) req.body = base::JsonWrite(*body);
  auto resp = http_->Do(ctx, req);
  // Passed on unchanged: PollLoginStatus has to recognise the time-out in it, which an ApiError
  // would hide.
  if (!resp) return base::Fail(resp.error());

  // Filled in before the reply is judged, so that an unreadable one still reports its HTTP status
  // and raw body.
  ApiError e;
  e.method = req.method;
  e.path = std::string(path);
  e.http = resp->status;
  e.raw = resp->body;
  // A cut-off body is not parsed at all. The "too large" text is dropped below, where the reply
  // gets the same message as malformed JSON.
  auto parsed = resp->truncated ? base::Result<Json>(base::Fail("too large"))
                                : base::JsonParse(resp->body);
  if (!parsed || !parsed->is_object()) {
    e.msg = "响应不是合法 JSON";
    return base::Fail(MakeApiError(std::move(e)));
  }
  Json& j = *parsed;
  e.ret = NumberField(j, "ret");
  e.errcode = NumberField(j, "errcode");
  e.msg = StringField(j, "errmsg");
  if (resp->status >= 200 && resp->status < 300) {
    // ret decides when present, errcode just in its absence: ret 0 with errcode 5 succeeds,
    // errcode 0 with ret 3 fails. With neither, a 2xx status is enough.
    std::optional<long long> decider = e.ret ? e.ret : e.errcode;
    if (!decider || *decider == 0) return std::move(j);
  }
  return base::Fail(MakeApiError(std::move(e)));
}

base::Result<QRCode> Client::FetchLoginQRCode(const base::ContextPtr& ctx,
                                              const std::vector<std::string>& tokens) {
  Json list = Json::array();
  std::vector<std::string> seen;
  // Trimming comes before the duplicate test, so " a ", "", "a", "b" yields a and b in their first
  // order; ten distinct tokens is the limit.
  for (const auto& t : tokens) {
    std::string v(base::TrimSpace(t));
    if (v.empty() || std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
    seen.push_back(v);
    list.push_back(v);
    if (seen.size() == 10) break;
  }
  Json body = Json::object();
  body["local_token_list"] = std::move(list);
  auto j = Do(ctx, "POST", kQRCodePath, &body, false, std::chrono::seconds(60));
  if (!j) return base::Fail(j.error());
  QRCode qr{StringField(*j, "qrcode"), StringField(*j, "qrcode_img_content")};
  if (qr.qrcode.empty()) return base::Fail("二维码响应缺少 qrcode 字段");
  return qr;
}

base::Result<LoginStatus> Client::PollLoginStatus(const base::ContextPtr& ctx,
                                                  std::string_view qrcode,
                                                  std::string_view pairing_code) {
  std::string path = kStatusPath + base::QueryEscape(qrcode);
  if (!pairing_code.empty()) path += "&verify_code=" + base::QueryEscape(pairing_code);
  auto j = Do(ctx, "GET", path, nullptr, false, std::chrono::seconds(40));
  if (!j) {
    // A time-out while the caller's context is still live is taken as no news, and the empty
    // status lets the caller poll again. When the context itself has ended, the error is returned
    // so that the caller can stop.
    if (base::Is(j.error(), base::kHttpTimeout) && !ctx->Done()) return LoginStatus{};
    return base::Fail(j.error());
  }
  return ParseLoginStatus(*j);
}

base::Status Client::NotifyLifecycle(const base::ContextPtr& ctx, std::string_view path) {
  Json body = Json::object();
  body["base_info"] = BaseInfo();
  auto j = Do(ctx, "POST", path, &body, true, std::chrono::seconds(60));
  if (!j) return base::Fail(j.error());
  return base::Ok();
}

base::Status Client::SendMessage(const base::ContextPtr& ctx, std::string_view user_id,
                                 std::string_view context_token, std::string_view text) {
  Json item = Json::object();
  item["type"] = 1;
  item["text_item"] = Json::object({{"text", std::string(text)}});
  Json msg = Json::object();
  msg["from_user_id"] = "";
  msg["to_user_id"] = std::string(user_id);
  // A new id for each call, so repeating a failed send does not reuse the earlier one.
  msg["client_id"] = GenerateClientID();
  msg["message_type"] = 2;
  msg["message_state"] = 2;
  msg["context_token"] = std::string(context_token);
  msg["item_list"] = Json::array({std::move(item)});
  Json body = Json::object();
  body["msg"] = std::move(msg);
  body["base_info"] = BaseInfo();
  auto j = Do(ctx, "POST", kSendPath, &body, true, std::chrono::seconds(120));
  if (!j) return base::Fail(j.error());
  return base::Ok();
}

base::Result<Updates> Client::GetUpdates(const base::ContextPtr& ctx, std::string_view cursor,
                                         base::Clock::duration timeout) {
  Json body = Json::object();
  body["get_updates_buf"] = std::string(cursor);
  body["base_info"] = BaseInfo();
  auto j = Do(ctx, "POST", kUpdatesPath, &body, true, timeout);
  if (!j) return base::Fail(j.error());
  Updates u;
  // Empty when the reply has no cursor, so a caller has to test it before replacing its own.
  u.cursor = StringField(*j, "get_updates_buf");
  // A missing or non-array msgs is a success with no messages. The elements can be moved because
  // the reply is local.
  if (auto it = j->find("msgs"); it != j->end() && it->is_array()) {
    for (auto& m : *it) u.msgs.push_back(std::move(m));
  }
  return u;
}

bool Client::ProbeToken(const base::ContextPtr& ctx, std::string_view cursor) {
  auto u = GetUpdates(ctx, cursor, std::chrono::seconds(40));
  if (u) return true;
  if (IsStaleToken(u.error())) return false;
  const ApiError* e = base::As<ApiError>(u.error());
  // Time-outs, connection failures and other HTTP errors count as a usable token, since they say
  // nothing about it. Messages fetched by the probe are discarded.
  return !(e && e->http == 401);
}

base::Result<std::string> Client::Download(const base::ContextPtr& ctx, const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  req.total_timeout = std::chrono::seconds(60);
  req.max_body_bytes = kMaxMediaBytes;
  // A redirect could lead anywhere; only the checked address is fetched.
  req.max_redirects = 0;
  auto resp = http_->Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("HTTP {}", resp->status));
  // Passing the limit is an error, so a cut-off file is not handed on as complete.
  if (resp->truncated) return base::Fail("媒体超过 100 MiB");
  return std::move(resp->body);
}

}  // namespace qx::weixin
