#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/sse.h"

namespace base {

const Error kBodyTooLarge("request body too large");

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxChunkLine = 4096;           // chunk-size lines and trailers
constexpr size_t kMaxDrain = 256 * 1024;         // bytes read and dropped while lingering
constexpr auto kLingerTime = std::chrono::milliseconds(500);  // reading after our close, so the peer gets our reply

using TimePoint = Clock::time_point;
constexpr TimePoint kNoDeadline = TimePoint::max();

TimePoint DeadlineAfter(Clock::duration d) { return d.count() > 0 ? Clock::now() + d : kNoDeadline; }

int PollTimeout(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; false on a malformed escape.
bool PercentDecode(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "";
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string Sanitize(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// One accepted connection, owned by the thread that serves it.
struct Conn {
  int fd = -1;
  std::string remote;
  std::string buf;  // bytes read but not consumed: buf[pos..]
  size_t pos = 0;
  bool broken = false;  // a read or write failed: the connection is done
  bool linger = false;  // input may still be arriving: see LingeringClose

  // Guarded by Impl::mu_.
  bool idle = false;
  std::function<void()> cancel_request;

  size_t Avail() const { return buf.size() - pos; }
  std::string_view Data() const { return std::string_view(buf).substr(pos); }
  void Consume(size_t n) {
    pos += n;
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
  }

  // Waits until bytes can be read or the deadline passes. -1: timed out or failed.
  int WaitReadable(TimePoint deadline) {
    if (deadline == kNoDeadline) return 1;  // recv blocks by itself
    pollfd p{fd, POLLIN, 0};
    while (true) {
      int r = ::poll(&p, 1, PollTimeout(deadline));
      if (r > 0) return 1;
      if (r == 0) return -1;
      if (errno != EINTR) return -1;
    }
  }

  // Reads more bytes into buf. >0 bytes read, 0 end of stream, -1 time-out or error.
  ssize_t Fill(TimePoint deadline) {
    if (broken) return -1;
    if (pos > 0 && pos * 2 >= buf.size()) {
      buf.erase(0, pos);
      pos = 0;
    }
    if (WaitReadable(deadline) < 0) {
      broken = true;
      return -1;
    }
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd, buf.data() + old, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    buf.resize(old + (n > 0 ? n : 0));
    if (n <= 0) broken = true;
    return n;
  }

  // Sends every byte of the pieces. Returns 0 or an errno value.
  int Send(iovec* iov, int n) {
    if (broken) return EPIPE;
    while (n > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
        broken = true;
        return err;
      }
      size_t left = static_cast<size_t>(w);
      while (n > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --n;
      }
      if (n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return 0;
  }

  int Send(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    iovec iov[3];
    int n = 0;
    for (std::string_view s : {a, b, c}) {
      if (!s.empty()) iov[n++] = iovec{const_cast<char*>(s.data()), s.size()};
    }
    return Send(iov, n);
  }
};

struct RouteSeg {
  enum Kind { kLiteral = 0, kParam = 1, kRest = 2 } kind;
  std::string text;  // literal text or parameter name
};

struct Route {
  std::string method;  // empty: any
  std::vector<RouteSeg> segs;
  HttpServer::Handler handler;
  std::string pattern;
};

int KindAt(const Route& r, size_t i) {
  if (i < r.segs.size()) return r.segs[i].kind;
  return (!r.segs.empty() && r.segs.back().kind == RouteSeg::kRest) ? RouteSeg::kRest : -1;
}

// Negative when a is more specific than b.
int CompareSpecificity(const Route& a, const Route& b) {
  size_t n = std::max(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = KindAt(a, i), kb = KindAt(b, i);
    if (ka != kb) return ka - kb;
  }
  if (a.method.empty() != b.method.empty()) return a.method.empty() ? 1 : -1;
  return 0;
}

// Splits "/a/b" into raw segments {"a", "b"}; "/" gives {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool MatchRoute(const Route& r, const std::vector<std::string_view>& segs,
                std::vector<std::pair<std::string, std::string>>* params) {
  size_t i = 0;
  for (; i < r.segs.size(); ++i) {
    const RouteSeg& rs = r.segs[i];
    if (rs.kind == RouteSeg::kRest) {
      if (params) {
        std::string raw, decoded;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) raw.push_back('/');
          raw.append(segs[j]);
        }
        PercentDecode(raw, false, decoded);
        params->emplace_back(rs.text, std::move(decoded));
      }
      return i < segs.size();
    }
    if (i >= segs.size()) return false;
    if (rs.kind == RouteSeg::kParam) {
      if (segs[i].empty()) return false;
      if (params) {
        std::string decoded;
        PercentDecode(segs[i], false, decoded);
        params->emplace_back(rs.text, std::move(decoded));
      }
    } else if (segs[i] != rs.text) {
      std::string decoded;
      if (segs[i].find('%') == std::string_view::npos || !PercentDecode(segs[i], false, decoded) ||
          decoded != rs.text) {
        return false;
      }
    }
  }
  return i == segs.size();
}

bool MethodMatches(const Route& r, const std::string& method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

// Notices clients that go away while their handler runs: one thread polls
// the connections of running handlers for the peer's hang-up and cancels
// the request's context.
class HangupWatcher {
 public:
  HangupWatcher() = default;
  ~HangupWatcher() { Stop(); }

  void Start() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    Wake();
    thread_.join();
    ::close(wake_);
    wake_ = -1;
  }

  uint64_t Add(int fd, std::function<void()> on_hangup) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, std::move(on_hangup)});
    Wake();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
    Wake();
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> on_hangup;
  };

  void Wake() {
    if (wake_ < 0) return;
    uint64_t one = 1;
    ssize_t r = ::write(wake_, &one, sizeof one);
    (void)r;
  }

  void Loop(std::stop_token st) {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (!st.stop_requested()) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        for (auto& [id, e] : entries_) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t n = ::read(wake_, &v, sizeof v);
        (void)n;
      }
      std::vector<std::function<void()>> fire;
      {
        std::lock_guard lock(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          auto it = entries_.find(ids[i]);
          if (it == entries_.end()) continue;
          fire.push_back(std::move(it->second.on_hangup));
          entries_.erase(it);
        }
      }
      for (auto& fn : fire) fn();
    }
  }

  std::mutex mu_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  int wake_ = -1;
  std::jthread thread_;  // last: joined before the members it uses go
};

