// HTTP/1.1 server: routing with path parameters, request contexts that end
// when the client leaves, flushed streaming responses (event streams),
// time-outs and graceful shutdown.
//
// The wire layer is this module's own code on POSIX sockets (no library is
// mapped at program start for it). One thread serves one connection; the
// threads are pooled and the pool grows with the number of open connections
// up to Options::max_connections, so long-lived event streams never starve
// other requests.
//
// Routes. A pattern is "[METHOD ]/path". Without a method it matches every
// method; "GET" also matches HEAD. A path segment "{name}" matches one
// non-empty segment (percent-decoded, read with Param); a last segment
// "{name...}" matches the rest of the path, empty included. When several
// patterns match, the most specific wins, segment by segment: a literal
// segment over "{name}" over "{name...}". A path that matches a pattern but
// not its method gets 405 with an Allow header; no match at all goes to the
// fallback handler (SetFallback) or gets 404.
//
//   server.Handle("GET /v1/responses/{id}", ...);
//   server.Handle("/quarn-api/{rest...}", ...);
//
// Thread-safety: Handle and SetFallback before Start only. Start, Addr,
// Shutdown and Wait from any thread. Handlers run concurrently, one request
// per thread; a ServerRequest and its ResponseWriter belong to the handler's
// thread, except that the request's Context may be shared with other threads.
// A handler must return when its request's context ends: Shutdown waits for
// handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"  // HttpHeaders

namespace base {

class ServerRequest;
class ResponseWriter;
namespace http_internal {
struct ServerImpl;
struct RequestState;
}  // namespace http_internal

class HttpServer {
 public:
  struct Options {
    // Reading a request's line and headers, from the first byte (from the
    // accept for a connection's first request). Zero: no limit.
    Clock::duration read_header_timeout = std::chrono::seconds(10);
    // Waiting for the next request on a kept-alive connection. Zero: the
    // read_header_timeout.
    Clock::duration idle_timeout{0};
    // Waiting for more bytes of a request body. Zero: no limit.
    Clock::duration read_timeout{0};
    // Waiting to send response bytes to a client that does not read. Zero:
    // no limit.
    Clock::duration write_timeout{0};
    // Request line and headers together.
    size_t max_header_bytes = size_t{1} << 20;
    // Connections served at once; more wait for a thread.
    size_t max_connections = 4096;
  };

  using Handler = std::function<void(ServerRequest& req, ResponseWriter& w)>;

  HttpServer();
  explicit HttpServer(Options options);
  // Shuts down at once (cutting open requests) when still serving.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers a route (see above). A malformed or duplicate pattern is a
  // programming error and aborts.
  void Handle(std::string_view pattern, Handler handler);
  void SetFallback(Handler handler);

  // Listens on "host:port" ("127.0.0.1:7400", "[::1]:0", ":7400" for every
  // interface; port 0 picks a free one) and serves in the background.
  // Errors read like "listen tcp 127.0.0.1:7400: bind: Address already in use".
  [[nodiscard]] Status Start(std::string_view addr);
  // The bound address as "host:port" with the real port; empty before Start.
  std::string Addr() const;
  int Port() const;

  // Stops accepting, closes idle connections and lets running requests
  // finish. When ctx ends first, every remaining request's context is
  // cancelled and its connection cut; the call then still waits for those
  // handlers to return, and fails with ctx's error. Later calls return at
  // once.
  Status Shutdown(const ContextPtr& ctx);
  // Blocks until a Shutdown has completed.
  void Wait();

 private:
  std::shared_ptr<http_internal::ServerImpl> impl_;
};

// A request as its handler sees it.
class ServerRequest {
 public:
  const std::string& Method() const;
  // The request target as sent: path and query, still percent-encoded.
  const std::string& Target() const;
  // The path, percent-decoded.
  const std::string& Path() const;
  // The query string without "?" (still encoded), or empty.
  std::string_view RawQuery() const;
  // The first value of a query parameter, decoded ("+" is a space); empty
  // when absent. HasQuery tells absent from empty.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // A path parameter of the matched pattern, decoded; empty when unknown.
  std::string Param(std::string_view name) const;
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& Proto() const;
  // The first value of a header (names compare case-insensitively), or empty.
  std::string_view Header(std::string_view name) const;
  const HttpHeaders& Headers() const;
  // The peer as "ip:port" ("[::1]:port" for IPv6).
  const std::string& RemoteAddr() const;
  // Content-Length of the body; -1 when it is chunked, 0 without a body.
  long long ContentLength() const;

  // Ends when the client goes away (the connection closes or breaks), when
  // the server cuts requests at shutdown, or when the handler returns.
  const ContextPtr& Context() const;

  // The whole body; more than `limit` bytes is an error ("request body too
  // large", carrying kBodyTooLarge). A body can be read once; a second call
  // returns what the first read.
  [[nodiscard]] Result<std::string> ReadBody(size_t limit);
  // At most `limit` bytes of the body; the rest is read and dropped.
  [[nodiscard]] Result<std::string> ReadBodyPrefix(size_t limit);
  // Streams the body; on_chunk returning false stops reading (the connection
  // is then closed after the response).
  [[nodiscard]] Status ReadBodyStream(const std::function<bool(std::string_view)>& on_chunk);

  // The body as JSON ("invalid JSON body: ..." on a parse failure).
  [[nodiscard]] Result<nlohmann::ordered_json> ReadJson(size_t limit);

 private:
  friend struct http_internal::ServerImpl;
  explicit ServerRequest(http_internal::RequestState* s) : s_(s) {}
  http_internal::RequestState* s_;
};

extern const Error kBodyTooLarge;  // "request body too large"

// Writes the response of one request. Either one whole response (Write,
// WriteJson) or a stream (StartStream, then WriteChunk/WriteEvent), which is
// sent with chunked encoding and flushed on every call. A handler that
// writes nothing answers 200 with an empty body.
class ResponseWriter {
 public:
  // Header fields for the response; Set replaces, Add appends. CR and LF in
  // values are replaced by spaces. Content-Length, Transfer-Encoding and
  // Connection are managed here and ignored.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value);

  [[nodiscard]] Status Write(int status, std::string_view content_type, std::string_view body);
  // Content-Type "application/json", the value in the project's JSON text
  // form followed by one LF.
  [[nodiscard]] Status WriteJson(int status, const nlohmann::ordered_json& value);

  // Sends the status and headers now. content_type may be empty when a
  // header set it.
  [[nodiscard]] Status StartStream(int status, std::string_view content_type);
  // StartStream with "text/event-stream" and "Cache-Control: no-cache".
  [[nodiscard]] Status StartEventStream(int status = 200);
  // Sends one piece of the body. An error means the client is gone (the
  // request's context is then cancelled too).
  [[nodiscard]] Status WriteChunk(std::string_view data);
  [[nodiscard]] Status WriteEvent(std::string_view name, std::string_view data, std::string_view id = {});
  [[nodiscard]] Status WriteComment(std::string_view text);

  // True once the status line has been sent or queued.
  bool Started() const;

 private:
  friend struct http_internal::ServerImpl;
  explicit ResponseWriter(http_internal::RequestState* s) : s_(s) {}
  http_internal::RequestState* s_;
};

// The reason phrase of a status code ("Not Found"), or empty.
std::string_view StatusText(int status);

}  // namespace base
