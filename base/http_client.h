// HTTP client over libcurl, loaded with dlopen on first use.
//
// libcurl brings dozens of shared libraries with it; mapping them costs every
// process start several milliseconds, so the library is only opened when the
// first request is made (a missing library is an error of that request).
// Nothing here includes curl's headers.
//
// Requests support TLS (the system's CA store, or ca_file), a connection
// set-up time-out (TCP and TLS), a response-header time-out, an overall
// time-out, redirects, streamed bodies and cancellation: when the context
// ends, the transfer is aborted at once and the call returns the context's
// error wrapped with the method and URL, so Is(err, kCanceled) and
// Is(err, kDeadlineExceeded) hold. Proxies come from the usual environment
// variables: http_proxy, https_proxy, all_proxy and no_proxy, each also in
// upper case (HTTP_PROXY is ignored when REQUEST_METHOD is set, as under CGI).
//
// A status other than 2xx is not an error: the caller reads it. Errors are
// transport failures ("POST \"https://host/path\": Connection timed out
// after 30001 milliseconds"); time-outs carry kHttpTimeout. Error texts show
// the URL without its query and user info, and no text this module produces
// carries a header value: the values of credential headers (Authorization,
// Proxy-Authorization, Cookie, and any whose name holds "key" or "token"),
// the URL's query and user info and the proxy's user info are removed from
// libcurl's own texts too, so API keys are not leaked into logs.
//
// Thread-safety: an HttpClient may be used from any number of threads at
// once; callbacks run on the calling thread. Connections are kept alive and
// reused between requests of the same client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Header fields in order; names compare case-insensitively.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, or empty. The view points into `headers`.
std::string_view HeaderValue(const HttpHeaders& headers, std::string_view name);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Carried by transport errors that are time-outs (connect, header or total).
extern const Error kHttpTimeout;  // "http timeout"

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty (and for POST/PUT/PATCH always)

  // Connection set-up: TCP connect and TLS handshake.
  Clock::duration connect_timeout = std::chrono::seconds(30);
  // From sending the request to the end of the response headers; restarts
  // for each redirect. Zero: no limit.
  Clock::duration header_timeout{0};
  // The whole exchange, body included. Zero: no limit.
  Clock::duration total_timeout{0};
  // Once the headers are in: the longest wait for the next bytes of the
  // body (a stream that goes quiet fails instead of waiting for ever). Zero:
  // no limit.
  Clock::duration idle_timeout{0};
  // Redirects followed; 0 returns the 3xx response itself. Going over the
  // limit is an error.
  int max_redirects = 10;
  // Do only: bodies longer than this are cut and HttpResponse::truncated is
  // set. Zero: no limit.
  size_t max_body_bytes = 0;
  // A PEM file of CA certificates to trust instead of the system's.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response (after redirects)
  std::string body;
  std::string url;  // the final URL
  bool truncated = false;

  std::string_view Header(std::string_view name) const { return HeaderValue(headers, name); }
};

class HttpClient {
 public:
  // Called once with the final status and headers before any body bytes
  // (body is empty). Returning false ends the transfer; the call succeeds.
  using HeadFunc = std::function<bool(const HttpResponse& head)>;
  // Called with each piece of the body as it arrives. Returning false ends
  // the transfer; the call succeeds.
  using BodyFunc = std::function<bool(std::string_view chunk)>;

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole response, body read into memory (see max_body_bytes).
  [[nodiscard]] Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req);

  // Streams the body to on_body. Returns the head (status, headers, final
  // URL; the body left empty).
  [[nodiscard]] Result<HttpResponse> Stream(const ContextPtr& ctx, const HttpRequest& req,
                                            const BodyFunc& on_body, const HeadFunc& on_head = {});

 private:
  struct Handle;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// A process-wide client for callers that need no client of their own. It is
// never destroyed.
HttpClient& DefaultHttpClient();

// The proxy URL for `url` from the environment, or empty when none applies
// before no_proxy is considered (libcurl checks no_proxy/NO_PROXY itself).
// Exposed for tests.
std::string ProxyFromEnvironment(std::string_view url);

// The URL as shown in error texts: user info and query removed.
std::string RedactUrl(std::string_view url);

}  // namespace base