// Threads for connections: one per open connection, reused when it ends,
// created on demand up to a cap.
class ConnPool {
 public:
  using Job = std::function<void(int fd)>;
  ConnPool(size_t max, Job job) : max_(max), job_(std::move(job)) {}
  ~ConnPool() { Stop(); }

  void Submit(int fd) {
    std::lock_guard lock(mu_);
    queue_.push_back(fd);
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (threads_.size() < max_) {
      threads_.emplace_back([this] { Work(); });
    }
  }

  // Runs the queued jobs, then joins every thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    while (true) {
      while (queue_.empty() && !stop_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (queue_.empty()) return;
      int fd = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job_(fd);
      lock.lock();
    }
  }

  size_t max_;
  Job job_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
  size_t idle_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

namespace http_internal {

// Everything about one request and its response.
struct RequestState {
  ServerImpl* srv = nullptr;
  Conn* conn = nullptr;

  std::string method, target, path, proto;
  std::string_view raw_path;   // into target: the path as sent, for routing
  std::string_view raw_query;  // into target
  HttpHeaders headers;
  std::vector<std::pair<std::string, std::string>> params;
  bool keep_alive = true;
  bool head_only = false;

  // Body framing and progress.
  enum class Body { kNone, kLength, kChunked } body_kind = Body::kNone;
  long long content_length = 0;
  unsigned long long remaining = 0;  // of the body (kLength) or of the current chunk
  enum class Chunk { kSize, kData, kDataEnd, kTrailer, kDone } chunk = Chunk::kSize;
  bool body_done = false;
  bool body_failed = false;
  bool expect_continue = false;
  bool continue_sent = false;
  bool body_cached = false;
  std::string body_cache;

  ContextPtr ctx;
  CancelFunc cancel;

  // Response.
  HttpHeaders resp_headers;
  bool started = false;
  bool streaming = false;
  bool chunked_out = false;
  bool close_after = false;

  // Next piece of the body, a view into the connection's buffer that stays
  // valid until the next call. Empty at the end.
  Result<std::string_view> NextPiece(Clock::duration read_timeout);
  Status SkipBody(size_t max, Clock::duration read_timeout);
  bool TakeBufferedBody();
};

struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
  HttpServer::Options opts;
  std::vector<Route> routes;
  HttpServer::Handler fallback;

  int listen_fd = -1;
  int accept_wake = -1;
  std::string addr;
  int port = 0;
  std::jthread accept_thread;
  std::unique_ptr<ConnPool> pool;
  HangupWatcher watcher;

  ContextPtr base_ctx;  // cancelled when requests are cut
  CancelFunc cut_all;

  std::mutex mu;
  std::condition_variable cv;
  std::set<Conn*> conns;
  bool started = false;
  bool draining = false;
  bool shutdown_begun = false;
  bool shutdown_done = false;
  Status shutdown_result;

