#include "base/http_client.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

// Types and constants only: every libcurl function is reached through the
// table below, filled by dlopen on first use.
#include <curl/curl.h>

#include "base/strings.h"

namespace base {

const Error kHttpTimeout("http timeout");

namespace {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_strerror) multi_strerror;
};

Result<const CurlApi*> LoadCurl() {
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Fail("load libcurl: " + std::string(why ? why : "unknown error") +
                " (the libcurl4 package provides it)");
  }
  static CurlApi api;
  bool ok = true;
  auto sym = [&](auto& fn, const char* name) {
    void* p = dlsym(lib, name);
    if (p == nullptr) ok = false;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  sym(api.global_init, "curl_global_init");
  sym(api.easy_init, "curl_easy_init");
  sym(api.easy_setopt, "curl_easy_setopt");
  sym(api.easy_getinfo, "curl_easy_getinfo");
  sym(api.easy_reset, "curl_easy_reset");
  sym(api.easy_cleanup, "curl_easy_cleanup");
  sym(api.easy_strerror, "curl_easy_strerror");
  sym(api.slist_append, "curl_slist_append");
  sym(api.slist_free_all, "curl_slist_free_all");
  sym(api.multi_init, "curl_multi_init");
  sym(api.multi_add_handle, "curl_multi_add_handle");
  sym(api.multi_remove_handle, "curl_multi_remove_handle");
  sym(api.multi_perform, "curl_multi_perform");
  sym(api.multi_poll, "curl_multi_poll");
  sym(api.multi_wakeup, "curl_multi_wakeup");
  sym(api.multi_info_read, "curl_multi_info_read");
  sym(api.multi_cleanup, "curl_multi_cleanup");
  sym(api.multi_strerror, "curl_multi_strerror");
  if (!ok) return Fail("load libcurl: libcurl.so.4 is older than 7.68 (curl_multi_wakeup missing)");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return Fail("load libcurl: curl_global_init failed");
  return &api;
}

Result<const CurlApi*> Curl() {
  static const Result<const CurlApi*> loaded = LoadCurl();
  return loaded;
}

