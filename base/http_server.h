// HTTP/1.1 server: routing with path parameters, request contexts that end
// when the client leaves, flushed streaming responses (event streams),
// limits and time-outs for hostile clients, and graceful shutdown.
//
// Three layers: base/http_parser (pure parsing of heads, chunked bodies and
// escapes, fuzzed), base/http_router (method and path matching) and this
// file's socket and connection layer, POSIX sockets only (no library is
// mapped at program start for it).
//
// Connections. One poller thread accepts connections and reads request
// heads without blocking; a connection gets a thread from the pool only once
// a whole head has arrived, and goes back to the poller between requests. So
// idle keep-alive connections and clients that send their head slowly hold
// no thread, and a new client is served however many of them there are. The
// pool grows with the requests running at once (long-lived event streams
// each hold one) and shrinks again: a thread idle for idle_thread_timeout
// exits, down to min_threads.
//
// Limits, each answered on the wire:
//   head larger than max_header_bytes          414 (request line) or 431
//   more than max_headers header fields        431
//   body over the route's cap                  413 (at once for a
//                                              Content-Length, while reading
//                                              for a chunked body)
//   head not complete within read_header_timeout   408 when part of it came,
//                                              else the connection is closed
//   body not complete within read_timeout      the read fails; 408 when the
//                                              handler writes nothing
//   a write not taken within write_timeout     the connection is cut and the
//                                              request's context cancelled
//   idle keep-alive past idle_timeout          closed
//   more than max_connections open            the longest-waiting idle
//                                              connection is closed for the
//                                              new one; with none idle, 503
//
// Routes (base/http_router.h). A pattern is "[METHOD ]/path"; "{name}"
// matches one non-empty segment (read with Param), a last "{name...}" the
// rest of the path. A path that matches a pattern but not its method gets
// 405 with an Allow header; no match at all goes to the fallback handler
// (SetFallback) or gets 404.
//
//   server.Handle("GET /v1/responses/{id}", ...);
//   server.Handle("POST /v1/uploads", ..., {.max_body_bytes = 64 << 20});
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
    // Reading a request's line and headers, from its first byte (from the
    // accept for a connection's first request). Zero: no limit.
    Clock::duration read_header_timeout = std::chrono::seconds(10);
    // Waiting for the next request on a kept-alive connection. Zero: the
    // read_header_timeout.
    Clock::duration idle_timeout = std::chrono::seconds(60);
    // Reading a whole request body, from the end of its head. Zero: no limit.
    Clock::duration read_timeout = std::chrono::seconds(60);
    // Each write (a whole response, or one piece of a stream) must be taken
    // by the client within this. Zero: no limit.
    Clock::duration write_timeout = std::chrono::seconds(30);
    // Request line and headers together.
    size_t max_header_bytes = 64 * 1024;
    size_t max_headers = 100;
    // Request body cap for routes that set none (RouteOptions).
    size_t max_body_bytes = size_t{32} << 20;
    // Connections open at once, idle ones included; also the most threads.
    size_t max_connections = 1024;
    // Pool threads kept however long they idle; the others exit after
    // idle_thread_timeout without work.
    size_t min_threads = 2;
    Clock::duration idle_thread_timeout = std::chrono::seconds(30);
  };

  struct RouteOptions {
    // Request body cap for this route; zero: Options::max_body_bytes.
    size_t max_body_bytes = 0;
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
  void Handle(std::string_view pattern, Handler handler, RouteOptions route);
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
  // The body cap of the matched route (or the server's); every read below
  // is held to it as well as to its own limit.
  size_t MaxBodyBytes() const;

  // Ends when the client goes away (the connection closes or breaks), when
  // the server cuts requests at shutdown, or when the handler returns.
  const ContextPtr& Context() const;

  // The whole body; more than `limit` bytes is an error ("request body too
  // large", carrying kBodyTooLarge; the reply is then 413 if the handler
  // writes none). A body that does not arrive within Options::read_timeout
  // is an error too (408). A body can be read once; a second call returns
  // what the first read.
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
// sent with chunked encoding (or, with a content length, as it is) and
// flushed on every call. A handler that writes nothing answers 200 with an
// empty body. Abort cuts the connection instead of finishing the response.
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
  // header set it. With content_length >= 0 the body is sent unframed and
  // must be exactly that long: writing more is an error, and a handler that
  // returns having written less gets its connection cut.
  [[nodiscard]] Status StartStream(int status, std::string_view content_type,
                                   long long content_length = -1);
  // StartStream with "text/event-stream" and "Cache-Control: no-cache".
  [[nodiscard]] Status StartEventStream(int status = 200);
  // Sends one piece of the body. An error means the client is gone (the
  // request's context is then cancelled too).
  [[nodiscard]] Status WriteChunk(std::string_view data);
  // Sends one piece of the body without waiting: what the socket does not
  // take at once is kept here and goes out first on the next write (or
  // FlushPending). True when nothing is left over. For a producer that must
  // never block on the client; the caller keeps one thread writing at a time.
  [[nodiscard]] Result<bool> TryWriteChunk(std::string_view data);
  // Sends what TryWriteChunk kept, waiting like WriteChunk.
  [[nodiscard]] Status FlushPending();
  [[nodiscard]] Status WriteEvent(std::string_view name, std::string_view data,
                                  std::string_view id = {});
  [[nodiscard]] Status WriteComment(std::string_view text);

  // Cuts the connection at once: no end of a chunked body, no rest of a
  // promised length, no further response on this connection; the client sees
  // the transfer break. The request's context is cancelled and later writes
  // fail. For fault injection and for giving up on a client mid-stream.
  void Abort();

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