  void AcceptLoop(std::stop_token st);
  void ServeConn(int fd);
  // Returns false when the connection must close.
  bool ServeOne(Conn& c, TimePoint header_deadline);
  void Dispatch(RequestState& st);
  void FinishResponse(RequestState& st);
  Status Shutdown(const ContextPtr& ctx);
};

}  // namespace http_internal

using http_internal::RequestState;
using http_internal::ServerImpl;

namespace {

void WriteSimple(Conn& c, int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  body.push_back('\n');
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n",
      status, StatusText(status), body.size());
  c.Send(head, body);
}

// Closes so that the peer still receives what was sent: with unread input
// pending, a plain close would send a reset that can destroy our reply.
void LingeringClose(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  if (c.linger && !c.broken) {
    TimePoint until = Clock::now() + kLingerTime;
    char sink[4096];
    size_t total = 0;
    while (total < kMaxDrain) {
      pollfd p{c.fd, POLLIN, 0};
      int r = ::poll(&p, 1, PollTimeout(until));
      if (r <= 0) break;
      ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
      if (n <= 0) break;
      total += n;
    }
  }
  ::close(c.fd);
}

struct HeadError {
  int status = 0;  // 0: close silently
  std::string text;
};

// Reads and parses the request line and headers.
bool ReadHead(Conn& c, RequestState& st, const HttpServer::Options& opts, TimePoint deadline,
              HeadError& err) {
  // Tolerate empty lines before the request line.
  size_t scanned = 0;
  size_t end = std::string::npos, body_start = 0;
  while (true) {
    std::string_view d = c.Data();
    while (!d.empty() && (d[0] == '\r' || d[0] == '\n') && scanned == 0) {
      c.Consume(1);
      d = c.Data();
    }
    for (size_t i = scanned; i < d.size(); ++i) {
      if (d[i] != '\n') continue;
      if (i + 1 < d.size() && d[i + 1] == '\n') {
        end = i;
        body_start = i + 2;
        break;
      }
      if (i + 2 < d.size() && d[i + 1] == '\r' && d[i + 2] == '\n') {
        end = i;
        body_start = i + 3;
        break;
      }
    }
    if (end != std::string::npos) break;
    scanned = d.size() >= 2 ? d.size() - 2 : 0;
    if (d.size() > opts.max_header_bytes) {
      err = {431, ""};
      return false;
    }
    ssize_t n = c.Fill(deadline);
    if (n <= 0) {
      err = {0, ""};  // timed out or gone: nothing sensible to answer
      return false;
    }
  }
  if (end + 1 > opts.max_header_bytes) {
    err = {431, ""};
    return false;
  }
  std::string head(c.Data().substr(0, end + 1));
  c.Consume(body_start);

  std::string_view h = head;
  bool first = true;
  while (!h.empty()) {
    size_t nl = h.find('\n');
    std::string_view line = h.substr(0, nl);
    h.remove_prefix(nl == std::string_view::npos ? h.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      err = {400, "malformed header line"};
      return false;
    }
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        err = {400, "malformed request line"};
        return false;
      }
      std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                       proto = line.substr(sp2 + 1);
      if (!IsToken(method) || target.empty()) {
        err = {400, "malformed request line"};
        return false;
      }
      for (char ch : target) {
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) {
          err = {400, "malformed request target"};
          return false;
        }
      }
      if (proto != "HTTP/1.1" && proto != "HTTP/1.0") {
        err = {proto.substr(0, 5) == "HTTP/" ? 505 : 400, "unsupported protocol version"};
        return false;
      }
      st.method = method;
      st.target = target;
      st.proto = proto;
      continue;
    }
    if (line[0] == ' ' || line[0] == '\t') {
      err = {400, "folded header line"};
      return false;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      err = {400, "malformed header line"};
      return false;
    }
    st.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimOws(line.substr(colon + 1))));
  }

  // Path and query. Absolute-form targets (sent to proxies) keep only their path.
  std::string_view t = st.target;
  if (t[0] != '/' && t != "*") {  // t views st.target, so raw_path and raw_query do too
    size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  // Views into st.target, which does not change from here on.
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) st.raw_query = t.substr(q + 1);
  if (raw_path.empty()) raw_path = "/";
  st.raw_path = raw_path;
  if (!PercentDecode(raw_path, false, st.path)) {
    err = {400, "invalid URL escape"};
    return false;
  }

  // Connection handling.
  bool close = false, keep = false;
  for (const auto& [k, v] : st.headers) {
    if (EqualsIgnoreCase(k, "Connection")) {
      close = close || HasToken(v, "close");
      keep = keep || HasToken(v, "keep-alive");
    }
  }
  st.keep_alive = st.proto == "HTTP/1.1" ? !close : (keep && !close);
  st.head_only = st.method == "HEAD";

  // Body framing.
  bool has_te = false, has_cl = false;
  std::string cl_value;
  for (const auto& [k, v] : st.headers) {
    if (EqualsIgnoreCase(k, "Transfer-Encoding")) {
      if (has_te || !EqualsIgnoreCase(TrimOws(v), "chunked")) {
        err = {501, "unsupported transfer encoding"};
        return false;
      }
      has_te = true;
    } else if (EqualsIgnoreCase(k, "Content-Length")) {
      if (has_cl && v != cl_value) {
        err = {400, "conflicting Content-Length"};
        return false;
      }
      has_cl = true;
      cl_value = v;
    }
  }
  if (has_te && has_cl) {
    err = {400, "both Transfer-Encoding and Content-Length"};
    return false;
  }
  if (has_te) {
    if (st.proto == "HTTP/1.0") {
      err = {400, "chunked body in HTTP/1.0"};
      return false;
    }
    st.body_kind = RequestState::Body::kChunked;
    st.content_length = -1;
  } else if (has_cl) {
    if (cl_value.empty() || cl_value.size() > 18 || cl_value.find_first_not_of("0123456789") != std::string::npos) {
      err = {400, "invalid Content-Length"};
      return false;
    }
    st.content_length = std::stoll(cl_value);
    st.remaining = static_cast<unsigned long long>(st.content_length);
    st.body_kind = st.content_length > 0 ? RequestState::Body::kLength : RequestState::Body::kNone;
  }
  if (st.body_kind == RequestState::Body::kNone) st.body_done = true;

  if (std::string_view expect = HeaderValue(st.headers, "Expect"); !expect.empty()) {
    if (!EqualsIgnoreCase(expect, "100-continue")) {
      err = {417, ""};
      return false;
    }
    st.expect_continue = st.proto == "HTTP/1.1" && !st.body_done;
  }
  return true;
}

}  // namespace