// libcurl is told not to touch signal dispositions (they are process-wide
// and other threads run transfers too), so a write to a socket the peer has
// closed could raise SIGPIPE and end the program. SIGPIPE is blocked on the
// transferring thread instead, and one raised meanwhile is consumed before
// the mask is restored.
class BlockSigpipe {
 public:
  BlockSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set_, &old);
    was_blocked_ = sigismember(&old, SIGPIPE) == 1;
  }
  ~BlockSigpipe() {
    if (was_blocked_) return;
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  sigset_t set_;
  bool was_blocked_ = false;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string Prefix(const HttpRequest& req) {
  return req.method + " \"" + RedactUrl(req.url) + "\"";
}

int ToMillis(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0 && d.count() > 0) ms = 1;
  return static_cast<int>(std::min<long long>(ms, 1LL << 30));
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  const HttpClient::BodyFunc* on_body = nullptr;
  const HttpClient::HeadFunc* on_head = nullptr;
  bool follow = false;

  HttpResponse head;
  int block_status = 0;  // status line of the header block being read
  HttpHeaders block_headers;
  bool head_done = false;      // the final header block is complete
  bool head_reported = false;  // on_head was called
  bool stopped = false;        // a callback asked to stop

  // Response-header time-out: waiting from wait_start (known once the
  // request has been sent) until head_done.
  Clock::time_point start;
  // When the last body bytes (or the end of the headers) came: the idle
  // time-out counts from here.
  Clock::time_point last_data;
  Clock::time_point wait_start;
  bool wait_known = false;

  // Set by the context's cancel callback, which may outlive this record.
  std::shared_ptr<std::atomic<bool>> canceled = std::make_shared<std::atomic<bool>>(false);

  void FinishHead() {
    if (head_done) return;
    head_done = true;
    last_data = Clock::now();
    head.status = block_status;
    head.headers = std::move(block_headers);
    block_headers.clear();
  }

  // Returns false when the caller wants no more.
  bool ReportHead() {
    if (head_reported) return true;
    head_reported = true;
    char* url = nullptr;
    if (api->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr)
      head.url = url;
    if (on_head != nullptr && *on_head && !(*on_head)(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->block_status = 0;
    t->block_headers.clear();
    if (size_t sp = line.find(' '); sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9';
           ++i) {
        code = code * 10 + (line[i] - '0');
      }
      t->block_status = code;
    }
    return len;
  }
  if (line.empty()) {
    int s = t->block_status;
    if (s >= 100 && s < 200) return len;  // interim response: the real one follows
    if (t->follow && s >= 300 && s < 400 && !HeaderValue(t->block_headers, "Location").empty()) {
      // libcurl follows it: the wait for the next response's headers starts now.
      t->wait_start = Clock::now();
      t->wait_known = true;
      return len;
    }
    t->FinishHead();
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->block_headers.empty()) {
    auto& v = t->block_headers.back().second;
    v.push_back(' ');
    v.append(Trim(line));
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->block_headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                std::string(Trim(line.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->FinishHead();
  t->last_data = Clock::now();
  if (!t->ReportHead()) return 0;
  if (!(*t->on_body)(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

bool IsCredentialHeader(std::string_view name) {
  std::string lower = ToLowerAscii(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower.find("key") != std::string::npos || lower.find("token") != std::string::npos;
}

// The user info of a URL ("user:pass" of "http://user:pass@host/"), or empty.
std::string_view UserInfo(std::string_view url) {
  size_t scheme = url.find("://");
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string_view authority = url.substr(host, url.find_first_of("/?#", host) - host);
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

// libcurl's error texts name hosts, and for some failures a URL; the secrets
// a request carries are taken out of them whatever they say.
std::string Scrub(std::string text, const HttpRequest& req, std::string_view proxy) {
  std::vector<std::string_view> secrets;
  for (const auto& [k, v] : req.headers) {
    if (!IsCredentialHeader(k) || v.empty()) continue;
    secrets.push_back(v);
    // "Bearer <key>": the key alone too.
    if (size_t sp = std::string_view(v).rfind(' ');
        sp != std::string_view::npos && sp + 1 < v.size()) {
      secrets.push_back(std::string_view(v).substr(sp + 1));
    }
  }
  if (size_t q = req.url.find_first_of("?#"); q != std::string::npos && q + 1 < req.url.size()) {
    secrets.push_back(std::string_view(req.url).substr(q + 1));
  }
  if (auto info = UserInfo(req.url); !info.empty()) secrets.push_back(info);
  if (auto info = UserInfo(proxy); !info.empty()) secrets.push_back(info);
  // Longest first, so that a value is not half replaced by a part of it.
  std::sort(secrets.begin(), secrets.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view s : secrets) text = ReplaceAll(text, s, "[redacted]");
  return text;
}

bool BadHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::string RedactUrl(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  std::string out;
  size_t scheme = url.find("://");
  size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = url.find('/', host);
  std::string_view authority =
      url.substr(host, path == std::string_view::npos ? url.npos : path - host);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  out.append(url.substr(0, host));
  out.append(authority.substr(at + 1));
  if (path != std::string_view::npos) out.append(url.substr(path));
  return out;
}

std::string ProxyFromEnvironment(std::string_view url) {
  size_t colon = url.find("://");
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string proxy;
  if (scheme == "http") {
    proxy = GetEnv("http_proxy");
    // Under CGI, HTTP_PROXY can be set by a request's "Proxy:" header.
    if (proxy.empty() && std::getenv("REQUEST_METHOD") == nullptr) proxy = GetEnv("HTTP_PROXY");
  } else if (scheme == "https") {
    proxy = GetEnv("https_proxy");
    if (proxy.empty()) proxy = GetEnv("HTTPS_PROXY");
  }
  if (proxy.empty()) proxy = GetEnv("all_proxy");
  if (proxy.empty()) proxy = GetEnv("ALL_PROXY");
  return proxy;
}

struct HttpClient::Handle {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;  // owns the connection cache that keeps connections alive
  char errbuf[CURL_ERROR_SIZE];

  ~Handle() {
    if (multi != nullptr) api->multi_cleanup(multi);
    if (easy != nullptr) api->easy_cleanup(easy);
  }
};

struct HttpClient::Pool {
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu;
  std::vector<std::shared_ptr<Handle>> idle;
};

HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) {}
HttpClient::~HttpClient() = default;

HttpClient& DefaultHttpClient() {
  static HttpClient* client = new HttpClient();
  return *client;
}

Result<HttpResponse> HttpClient::Do(const ContextPtr& ctx, const HttpRequest& req) {
  std::string body;
  bool truncated = false;
  auto head = Stream(ctx, req, [&](std::string_view chunk) {
    if (req.max_body_bytes > 0 && body.size() + chunk.size() > req.max_body_bytes) {
      body.append(chunk.substr(0, req.max_body_bytes - body.size()));
      truncated = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (!head) return head;
  head->body = std::move(body);
  head->truncated = truncated;
  return head;
}

Result<HttpResponse> HttpClient::Stream(const ContextPtr& ctx, const HttpRequest& req,
                                        const BodyFunc& on_body, const HeadFunc& on_head) {
  if (ctx && ctx->Done()) return Fail(Wrap(ctx->Err(), Prefix(req)));
  auto api_or = Curl();
  if (!api_or) return Fail(Wrap(api_or.error(), Prefix(req)));
  const CurlApi* api = *api_or;

  for (const auto& [k, v] : req.headers) {
    if (k.empty() || BadHeaderText(k) || k.find(':') != std::string::npos || BadHeaderText(v)) {
      return Fail(Prefix(req) + ": invalid header field " +
                  std::string(BadHeaderText(k) ? "name" : k));
    }
  }

  std::shared_ptr<Handle> h;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      h = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!h) {
    h = std::make_shared<Handle>();
    h->api = api;
    h->easy = api->easy_init();
    h->multi = api->multi_init();
    if (h->easy == nullptr || h->multi == nullptr) return Fail(Prefix(req) + ": curl init failed");
  } else {
    api->easy_reset(h->easy);
  }
  CURL* e = h->easy;

  Transfer t;
  t.api = api;
  t.easy = e;
  t.on_body = &on_body;
  t.on_head = &on_head;
  t.follow = req.max_redirects > 0;

  curl_slist* headers = nullptr;
  bool has_content_type = false, has_expect = false;
  for (const auto& [k, v] : req.headers) {
    has_content_type = has_content_type || EqualsIgnoreCase(k, "Content-Type");
    has_expect = has_expect || EqualsIgnoreCase(k, "Expect");
    // "Name:" with nothing after it would remove the header; "Name;" sends it empty.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = api->slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip, and no form content type made up
  // for bodies whose type the caller did not give.
  if (!has_expect) headers = api->slist_append(headers, "Expect:");
  if (!has_content_type) headers = api->slist_append(headers, "Content-Type:");

  h->errbuf[0] = '\0';
  api->easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  api->easy_setopt(e, CURLOPT_URL, req.url.c_str());
  api->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api->easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  api->easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  api->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ToMillis(req.connect_timeout)));
  if (req.total_timeout.count() > 0) {
    api->easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ToMillis(req.total_timeout)));
  }
  if (t.follow) {
    api->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  if (!req.ca_file.empty()) api->easy_setopt(e, CURLOPT_CAINFO, req.ca_file.c_str());
  const std::string proxy = ProxyFromEnvironment(req.url);
  if (!proxy.empty()) api->easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // copied by libcurl

  const std::string& m = req.method;
  if (m == "HEAD") {
    api->easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH") {
    api->easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    api->easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (m != "POST") api->easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    api->easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  api->easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  api->easy_setopt(e, CURLOPT_HEADERDATA, &t);
  api->easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  api->easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // Cancellation wakes the poll below at once. The callback keeps the
  // handle alive in case it runs after this call has returned it.
  uint64_t cancel_id = 0;
  if (ctx) {
    cancel_id = ctx->OnCancel([flag = t.canceled, h] {
      flag->store(true, std::memory_order_relaxed);
      h->api->multi_wakeup(h->multi);
    });
  }

  BlockSigpipe no_sigpipe;
  t.start = Clock::now();
  bool header_timed_out = false;
  bool idle_timed_out = false;
  Error loop_err;
  api->multi_add_handle(h->multi, e);
  while (true) {
    int running = 0;
    CURLMcode mc = api->multi_perform(h->multi, &running);
    if (mc != CURLM_OK) {
      loop_err = Error(Prefix(req) + ": " + api->multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (t.canceled->load(std::memory_order_relaxed)) break;
    int wait_ms = 1000;
    if (!t.head_done && req.header_timeout.count() > 0) {
      if (!t.wait_known) {
        curl_off_t sent_us = 0;  // when the request started going out
        if (api->easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent_us) == CURLE_OK &&
            sent_us > 0) {
          t.wait_start = t.start + std::chrono::microseconds(sent_us);
          t.wait_known = true;
        }
      }
      if (t.wait_known) {
        auto left = t.wait_start + req.header_timeout - Clock::now();
        if (left <= Clock::duration::zero()) {
          header_timed_out = true;
          break;
        }
        wait_ms = std::min(wait_ms, ToMillis(left));
      }
    }
    if (t.head_done && req.idle_timeout.count() > 0) {
      auto left = t.last_data + req.idle_timeout - Clock::now();
      if (left <= Clock::duration::zero()) {
        idle_timed_out = true;
        break;
      }
      wait_ms = std::min(wait_ms, ToMillis(left));
    }
    mc = api->multi_poll(h->multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      loop_err = Error(Prefix(req) + ": " + api->multi_strerror(mc));
      break;
    }
  }
  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = api->multi_info_read(h->multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  api->multi_remove_handle(h->multi, e);  // aborts a transfer still running
  if (ctx) ctx->RemoveOnCancel(cancel_id);
  api->easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  api->slist_free_all(headers);
  std::string curl_text =
      Scrub(h->errbuf[0] != '\0' ? std::string(h->errbuf) : std::string(api->easy_strerror(rc)),
            req, proxy);
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.size() < Pool::kMaxIdle) pool_->idle.push_back(std::move(h));
  }

  if (t.canceled->load(std::memory_order_relaxed) ||
      (rc != CURLE_OK && !t.stopped && ctx && ctx->Done())) {
    return Fail(Wrap(ctx->Err(), Prefix(req)));
  }
  if (header_timed_out)
    return Fail(WrapWithText(kHttpTimeout, Prefix(req) + ": timeout awaiting response headers"));
  if (idle_timed_out) {
    return Fail(WrapWithText(
        kHttpTimeout, Prefix(req) + ": no data received for " + FormatDuration(req.idle_timeout)));
  }
  if (loop_err) return Fail(loop_err);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stopped)) {
    std::string text = Prefix(req) + ": " + curl_text;
    if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(WrapWithText(kHttpTimeout, std::move(text)));
    return Fail(std::move(text));
  }
  t.FinishHead();
  t.ReportHead();
  return std::move(t.head);
}

}  // namespace base