Result<std::string_view> RequestState::NextPiece(Clock::duration read_timeout) {
  using B = Body;
  if (body_done) return std::string_view();
  if (body_failed) return Fail("read body: connection broken");
  if (expect_continue && !continue_sent) {
    continue_sent = true;
    if (!started && conn->Send("HTTP/1.1 100 Continue\r\n\r\n") != 0) {
      body_failed = true;
      return Fail("read body: connection broken");
    }
  }
  auto fail = [&](std::string why) -> Result<std::string_view> {
    body_failed = true;
    close_after = true;
    return Fail("read body: " + why);
  };
  auto fill = [&]() -> bool {
    ssize_t n = conn->Fill(DeadlineAfter(read_timeout));
    return n > 0;
  };
  if (body_kind == B::kLength) {
    if (conn->Avail() == 0 && !fill()) return fail(conn->broken ? "unexpected EOF" : "timeout");
    size_t n = static_cast<size_t>(std::min<unsigned long long>(remaining, conn->Avail()));
    std::string_view piece = conn->Data().substr(0, n);
    // The view stays valid: the buffer is only changed by the next Fill or Consume.
    conn->pos += n;  // not Consume: the view must outlive this call; Fill compacts
    remaining -= n;
    if (remaining == 0) body_done = true;
    return piece;
  }
  // Chunked.
  auto read_line = [&](std::string_view& line) -> bool {
    while (true) {
      std::string_view d = conn->Data();
      size_t nl = d.find('\n');
      if (nl != std::string_view::npos) {
        if (nl > kMaxChunkLine) return false;
        line = d.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        conn->pos += nl + 1;
        return true;
      }
      if (d.size() > kMaxChunkLine) return false;
      if (!fill()) return false;
    }
  };
  while (true) {
    switch (chunk) {
      case Chunk::kSize: {
        std::string_view line;
        if (!read_line(line)) return fail("malformed chunked encoding");
        line = line.substr(0, line.find(';'));
        line = TrimOws(line);
        if (line.empty() || line.size() > 15) return fail("malformed chunk size");
        unsigned long long size = 0;
        for (char ch : line) {
          int v = HexValue(ch);
          if (v < 0) return fail("malformed chunk size");
          size = size * 16 + v;
        }
        remaining = size;
        chunk = size == 0 ? Chunk::kTrailer : Chunk::kData;
        break;
      }
      case Chunk::kData: {
        if (conn->Avail() == 0 && !fill()) return fail("unexpected EOF");
        size_t n = static_cast<size_t>(std::min<unsigned long long>(remaining, conn->Avail()));
        std::string_view piece = conn->Data().substr(0, n);
        conn->pos += n;
        remaining -= n;
        if (remaining == 0) chunk = Chunk::kDataEnd;
        return piece;
      }
      case Chunk::kDataEnd: {
        std::string_view line;
        if (!read_line(line) || !line.empty()) return fail("malformed chunked encoding");
        chunk = Chunk::kSize;
        break;
      }
      case Chunk::kTrailer: {
        std::string_view line;
        if (!read_line(line)) return fail("malformed chunk trailer");
        if (line.empty()) {
          chunk = Chunk::kDone;
          body_done = true;
          return std::string_view();
        }
        break;
      }
      case Chunk::kDone:
        body_done = true;
        return std::string_view();
    }
  }
}

// Reads and drops at most max bytes of the remaining body.
Status RequestState::SkipBody(size_t max, Clock::duration read_timeout) {
  size_t total = 0;
  while (!body_done) {
    auto piece = NextPiece(read_timeout);
    if (!piece) return Fail(piece.error());
    total += piece->size();
    if (total > max) {
      body_failed = true;
      return Fail(kBodyTooLarge);
    }
  }
  return Ok();
}

// Consumes the rest of the body when all of it is already buffered.
bool RequestState::TakeBufferedBody() {
  if (body_done) return true;
  if (body_failed) return false;
  if (body_kind == Body::kLength && remaining <= conn->Avail()) {
    return SkipBody(kMaxDrain, std::chrono::milliseconds(1)).has_value();
  }
  return false;
}

// ---- ServerRequest ----

const std::string& ServerRequest::Method() const { return s_->method; }
const std::string& ServerRequest::Target() const { return s_->target; }
const std::string& ServerRequest::Path() const { return s_->path; }
std::string_view ServerRequest::RawQuery() const { return s_->raw_query; }
const std::string& ServerRequest::Proto() const { return s_->proto; }
std::string_view ServerRequest::Header(std::string_view name) const { return HeaderValue(s_->headers, name); }
const HttpHeaders& ServerRequest::Headers() const { return s_->headers; }
const std::string& ServerRequest::RemoteAddr() const { return s_->conn->remote; }
long long ServerRequest::ContentLength() const { return s_->content_length; }
const ContextPtr& ServerRequest::Context() const { return s_->ctx; }

namespace {
// Finds `name` in a query string; fills the decoded value.
bool FindQuery(std::string_view q, std::string_view name, std::string* value) {
  std::string key;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (!PercentDecode(pair.substr(0, eq), true, key) || key != name) continue;
    if (value != nullptr) {
      std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (!PercentDecode(raw, true, *value)) value->assign(raw);
    }
    return true;
  }
  return false;
}
}  // namespace

std::string ServerRequest::Query(std::string_view name) const {
  std::string v;
  FindQuery(s_->raw_query, name, &v);
  return v;
}

bool ServerRequest::HasQuery(std::string_view name) const { return FindQuery(s_->raw_query, name, nullptr); }

std::string ServerRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : s_->params) {
    if (k == name) return v;
  }
  return "";
}

Status ServerRequest::ReadBodyStream(const std::function<bool(std::string_view)>& on_chunk) {
  if (s_->body_cached) {
    if (!s_->body_cache.empty()) on_chunk(s_->body_cache);
    return Ok();
  }
  Clock::duration rt = s_->srv->opts.read_timeout;
  while (true) {
    auto piece = s_->NextPiece(rt);
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return Ok();
    if (!on_chunk(*piece)) {
      if (!s_->body_done) s_->close_after = true;
      return Ok();
    }
  }
}

Result<std::string> ServerRequest::ReadBody(size_t limit) {
  if (s_->body_cached) return s_->body_cache;
  std::string body;
  if (s_->content_length > 0 && static_cast<unsigned long long>(s_->content_length) > limit) {
    s_->close_after = true;
    s_->body_failed = true;
    return Fail(kBodyTooLarge);
  }
  bool too_large = false;
  auto st = ReadBodyStream([&](std::string_view piece) {
    if (body.size() + piece.size() > limit) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  if (!st) return Fail(st.error());
  if (too_large) {
    s_->body_failed = true;
    return Fail(kBodyTooLarge);
  }
  s_->body_cached = true;
  s_->body_cache = body;
  return body;
}

Result<std::string> ServerRequest::ReadBodyPrefix(size_t limit) {
  if (s_->body_cached) return s_->body_cache.substr(0, limit);
  std::string body;
  auto st = ReadBodyStream([&](std::string_view piece) {
    if (body.size() < limit) body.append(piece.substr(0, limit - body.size()));
    return true;
  });
  if (!st) return Fail(st.error());
  return body;
}

Result<nlohmann::ordered_json> ServerRequest::ReadJson(size_t limit) {
  auto body = ReadBody(limit);
  if (!body) return Fail(body.error());
  auto v = JsonParse(*body);
  if (!v) return Fail(Wrap(v.error(), "invalid JSON body"));
  return std::move(*v);
}

// ---- ResponseWriter ----

namespace {

bool ManagedHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and headers. `length` < 0: no Content-Length.
std::string BuildHead(RequestState& st, int status, long long length, bool chunked) {
  if (st.srv != nullptr) {
    std::lock_guard lock(st.srv->mu);
    if (st.srv->draining) st.close_after = true;
  }
  if (!st.keep_alive) st.close_after = true;
  if (!st.body_done && !st.TakeBufferedBody()) {
    // The rest of the body may be large or may never come (the client waits
    // for "100 Continue"): this connection ends with this response.
    st.close_after = true;
  }
  std::string h = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const auto& [k, v] : st.resp_headers) {
    h.append(k).append(": ").append(v).append("\r\n");
  }
  if (length >= 0 && BodyAllowed(status)) {
    h.append(fmt::format("Content-Length: {}\r\n", length));
  }
  if (chunked) h.append("Transfer-Encoding: chunked\r\n");
  if (st.close_after) {
    h.append("Connection: close\r\n");
  } else if (st.proto == "HTTP/1.0") {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
  return h;
}

Status SendFailed(RequestState& st, int err) {
  st.close_after = true;
  if (st.cancel) st.cancel();  // the client is gone
  return Fail(ErrnoError("write response", err));
}

}  // namespace

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || ManagedHeader(name)) return;
  auto& hs = s_->resp_headers;
  hs.erase(std::remove_if(hs.begin(), hs.end(), [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); }),
           hs.end());
  hs.emplace_back(std::string(name), Sanitize(value));
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (!IsToken(name) || ManagedHeader(name)) return;
  s_->resp_headers.emplace_back(std::string(name), Sanitize(value));
}

bool ResponseWriter::Started() const { return s_->started; }

Status ResponseWriter::Write(int status, std::string_view content_type, std::string_view body) {
  if (s_->started) return Fail("http: response already written");
  s_->started = true;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  if (!BodyAllowed(status)) body = {};
  std::string head = BuildHead(*s_, status, static_cast<long long>(body.size()), false);
  if (s_->head_only) body = {};
  if (int err = s_->conn->Send(head, body); err != 0) return SendFailed(*s_, err);
  return Ok();
}

Status ResponseWriter::WriteJson(int status, const nlohmann::ordered_json& value) {
  std::string body = JsonWrite(value);
  body.push_back('\n');
  return Write(status, "application/json", body);
}

Status ResponseWriter::StartStream(int status, std::string_view content_type) {
  if (s_->started) return Fail("http: response already written");
  s_->started = true;
  s_->streaming = true;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  // HTTP/1.0 clients know no chunked encoding: their body ends with the connection.
  s_->chunked_out = s_->proto == "HTTP/1.1" && BodyAllowed(status) && !s_->head_only;
  if (s_->proto != "HTTP/1.1") s_->close_after = true;
  std::string head = BuildHead(*s_, status, -1, s_->chunked_out);
  if (int err = s_->conn->Send(head); err != 0) return SendFailed(*s_, err);
  return Ok();
}

Status ResponseWriter::StartEventStream(int status) {
  if (HeaderValue(s_->resp_headers, "Cache-Control").empty()) SetHeader("Cache-Control", "no-cache");
  return StartStream(status, "text/event-stream");
}

Status ResponseWriter::WriteChunk(std::string_view data) {
  if (!s_->streaming) return Fail("http: WriteChunk before StartStream");
  if (data.empty() || s_->head_only) return Ok();
  int err;
  if (s_->chunked_out) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    err = s_->conn->Send(std::string_view(size, n), data, "\r\n");
  } else {
    err = s_->conn->Send(data);
  }
  if (err != 0) return SendFailed(*s_, err);
  return Ok();
}

Status ResponseWriter::WriteEvent(std::string_view name, std::string_view data, std::string_view id) {
  std::string ev;
  AppendSseEvent(ev, name, data, id);
  return WriteChunk(ev);
}

Status ResponseWriter::WriteComment(std::string_view text) {
  std::string ev;
  AppendSseComment(ev, text);
  return WriteChunk(ev);
}

// ---- HttpServer ----

void ServerImpl::AcceptLoop(std::stop_token st) {
  pollfd fds[2] = {{listen_fd, POLLIN, 0}, {accept_wake, POLLIN, 0}};
  while (!st.stop_requested()) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give running requests a moment to free some.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    pool->Submit(fd);
  }
}

void ServerImpl::ServeConn(int fd) {
  Conn c;
  c.fd = fd;
  TimePoint accepted = Clock::now();
  {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c.remote = FormatSockaddr(ss);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts.write_timeout.count() > 0) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(opts.write_timeout).count();
      timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
  }
  {
    std::lock_guard lock(mu);
    if (draining) {
      ::close(fd);
      return;
    }
    conns.insert(&c);
  }
  Clock::duration idle = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_header_timeout;
  bool first = true;
  while (true) {
    // Wait for the first byte of the next request; meanwhile the connection
    // counts as idle and Shutdown may close it.
    if (c.Avail() == 0) {
      {
        std::lock_guard lock(mu);
        if (draining) break;
        c.idle = true;
      }
      TimePoint wait_until = first ? (opts.read_header_timeout.count() > 0 ? accepted + opts.read_header_timeout
                                                                          : kNoDeadline)
                                   : DeadlineAfter(idle);
      ssize_t n = c.Fill(wait_until);
      {
        std::lock_guard lock(mu);
        c.idle = false;
        if (draining && n > 0) break;
      }
      if (n <= 0) break;
    }
    TimePoint header_deadline = opts.read_header_timeout.count() == 0 ? kNoDeadline
                                : first ? accepted + opts.read_header_timeout
                                        : Clock::now() + opts.read_header_timeout;
    first = false;
    if (!ServeOne(c, header_deadline)) break;
  }
  {
    std::lock_guard lock(mu);
    conns.erase(&c);
  }
  cv.notify_all();
  LingeringClose(c);
}

bool ServerImpl::ServeOne(Conn& c, TimePoint header_deadline) {
  RequestState st;
  st.srv = this;
  st.conn = &c;
  HeadError herr;
  if (!ReadHead(c, st, opts, header_deadline, herr)) {
    if (herr.status != 0) {
      WriteSimple(c, herr.status, herr.text);
      c.linger = true;
    }
    return false;
  }
  auto [ctx, cancel] = WithCancel(base_ctx);
  st.ctx = ctx;
  st.cancel = cancel;
  {
    std::lock_guard lock(mu);
    c.cancel_request = cancel;
  }
  uint64_t watch = watcher.Add(c.fd, cancel);
  Dispatch(st);
  watcher.Remove(watch);
  FinishResponse(st);
  {
    std::lock_guard lock(mu);
    c.cancel_request = nullptr;
  }
  cancel();
  if (!st.body_done) c.linger = true;
  return !st.close_after && !c.broken;
}

void ServerImpl::Dispatch(RequestState& st) {
  ServerRequest req(&st);
  ResponseWriter w(&st);
  std::vector<std::string_view> segs = SplitPath(st.raw_path);
  const Route* best = nullptr;
  bool path_matched = false;
  for (const Route& r : routes) {
    if (!MatchRoute(r, segs, nullptr)) continue;
    path_matched = true;
    if (!MethodMatches(r, st.method)) continue;
    if (best == nullptr || CompareSpecificity(r, *best) < 0) best = &r;
  }
  try {
    if (best != nullptr) {
      MatchRoute(*best, segs, &st.params);
      best->handler(req, w);
    } else if (path_matched) {
      std::set<std::string> allow;
      for (const Route& r : routes) {
        if (!MatchRoute(r, segs, nullptr)) continue;
        if (r.method.empty()) continue;
        allow.insert(r.method);
        if (r.method == "GET") allow.insert("HEAD");
      }
      std::string list;
      for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
      w.SetHeader("Allow", list);
      (void)w.Write(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
    } else if (fallback) {
      fallback(req, w);
    } else {
      (void)w.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
    }
  } catch (const std::exception& e) {
    // Handlers return errors as values; an escaped exception is a bug, but it
    // must not take the server down.
    std::fprintf(stderr, "http: handler for %s %s threw: %s\n", st.method.c_str(), st.path.c_str(), e.what());
    if (!st.started) (void)w.Write(500, "text/plain; charset=utf-8", "Internal Server Error\n");
    st.close_after = true;
  }
}

void ServerImpl::FinishResponse(RequestState& st) {
  ResponseWriter w(&st);
  if (!st.started) {
    (void)w.Write(200, "", "");
  } else if (st.streaming && st.chunked_out && !st.conn->broken) {
    if (st.conn->Send("0\r\n\r\n") != 0) st.close_after = true;
  }
  // The head said whether this connection goes on (see BuildHead); a body
  // left unread means it cannot.
  if (!st.body_done) st.close_after = true;
}

Status ServerImpl::Shutdown(const ContextPtr& ctx) {
  {
    std::unique_lock lock(mu);
    if (!started) {
      shutdown_done = true;
      return Ok();
    }
    if (shutdown_begun) {
      cv.wait(lock, [&] { return shutdown_done; });
      return shutdown_result;
    }
    shutdown_begun = true;
    draining = true;
    for (Conn* c : conns) {
      if (c->idle) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  uint64_t one = 1;
  ssize_t wr = ::write(accept_wake, &one, sizeof one);
  (void)wr;
  if (accept_thread.joinable()) accept_thread.join();
  ::close(listen_fd);

  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->OnCancel([self = weak_from_this()] {
      if (auto s = self.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
  }
  Status result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return conns.empty() || (ctx && ctx->Done()); });
    if (!conns.empty()) {
      result = Fail(Wrap(ctx->Err(), "http: shutdown"));
      for (Conn* c : conns) {
        if (c->cancel_request) c->cancel_request();
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
  if (ctx) ctx->RemoveOnCancel(cb);
  if (cut_all && !result) cut_all();
  pool->Stop();  // waits for the cut handlers to return
  watcher.Stop();
  ::close(accept_wake);
  {
    std::lock_guard lock(mu);
    shutdown_result = result;
    shutdown_done = true;
  }
  cv.notify_all();
  return result;
}

HttpServer::HttpServer() : HttpServer(Options()) {}

HttpServer::HttpServer(Options options) : impl_(std::make_shared<http_internal::ServerImpl>()) { impl_->opts = options; }

HttpServer::~HttpServer() {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  (void)impl_->Shutdown(ctx);
}

void HttpServer::Handle(std::string_view pattern, Handler handler) {
  auto bad = [&](const char* why) {
    std::fprintf(stderr, "http: bad route pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 why);
    std::abort();
  };
  Route r;
  r.pattern = pattern;
  r.handler = std::move(handler);
  std::string_view p = pattern;
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    r.method = p.substr(0, sp);
    p = TrimOws(p.substr(sp + 1));
    if (!IsToken(r.method)) bad("bad method");
  }
  if (p.empty() || p[0] != '/') bad("path must start with /");
  auto segs = SplitPath(p);
  std::set<std::string> names;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      RouteSeg::Kind kind = RouteSeg::kParam;
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (i + 1 != segs.size()) bad("{name...} must be last");
        name.remove_suffix(3);
        kind = RouteSeg::kRest;
      }
      if (name.empty() || !names.insert(std::string(name)).second) bad("empty or repeated parameter name");
      r.segs.push_back({kind, std::string(name)});
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) bad("braces inside a segment");
      r.segs.push_back({RouteSeg::kLiteral, std::string(s)});
    }
  }
  for (const Route& o : impl_->routes) {
    if (o.method != r.method || o.segs.size() != r.segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < o.segs.size() && same; ++i) {
      same = o.segs[i].kind == r.segs[i].kind && (o.segs[i].kind != RouteSeg::kLiteral || o.segs[i].text == r.segs[i].text);
    }
    if (same) bad("duplicate of an earlier pattern");
  }
  impl_->routes.push_back(std::move(r));
}

void HttpServer::SetFallback(Handler handler) { impl_->fallback = std::move(handler); }

Status HttpServer::Start(std::string_view address) {
  http_internal::ServerImpl& s = *impl_;
  if (s.started) return Fail("http: server already started");
  std::string where = "listen tcp " + std::string(address);
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") return Fail(where + ": bad address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(where + ": missing port in address");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    return Fail(where + ": bad port");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(where + ": " + gai_strerror(rc));
  }
  int fd = -1;
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoError(where + ": socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = ErrnoError(where + ": bind", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = ErrnoError(where + ": listen", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail(last ? last : Error(where + ": no address"));

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s.addr = FormatSockaddr(ss);
  s.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s.listen_fd = fd;
  s.accept_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto [base, cut] = WithCancel(Background());
  s.base_ctx = base;
  s.cut_all = cut;
  http_internal::ServerImpl* self = &s;
  s.pool = std::make_unique<ConnPool>(std::max<size_t>(1, s.opts.max_connections),
                                      [self](int cfd) { self->ServeConn(cfd); });
  s.watcher.Start();
  {
    std::lock_guard lock(s.mu);
    s.started = true;
  }
  s.accept_thread = std::jthread([self](std::stop_token st) { self->AcceptLoop(st); });
  return Ok();
}

std::string HttpServer::Addr() const { return impl_->addr; }
int HttpServer::Port() const { return impl_->port; }

Status HttpServer::Shutdown(const ContextPtr& ctx) { return impl_->Shutdown(ctx); }

void HttpServer::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->shutdown_done || !impl_->started; });
}

}  // namespace base
