/*
 * Serves HTTP/1.0 and 1.1 with one epoll thread and a pool of workers. The poller accepts
 * connections and keeps them parked while a request head is incomplete; HandOff then passes
 * ownership to a worker, which parses, routes, runs the handler, finishes the response and either
 * serves the next buffered request, returns the connection through to_park, or closes it. A
 * connection thus has one owner at a time, and mu guards the state both sides share. Reading
 * bodies and writing responses meet in RequestState, whose close_after helps decide whether the
 * connection lives on. Shutdown drains connections, then stops the pool and after it the poller.
 */
#include "base/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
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

#include "base/http_parser.h"
#include "base/http_router.h"
#include "base/json_value.h"
#include "base/sse.h"

namespace base {

const Error kBodyTooLarge("request body too large");

namespace {

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kMaxDrain = 256 * 1024;  // bytes read and dropped while lingering
constexpr auto kLingerTime =
    std::chrono::milliseconds(500);  // reading after our close, so the peer gets our reply

using TimePoint = Clock::time_point;
// As the largest time point it sorts after every real deadline in ServerImpl::deadlines, and
// PollTimeout turns it into a wait without limit.
constexpr TimePoint kNoDeadline = TimePoint::max();

TimePoint DeadlineAfter(Clock::duration d) {
  return d.count() > 0 ? Clock::now() + d : kNoDeadline;
}

// Gives poll and epoll_wait their milliseconds: -1 waits without limit, 0 returns at once. The
// cast cuts fractions off, so one is added to avoid waking early: 5.7 ms left becomes 5 and then
// 6. The cap of 1 << 30 keeps the result within an int.
int PollTimeout(TimePoint deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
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

// Keeps a header value on its own line: "a\r\nB: c" becomes "a  B: c", where the line break would
// have started a second field.
std::string Sanitize(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// One accepted connection. Owned by the poller while it waits for a head,
// by one worker while a request on it is served.
struct Conn {
  // Conn has no destructor that closes this: whoever drops a connection closes fd and calls
  // ServerImpl::Closed, or the count of open connections stays too high.
  int fd = -1;
  // Epoll events carry this number instead of a pointer, so an event for a connection that is
  // already gone finds nothing in the maps.
  uint64_t id = 0;
  std::string remote;
  std::string buf;  // bytes read but not consumed: buf[pos..]
  size_t pos = 0;
  bool broken = false;     // a read or write failed: the connection is done
  bool timed_out = false;  // the last Fill ran out of time
  bool linger = false;     // input may still be arriving: see LingeringClose
  bool served = false;     // a request on it was answered

  // Poller state.
  TimePoint accepted;
  // parked_at and deadline are part of the keys in by_age and deadlines: while the connection is
  // parked, a change needs the old entry erased first.
  TimePoint parked_at;
  TimePoint deadline = kNoDeadline;
  bool head_started = false;  // part of a head has arrived
  size_t scanned = 0;         // ScanHead's progress over Data()
  http::ParseError refuse;    // answer this and close (set by the poller)

  bool registered = false;  // in the poller's epoll set

  // Guarded by ServerImpl::mu.
  std::function<void()> cancel_request;
  bool hung_up = false;  // the peer closed its side while a request was served

  size_t Avail() const { return buf.size() - pos; }
  std::string_view Data() const { return std::string_view(buf).substr(pos); }
  // Drops n bytes. Views into the buffer stay valid until the next Fill.
  void Advance(size_t n) { pos += n; }

  // Moves the unread bytes to the front once at least half of the buffer is used up: with 100
  // bytes and pos 60 it moves 40. Waiting that long keeps the cost of moving in proportion to the
  // bytes consumed. It invalidates views into buf, so it runs only at the start of a fill.
  void Compact() {
    if (pos > 0 && (pos == buf.size() || pos * 2 >= buf.size())) {
      buf.erase(0, pos);
      pos = 0;
    }
  }

  // Reads what is there without waiting. >0 bytes read, 0 end of stream,
  // -1 with errno (EAGAIN: nothing yet).
  ssize_t FillNow() {
    Compact();
    size_t old = buf.size();
    buf.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd, buf.data() + old, kReadChunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // The caller tells "nothing yet" from a real error by errno, which the resize must not
    // disturb.
    int err = errno;
    buf.resize(old + (n > 0 ? n : 0));
    errno = err;
    return n;
  }

  // Reads more bytes into buf, waiting until the deadline. >0 bytes read, 0
  // end of stream, -1 time-out (timed_out) or error.
  ssize_t Fill(TimePoint deadline) {
    if (broken) return -1;
    Compact();
    // Without a deadline the recv below does the waiting, which works because accepted sockets are
    // in blocking mode.
    if (deadline != kNoDeadline) {
      pollfd p{fd, POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, PollTimeout(deadline));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) {
        // A time-out leaves the connection writable: the reply says 408.
        timed_out = r == 0;
        broken = r < 0;
        return -1;
      }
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

  // Sends every byte of the pieces before the deadline. Returns 0 or an
  // errno value (ETIMEDOUT when the client did not take them in time).
  int Send(iovec* iov, int n, TimePoint deadline) {
    // iov is changed as pieces go out, so the caller cannot use it again. MSG_DONTWAIT leaves the
    // waiting to poll, where the deadline covers the whole call and not each write.
    if (broken) return EPIPE;
    while (n > 0) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          int r = ::poll(&p, 1, PollTimeout(deadline));
          if (r > 0 || (r < 0 && errno == EINTR)) continue;
          broken = true;
          return ETIMEDOUT;
        }
        int err = errno;
        broken = true;
        return err;
      }
      // Steps over what was taken: with pieces of 10 and 20 bytes and 15 taken, the first is
      // dropped and the second goes on 5 bytes in with 15 left.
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

  // One send without waiting: the bytes taken (0 when the socket is full),
  // or -1 with errno.
  ssize_t SendNow(iovec* iov, int n) {
    if (broken) {
      errno = EPIPE;
      return -1;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w;
    do {
      w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (w < 0 && errno == EINTR);
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (w < 0) broken = true;
    return w;
  }

  int Send(TimePoint deadline, std::string_view a, std::string_view b = {},
           std::string_view c = {}) {
    iovec iov[3];
    int n = 0;
    for (std::string_view s : {a, b, c}) {
      if (!s.empty()) iov[n++] = iovec{const_cast<char*>(s.data()), s.size()};
    }
    return Send(iov, n, deadline);
  }
};

// Threads for connections with a request to serve: created on demand up to a
// cap; a thread without work for `idle` exits while more than `min` remain.
// An exiting thread joins the threads that exited before it, so at most one
// finished thread is left unjoined until Stop.
class ConnPool {
 public:
  using Job = std::function<void(Conn*)>;
  ConnPool(size_t max, size_t min, Clock::duration idle, Job job)
      : max_(max), min_(min), idle_timeout_(idle), job_(std::move(job)) {}
  ~ConnPool() { Stop(); }

  void Submit(Conn* c) {
    std::lock_guard lock(mu_);
    queue_.push_back(c);
    // Compares with the queue length because a thread already notified still counts as idle until
    // it wakes, and its job is still queued. With 2 idle threads the first two jobs wake them and
    // a third starts a new one. At the cap the job waits until some thread comes back to the
    // queue.
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else if (live_ < max_) {
      ++live_;
      uint64_t id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { Work(id); }));
    }
  }

  // Runs the queued jobs, then joins every thread.
  void Stop() {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Threads are joined without holding mu_, which they need to finish. The loop repeats for
    // threads started meanwhile and ends when a swap brings none.
    while (true) {
      {
        std::lock_guard lock(mu_);
        all.swap(threads_);
      }
      if (all.empty()) break;
      for (auto& [id, t] : all) {
        if (t.joinable()) t.join();
      }
      all.clear();
    }
  }

 private:
  // Loop of one worker thread. mu_ is held except during waits and while job_ runs, so the
  // counters and the queue are consistent wherever they are read.
  void Work(uint64_t self) {
    std::unique_lock lock(mu_);
    while (true) {
      while (queue_.empty() && !stop_) {
        ++idle_;
        bool timed_out = idle_timeout_.count() > 0 &&
                         cv_.wait_for(lock, idle_timeout_) == std::cv_status::timeout;
        if (idle_timeout_.count() == 0) cv_.wait(lock);
        --idle_;
        if (timed_out && queue_.empty() && !stop_ && live_ > min_) {
          --live_;
          // Joining under mu_ does not block for long: a thread in dead_ listed itself as its last
          // act under the lock and is on its way out.
          for (uint64_t id : dead_) {
            auto node = threads_.extract(id);
            if (!node.empty() && node.mapped().joinable()) node.mapped().join();
          }
          dead_.assign(1, self);
          return;
        }
      }
      // With stop_ set the thread still comes back until the queue is empty, so submitted jobs are
      // run before the pool ends.
      if (queue_.empty()) return;
      Conn* c = queue_.front();
      queue_.pop_front();
      lock.unlock();
      job_(c);
      lock.lock();
    }
  }

  size_t max_, min_;
  Clock::duration idle_timeout_;
  Job job_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn*> queue_;
  size_t idle_ = 0;
  size_t live_ = 0;
  bool stop_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> dead_;  // exited, not yet joined
};

}  // namespace

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace http_internal {

// Everything about one request and its response.
struct RequestState {
  ServerImpl* srv = nullptr;
  Conn* conn = nullptr;

  http::RequestHead head;
  std::vector<std::pair<std::string, std::string>> params;
  size_t max_body = 0;

  // Body progress.
  uint64_t remaining = 0;  // of a Content-Length body
  uint64_t body_read = 0;
  std::unique_ptr<http::ChunkedDecoder> chunked;
  // One deadline for the whole body, fixed when the head is parsed: a client that sends a byte now
  // and then does not extend it.
  TimePoint body_deadline = kNoDeadline;
  bool body_done = false;
  bool body_failed = false;
  Error body_error;
  int body_status = 0;  // answered when the handler writes nothing after a failed read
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
  long long fixed_length = -1;  // a stream with a Content-Length
  unsigned long long sent = 0;  // of that body
  // Raised in many places and not lowered again for this request. BuildHead announces it to the
  // client and ServeOne acts on it.
  bool close_after = false;
  bool aborted = false;
  std::string pending_out;  // bytes of the body TryWriteChunk could not send yet

  TimePoint WriteDeadline() const;
  // Next piece of the body, a view into the connection's buffer that stays
  // valid until the next call. Empty at the end.
  Result<std::string_view> NextPiece();
  Status SkipBody(size_t max);
  bool TakeBufferedBody();
  Result<std::string_view> FailBody(int status, Error err);
};

// opts, limits, router, routes and fallback are read without a lock while requests run, so
// handlers are to be registered before Start. enable_shared_from_this supplies the weak pointer
// that Shutdown puts into its cancel callback.
struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
  HttpServer::Options opts;
  http::Limits limits;
  http::Router router;
  struct RouteEntry {
    HttpServer::Handler handler;
    size_t max_body_bytes;
  };
  std::vector<RouteEntry> routes;
  HttpServer::Handler fallback;

  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::string addr;
  int port = 0;
  std::jthread poller;
  std::unique_ptr<ConnPool> pool;

  ContextPtr base_ctx;  // cancelled when requests are cut
  CancelFunc cut_all;

  // Poller thread only.
  std::map<uint64_t, std::unique_ptr<Conn>> parked;
  std::set<std::pair<TimePoint, uint64_t>> deadlines;
  std::set<std::pair<TimePoint, uint64_t>> by_age;  // parked_at: the first gives way when full
  uint64_t next_conn_id = 3;  // 1 and 2 mark the listener and the wake-up in epoll

  std::mutex mu;
  std::condition_variable cv;
  // Plain pointers: ServeConn owns each Conn and takes it out of this map before it closes the
  // socket or hands it back.
  std::map<uint64_t, Conn*> active;            // owned by workers
  std::vector<std::unique_ptr<Conn>> to_park;  // handed back by workers
  size_t open = 0;                             // every connection not yet closed
  bool started = false;
  bool draining = false;
  bool stop_poller = false;
  bool shutdown_begun = false;
  bool shutdown_done = false;
  Status shutdown_result;

  void PollLoop();
  void Accept();
  void Park(std::unique_ptr<Conn> c);
  void OnReadable(uint64_t id);
  void Expire(uint64_t id);
  void Unpark(Conn& c);
  void OnHangup(uint64_t id);
  void HandOff(uint64_t id);
  void CloseParked(uint64_t id);
  void Wake();

  void ServeConn(Conn* raw);
  // Returns false when the connection must close.
  bool ServeOne(Conn& c, size_t head_length);
  void Dispatch(RequestState& st, const http::Router::Match& m);
  void FinishResponse(RequestState& st);
  void Closed();
  Status Shutdown(const ContextPtr& ctx);
};

}  // namespace http_internal

using http_internal::RequestState;
using http_internal::ServerImpl;

namespace {

// Answers without a handler and announces the close. For 413 with an empty text the body is "413
// Request Entity Too Large" and a line feed, and Content-Length counts that line feed too. The
// result of Send is not needed, as each caller ends the connection anyway.
void WriteSimple(Conn& c, int status, std::string_view text, TimePoint deadline) {
  std::string body = fmt::format("{} {}", status, StatusText(status));
  if (!text.empty()) body += ": " + std::string(text);
  body.push_back('\n');
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n",
      status, StatusText(status), body.size());
  c.Send(deadline, head, body);
}

// Closes so that the peer still receives what was sent: with unread input
// pending, a plain close would send a reset that can destroy our reply.
void LingeringClose(Conn& c) {
  ::shutdown(c.fd, SHUT_WR);
  if (c.linger && !c.broken) {
    TimePoint until = Clock::now() + kLingerTime;
    char sink[4096];
    size_t total = 0;
    // Ends at whichever comes first: 256 KiB dropped, half a second gone since the start, or the
    // peer closing its side. This bounds how long a client can hold the worker.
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

}  // namespace

// ---- The poller: accepting, idle connections, reading heads ----

void ServerImpl::Wake() {
  // Writes add up in the eventfd counter, so several calls may wake the poller once; it rereads
  // the shared state under mu on each turn, which makes that enough.
  uint64_t one = 1;
  ssize_t r = ::write(wake_fd, &one, sizeof one);
  (void)r;
}

void ServerImpl::PollLoop() {
  epoll_event evs[64];
  bool listening = true;
  while (true) {
    std::vector<std::unique_ptr<Conn>> back;
    bool drain;
    {
      std::lock_guard lock(mu);
      if (stop_poller) break;
      drain = draining;
      // Taken out under mu and parked after it is released: Park may call Closed, which locks mu
      // itself.
      back.swap(to_park);
    }
    if (drain && listening) {
      // No more connections; idle ones are closed, running ones finish (and
      // are still watched for clients that leave).
      listening = false;
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
      ::close(listen_fd);
      // Keeps the cleanup after the loop from closing the descriptor a second time, when its
      // number may belong to another file.
      listen_fd = -1;
      while (!parked.empty()) CloseParked(parked.begin()->first);
    }
    for (auto& c : back) {
      if (drain) {
        ::close(c->fd);
        Closed();
      } else {
        Park(std::move(c));
      }
    }
    TimePoint next = deadlines.empty() ? kNoDeadline : deadlines.begin()->first;
    int n = ::epoll_wait(epoll_fd, evs, 64, PollTimeout(next));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 1) {
        if (listening) Accept();
      } else if (id == 2) {
        uint64_t v;
        // Reading resets the counter; otherwise epoll would report the wake-up again on every
        // turn.
        ssize_t r = ::read(wake_fd, &v, sizeof v);
        (void)r;
      } else if (parked.count(id)) {
        OnReadable(id);
      } else {
        // Either a served connection whose client left, or one closed earlier in this batch, for
        // example by Accept making room; OnHangup ignores an id it cannot find.
        OnHangup(id);
      }
    }
    TimePoint now = Clock::now();
    while (!deadlines.empty() && deadlines.begin()->first <= now) Expire(deadlines.begin()->second);
  }
  while (!parked.empty()) CloseParked(parked.begin()->first);
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
}

void ServerImpl::Accept() {
  while (true) {
    // The listener is non-blocking, so the loop ends with EAGAIN when no connection is waiting.
    // The new socket stays in blocking mode, which Conn::Fill relies on when it has no deadline.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: make room by closing the longest-waiting idle
        // connection, else give running requests a moment to free some.
        if (!by_age.empty()) {
          CloseParked(by_age.begin()->second);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      return;  // EAGAIN and the rest: back to epoll
    }
    size_t now_open;
    {
      std::lock_guard lock(mu);
      // Only this thread raises open, so by the time it is compared the true count can only be
      // lower.
      now_open = open;
    }
    if (now_open >= opts.max_connections) {
      if (!by_age.empty()) {
        // The connection parked longest gives way to the new one: idle
        // clients must not lock others out.
        CloseParked(by_age.begin()->second);
      } else {
        static constexpr std::string_view k503 =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
        ssize_t w = ::send(fd, k503.data(), k503.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)w;
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
        continue;
      }
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = next_conn_id++;
    c->accepted = Clock::now();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      c->remote = FormatSockaddr(ss);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu);
      // Counted before Park, because Park calls Closed when it cannot register the socket.
      ++open;
    }
    Park(std::move(c));
  }
}

void ServerImpl::Park(std::unique_ptr<Conn> c) {
  Conn& r = *c;
  r.head_started = r.Avail() > 0;
  // Picks what the client is given time for. Before the first request the head has to arrive
  // within read_header_timeout of the accept; after one, bytes already buffered start the head's
  // time now; an idle connection gets idle_timeout, or read_header_timeout when that is zero.
  if (!r.served) {
    r.deadline =
        opts.read_header_timeout.count() > 0 ? r.accepted + opts.read_header_timeout : kNoDeadline;
  } else if (r.head_started) {
    r.deadline = DeadlineAfter(opts.read_header_timeout);
  } else {
    r.deadline =
        DeadlineAfter(opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_header_timeout);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = r.id;
  // EPOLL_CTL_MOD also arms the entry again after the one-shot event that HandOff set up.
  if (::epoll_ctl(epoll_fd, r.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r.fd, &ev) != 0) {
    ::close(r.fd);
    Closed();
    return;
  }
  r.registered = true;
  r.parked_at = Clock::now();
  deadlines.emplace(r.deadline, r.id);
  by_age.emplace(r.parked_at, r.id);
  parked.emplace(r.id, std::move(c));
}

// Needs the deadline and parked_at that the entries were made with; the entry in parked is left to
// the caller.
void ServerImpl::Unpark(Conn& c) {
  deadlines.erase({c.deadline, c.id});
  by_age.erase({c.parked_at, c.id});
}

// An id that is not parked is ignored. Erasing from parked frees the Conn, so the descriptor is
// closed before that.
void ServerImpl::CloseParked(uint64_t id) {
  auto it = parked.find(id);
  if (it == parked.end()) return;
  Unpark(*it->second);
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, it->second->fd, nullptr);
  ::shutdown(it->second->fd, SHUT_RDWR);
  ::close(it->second->fd);
  parked.erase(it);
  Closed();
}

void ServerImpl::HandOff(uint64_t id) {
  auto it = parked.find(id);
  Unpark(*it->second);
  Conn* c = it->second.release();
  parked.erase(it);
  {
    std::lock_guard lock(mu);
    // Entered before epoll is changed and the job submitted, so OnHangup and Shutdown find the
    // connection from the first moment it is served.
    active.emplace(c->id, c);
    c->hung_up = false;
  }
  // While it is served, the poller only watches for the client leaving,
  // once: that cancels the request's context.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c->id;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c->fd, &ev);
  // Comes last: as soon as the worker runs, it may close the socket and free c.
  pool->Submit(c);
}

void ServerImpl::OnHangup(uint64_t id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu);
    auto it = active.find(id);
    if (it == active.end()) return;
    // Recorded as well as acted on: the client may leave before ServeOne has set cancel_request,
    // and ServeOne then looks at this flag.
    it->second->hung_up = true;
    cancel = it->second->cancel_request;
  }
  // Called after mu is released, so that whatever the cancellation runs may take the lock.
  if (cancel) cancel();
}

void ServerImpl::OnReadable(uint64_t id) {
  auto it = parked.find(id);
  if (it == parked.end()) return;
  Conn& c = *it->second;
  ssize_t n = c.FillNow();
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    CloseParked(id);
    return;
  }
  if (n < 0) return;
  if (!c.head_started && c.served) {
    // The next request's head has its own time from its first byte.
    deadlines.erase({c.deadline, c.id});
    c.deadline = DeadlineAfter(opts.read_header_timeout);
    deadlines.emplace(c.deadline, c.id);
  }
  c.head_started = true;
  http::HeadScan hs = http::ScanHead(c.Data(), c.scanned, limits);
  c.Advance(hs.skip);
  if (hs.error) {
    // The reply is left to a worker, since sending may wait for the client and the poller must
    // not.
    c.refuse = hs.error;
    HandOff(id);
  } else if (hs.length > 0) {
    HandOff(id);
  }
}

void ServerImpl::Expire(uint64_t id) {
  auto it = parked.find(id);
  if (it == parked.end()) {
    // Without this the loop in PollLoop would meet the same entry again and again.
    deadlines.erase(deadlines.begin());
    return;
  }
  if (it->second->head_started) {
    it->second->refuse = http::ParseError{408, "request head not received in time"};
    HandOff(id);
  } else {
    CloseParked(id);
  }
}

// Must be called without mu. Also wakes Shutdown, which waits for active to empty: ServeConn
// removes its entry without a notification of its own and then comes here.
void ServerImpl::Closed() {
  std::lock_guard lock(mu);
  --open;
  cv.notify_all();
}

// ---- Workers ----

void ServerImpl::ServeConn(Conn* raw) {
  std::unique_ptr<Conn> c(raw);
  // The poller's scan may already have reached the end of the head, so the worker looks again from
  // the start.
  c->scanned = 0;
  if (c->refuse) {
    WriteSimple(*c, c->refuse.status, c->refuse.text, DeadlineAfter(opts.write_timeout));
    c->linger = true;
  } else {
    while (true) {
      http::HeadScan hs = http::ScanHead(c->Data(), c->scanned, limits);
      c->Advance(hs.skip);
      if (hs.error) {
        WriteSimple(*c, hs.error.status, hs.error.text, DeadlineAfter(opts.write_timeout));
        c->linger = true;
        break;
      }
      if (hs.length == 0) {
        // Idle or part of the next head: the poller waits for the rest.
        std::lock_guard lock(mu);
        // draining is read and to_park filled under one lock, so no connection is handed back once
        // Shutdown has begun.
        if (draining) break;
        active.erase(c->id);
        to_park.push_back(std::move(c));
        Wake();
        return;
      }
      // The next head in the buffer is scanned from its own start; Data() begins there once
      // ServeOne has consumed this request.
      c->scanned = 0;
      bool go_on = ServeOne(*c, hs.length);
      c->served = true;
      if (!go_on) break;
    }
  }
  {
    std::lock_guard lock(mu);
    // Removed before the close: after it, the descriptor number may belong to a new connection,
    // which Shutdown must not cut through this entry.
    active.erase(c->id);
  }
  LingeringClose(*c);
  Closed();
}

bool ServerImpl::ServeOne(Conn& c, size_t head_length) {
  RequestState st;
  st.srv = this;
  st.conn = &c;
  http::ParseError perr = http::ParseHead(c.Data().substr(0, head_length), limits, &st.head);
  // ParseHead has copied what it needs into strings, so the head can be dropped from the buffer
  // even when it was refused.
  c.Advance(head_length);
  if (perr) {
    WriteSimple(c, perr.status, perr.text, DeadlineAfter(opts.write_timeout));
    c.linger = true;
    return false;
  }
  st.body_done = st.head.body == http::BodyKind::kNone;
  st.remaining = st.head.content_length;
  if (st.head.body == http::BodyKind::kChunked)
    st.chunked = std::make_unique<http::ChunkedDecoder>(limits);
  st.body_deadline = DeadlineAfter(opts.read_timeout);

  http::Router::Match m = router.Find(st.head.method, st.head.raw_path);
  st.max_body = opts.max_body_bytes;
  if (m.route >= 0 && routes[m.route].max_body_bytes > 0)
    st.max_body = routes[m.route].max_body_bytes;
  // Only a Content-Length can be judged up front; a chunked body is counted piece by piece in
  // NextPiece.
  if (st.head.body == http::BodyKind::kLength && st.head.content_length > st.max_body) {
    // Refused before a byte of it is read (and before "100 Continue").
    WriteSimple(c, 413, "", DeadlineAfter(opts.write_timeout));
    c.linger = true;
    return false;
  }

  auto [ctx, cancel] = WithCancel(base_ctx);
  st.ctx = ctx;
  st.cancel = cancel;
  bool gone;
  {
    std::lock_guard lock(mu);
    c.cancel_request = cancel;
    // Either OnHangup already finds cancel_request under mu, or the hang-up came first and is seen
    // here; it cannot slip between.
    gone = c.hung_up;
  }
  if (gone) cancel();
  Dispatch(st, m);
  FinishResponse(st);
  {
    std::lock_guard lock(mu);
    c.cancel_request = nullptr;
  }
  cancel();
  if (!st.body_done) c.linger = true;
  return !st.close_after && !c.broken;
}

void ServerImpl::Dispatch(RequestState& st, const http::Router::Match& m) {
  ServerRequest req(&st);
  ResponseWriter w(&st);
  try {
    // The order matters: a known path with the wrong method gets 405 even when a fallback is set.
    if (m.route >= 0) {
      st.params = m.params;
      routes[m.route].handler(req, w);
    } else if (m.path_matched) {
      w.SetHeader("Allow", m.allow);
      (void)w.Write(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
    } else if (fallback) {
      fallback(req, w);
    } else {
      (void)w.Write(404, "text/plain; charset=utf-8", "404 page not found\n");
    }
  } catch (const std::exception& e) {
    // Handlers return errors as values; an escaped exception is a bug, but it
    // must not take the server down.
    std::fprintf(stderr, "http: handler for %s %s threw: %s\n", st.head.method.c_str(),
                 st.head.path.c_str(), e.what());
    // A second head cannot follow the first, so a 500 is written only when nothing has been
    // started.
    if (!st.started) (void)w.Write(500, "text/plain; charset=utf-8", "Internal Server Error\n");
    st.close_after = true;
  }
}

void ServerImpl::FinishResponse(RequestState& st) {
  ResponseWriter w(&st);
  if (st.aborted) {
    st.close_after = true;
    return;
  }
  if (!st.started) {
    // A handler that failed to read the body and wrote nothing still gives the client the reason:
    // 408, 400 or 413. Otherwise writing nothing means an empty 200.
    if (st.body_status != 0) {
      std::string text = fmt::format("{} {}\n", st.body_status, StatusText(st.body_status));
      (void)w.Write(st.body_status, "text/plain; charset=utf-8", text);
    } else {
      (void)w.Write(200, "", "");
    }
  } else if (st.streaming && st.fixed_length >= 0) {
    if (!st.pending_out.empty() && st.conn->Send(st.WriteDeadline(), st.pending_out) != 0) {
      st.close_after = true;
    }
    // A promised length not delivered cannot be ended any other way.
    if (st.sent < static_cast<unsigned long long>(st.fixed_length) && !st.head.method.empty() &&
        st.head.method != "HEAD") {
      w.Abort();
    }
  } else if (st.streaming && st.chunked_out && !st.conn->broken) {
    // The zero-size chunk ends the body and must follow the bytes TryWriteChunk kept back, so both
    // go out in this order in one call.
    if (st.conn->Send(st.WriteDeadline(), st.pending_out, "0\r\n\r\n") != 0) {
      st.close_after = true;
    }
  }
  // The head said whether this connection goes on (see BuildHead); a body
  // left unread means it cannot.
  if (!st.body_done) st.close_after = true;
}

// ---- Request bodies ----

TimePoint RequestState::WriteDeadline() const { return DeadlineAfter(srv->opts.write_timeout); }

// Records the failure for later reads and for FinishResponse. Status 0 stands for a connection
// that is broken, where no reply can be sent.
Result<std::string_view> RequestState::FailBody(int status, Error err) {
  body_failed = true;
  close_after = true;
  body_status = status;
  body_error = err;
  return Fail(std::move(err));
}

Result<std::string_view> RequestState::NextPiece() {
  if (body_done) return std::string_view();
  if (body_failed) return Fail(body_error);
  // The client may hold the body back until it is asked, so 100 Continue goes out with the first
  // read, and not once the final response has started.
  if (head.expect_continue && !continue_sent) {
    continue_sent = true;
    if (!started && conn->Send(WriteDeadline(), "HTTP/1.1 100 Continue\r\n\r\n") != 0) {
      return FailBody(0, Error("read body: connection broken"));
    }
  }
  // Waits for more bytes; on failure, the error to give.
  auto fill = [&]() -> std::optional<Result<std::string_view>> {
    if (conn->Fill(body_deadline) > 0) return std::nullopt;
    if (conn->timed_out) return FailBody(408, Error("read body: timeout"));
    return FailBody(0, Error("read body: unexpected EOF"));
  };
  auto take = [&](std::string_view piece) -> Result<std::string_view> {
    body_read += piece.size();
    if (body_read > max_body) return FailBody(413, kBodyTooLarge);
    return piece;
  };
  if (!chunked) {
    if (conn->Avail() == 0) {
      if (auto err = fill()) return *err;
    }
    // Stops at the end of this body: with 10 bytes remaining and 25 buffered, the other 15 belong
    // to the next request and stay.
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, conn->Avail()));
    std::string_view piece = conn->Data().substr(0, n);
    conn->Advance(n);
    remaining -= n;
    if (remaining == 0) body_done = true;
    return take(piece);
  }
  while (true) {
    http::ChunkedDecoder::Step step = chunked->Decode(conn->Data());
    conn->Advance(step.consumed);
    if (!chunked->Error().empty()) return FailBody(400, Error("read body: " + chunked->Error()));
    if (!step.data.empty()) return take(step.data);
    if (chunked->Done()) {
      body_done = true;
      return std::string_view();
    }
    // More input is needed only when the decoder used nothing; a step that consumed framing
    // without data is followed by another on what is buffered.
    if (step.consumed == 0) {
      if (auto err = fill()) return *err;
    }
  }
}

// Reads and drops at most max bytes of the remaining body.
Status RequestState::SkipBody(size_t max) {
  size_t total = 0;
  while (!body_done) {
    auto piece = NextPiece();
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
  // Where a chunked body ends is not known without decoding it, so it is not tried.
  if (body_failed || chunked) return false;
  if (remaining <= conn->Avail()) return SkipBody(kMaxDrain).has_value();
  return false;
}

// ---- ServerRequest ----

const std::string& ServerRequest::Method() const { return s_->head.method; }
const std::string& ServerRequest::Target() const { return s_->head.target; }
const std::string& ServerRequest::Path() const { return s_->head.path; }
std::string_view ServerRequest::RawQuery() const { return s_->head.raw_query; }
const std::string& ServerRequest::Proto() const { return s_->head.proto; }
std::string_view ServerRequest::Header(std::string_view name) const {
  return HeaderValue(s_->head.headers, name);
}
const HttpHeaders& ServerRequest::Headers() const { return s_->head.headers; }
const std::string& ServerRequest::RemoteAddr() const { return s_->conn->remote; }
long long ServerRequest::ContentLength() const {
  switch (s_->head.body) {
    case http::BodyKind::kChunked:
      return -1;
    case http::BodyKind::kLength:
      return static_cast<long long>(s_->head.content_length);
    case http::BodyKind::kNone:
      break;
  }
  return 0;
}
size_t ServerRequest::MaxBodyBytes() const { return s_->max_body; }
const ContextPtr& ServerRequest::Context() const { return s_->ctx; }

std::string ServerRequest::Query(std::string_view name) const {
  std::string v;
  // A missing name and an empty value both give an empty string; HasQuery tells them apart.
  http::FindQuery(s_->head.raw_query, name, &v);
  return v;
}

bool ServerRequest::HasQuery(std::string_view name) const {
  return http::FindQuery(s_->head.raw_query, name, nullptr);
}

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
  while (true) {
    auto piece = s_->NextPiece();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return Ok();
    if (!on_chunk(*piece)) {
      // The callback stopped early: the unread rest stands between this request and the next, so
      // the connection cannot be reused.
      if (!s_->body_done) s_->close_after = true;
      return Ok();
    }
  }
}

Result<std::string> ServerRequest::ReadBody(size_t limit) {
  if (s_->body_cached) return s_->body_cache;
  std::string body;
  // Refused by the announced length before a byte is read. The failure is recorded here, since
  // FailBody is not involved, so FinishResponse can answer 413 when the handler does not.
  if (s_->head.body == http::BodyKind::kLength && s_->head.content_length > limit) {
    s_->close_after = true;
    s_->body_failed = true;
    s_->body_status = 413;
    s_->body_error = kBodyTooLarge;
    return Fail(kBodyTooLarge);
  }
  bool too_large = false;
  auto st = ReadBodyStream([&](std::string_view piece) {
    // Needed for chunked bodies, whose length shows only as they arrive; a body of exactly limit
    // bytes passes.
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
    s_->body_status = 413;
    s_->body_error = kBodyTooLarge;
    return Fail(kBodyTooLarge);
  }
  s_->body_cached = true;
  s_->body_cache = body;
  return body;
}

Result<std::string> ServerRequest::ReadBodyPrefix(size_t limit) {
  if (s_->body_cached) return s_->body_cache.substr(0, limit);
  std::string body;
  // Reads on past the limit and drops the surplus, so the body is finished and the connection can
  // be used again. max_body still applies, and nothing is cached.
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
  // No status is recorded for bad JSON: the handler has to answer it itself.
  if (!v) return Fail(Wrap(v.error(), "invalid JSON body"));
  return std::move(*v);
}

// ---- ResponseWriter ----

namespace {

// BuildHead writes these three itself. A second value from a handler could contradict how the body
// is framed, so SetHeader and AddHeader drop them without an error.
bool ManagedHeader(std::string_view name) {
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
         EqualsIgnoreCase(name, "Connection");
}

// 1xx, 204 and 304 replies end with their headers; body bytes after them would be taken for the
// next response.
bool BodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The status line and headers. `length` < 0: no Content-Length.
std::string BuildHead(RequestState& st, int status, long long length, bool chunked) {
  // close_after has to be settled before the Connection line is written, because the client and
  // ServeOne both go by it. Locks mu, so the caller must not hold it.
  if (st.srv != nullptr) {
    std::lock_guard lock(st.srv->mu);
    if (st.srv->draining) st.close_after = true;
  }
  if (!st.head.keep_alive) st.close_after = true;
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
  } else if (st.head.proto == "HTTP/1.0") {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");
  return h;
}

Status SendFailed(RequestState& st, int err) {
  st.close_after = true;
  if (st.cancel) st.cancel();  // the client is gone, or too slow to keep
  return Fail(ErrnoError("write response", err));
}

}  // namespace

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  if (!http::IsToken(name) || ManagedHeader(name)) return;
  auto& hs = s_->resp_headers;
  hs.erase(std::remove_if(hs.begin(), hs.end(),
                          [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); }),
           hs.end());
  hs.emplace_back(std::string(name), Sanitize(value));
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  if (!http::IsToken(name) || ManagedHeader(name)) return;
  s_->resp_headers.emplace_back(std::string(name), Sanitize(value));
}

bool ResponseWriter::Started() const { return s_->started; }

// Cuts the connection so that the client sees a broken reply and not a complete one. The
// descriptor stays open until LingeringClose; marking it broken stops further sends and the
// draining there.
void ResponseWriter::Abort() {
  s_->aborted = true;
  s_->close_after = true;
  s_->started = true;
  if (!s_->conn->broken) {
    ::shutdown(s_->conn->fd, SHUT_RDWR);
    s_->conn->broken = true;
  }
  if (s_->cancel) s_->cancel();
}

Status ResponseWriter::Write(int status, std::string_view content_type, std::string_view body) {
  if (s_->started) return Fail("http: response already written");
  s_->started = true;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  if (!BodyAllowed(status)) body = {};
  // Built with the full length before HEAD drops the body, so HEAD announces what GET would send.
  std::string head = BuildHead(*s_, status, static_cast<long long>(body.size()), false);
  if (s_->head.method == "HEAD") body = {};
  if (int err = s_->conn->Send(s_->WriteDeadline(), head, body); err != 0)
    return SendFailed(*s_, err);
  return Ok();
}

Status ResponseWriter::WriteJson(int status, const nlohmann::ordered_json& value) {
  std::string body = JsonWrite(value);
  body.push_back('\n');
  return Write(status, "application/json", body);
}

Status ResponseWriter::StartStream(int status, std::string_view content_type,
                                   long long content_length) {
  if (s_->started) return Fail("http: response already written");
  s_->started = true;
  s_->streaming = true;
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  bool head_only = s_->head.method == "HEAD";
  // A stream ends in one of three ways: at a fixed length, with a last chunk on HTTP/1.1, or by
  // closing the connection for HTTP/1.0. HEAD without a length announces neither length nor
  // chunks.
  if (content_length >= 0 && BodyAllowed(status)) {
    s_->fixed_length = content_length;
  } else {
    // HTTP/1.0 clients know no chunked encoding: their body ends with the connection.
    s_->chunked_out = s_->head.proto == "HTTP/1.1" && BodyAllowed(status) && !head_only;
    if (s_->head.proto != "HTTP/1.1") s_->close_after = true;
  }
  std::string head = BuildHead(*s_, status, s_->fixed_length, s_->chunked_out);
  if (int err = s_->conn->Send(s_->WriteDeadline(), head); err != 0) return SendFailed(*s_, err);
  return Ok();
}

Status ResponseWriter::StartEventStream(int status) {
  if (HeaderValue(s_->resp_headers, "Cache-Control").empty())
    SetHeader("Cache-Control", "no-cache");
  return StartStream(status, "text/event-stream");
}

Status ResponseWriter::FlushPending() {
  if (s_->aborted) return Fail("http: response aborted");
  if (s_->pending_out.empty()) return Ok();
  int err = s_->conn->Send(s_->WriteDeadline(), s_->pending_out);
  s_->pending_out.clear();
  if (err != 0) return SendFailed(*s_, err);
  return Ok();
}

// Does not wait for the client. True means everything has gone to the socket; false means the data
// was accepted but part of it is kept in pending_out, so the caller must not pass it again.
Result<bool> ResponseWriter::TryWriteChunk(std::string_view data) {
  if (!s_->streaming) return Fail("http: TryWriteChunk before StartStream");
  if (s_->aborted) return Fail("http: response aborted");
  if (data.empty() || s_->head.method == "HEAD") return s_->pending_out.empty();
  if (s_->fixed_length >= 0) {
    if (s_->sent + data.size() > static_cast<unsigned long long>(s_->fixed_length)) {
      return Fail("http: body longer than its Content-Length");
    }
    s_->sent += data.size();
  }
  char size[24];
  // 26 bytes of data give "1a\r\n". The longest case, 16 digits with CR, LF and the closing NUL,
  // needs 19 of the 24 bytes.
  int size_len = s_->chunked_out ? std::snprintf(size, sizeof size, "%zx\r\n", data.size()) : 0;
  std::string_view pieces[3] = {std::string_view(size, size_len), data,
                                s_->chunked_out ? std::string_view("\r\n") : std::string_view()};
  size_t taken = 0;
  // With older bytes still kept back, nothing is sent now: new data would overtake them.
  if (s_->pending_out.empty()) {
    iovec iov[3];
    int n = 0;
    for (std::string_view p : pieces) {
      if (!p.empty()) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
    }
    ssize_t w = s_->conn->SendNow(iov, n);
    if (w < 0) return Fail(SendFailed(*s_, errno).error());
    taken = static_cast<size_t>(w);
  }
  // Keep what the socket did not take, in order.
  for (std::string_view p : pieces) {
    // taken is used up piece by piece: with "5\r\n", 5 data bytes and 6 taken, the 3 of the size
    // line and 3 data bytes are skipped, and 2 data bytes and the CRLF are kept.
    size_t skip = std::min(taken, p.size());
    taken -= skip;
    s_->pending_out.append(p.substr(skip));
  }
  return s_->pending_out.empty();
}

Status ResponseWriter::WriteChunk(std::string_view data) {
  if (!s_->streaming) return Fail("http: WriteChunk before StartStream");
  if (s_->aborted) return Fail("http: response aborted");
  // An empty chunk would be written as size 0, which ends the body, so empty data is skipped.
  if (data.empty() || s_->head.method == "HEAD") return Ok();
  if (auto st = FlushPending(); !st) return st;
  int err;
  if (s_->fixed_length >= 0) {
    if (s_->sent + data.size() > static_cast<unsigned long long>(s_->fixed_length)) {
      return Fail("http: body longer than its Content-Length");
    }
    s_->sent += data.size();
    err = s_->conn->Send(s_->WriteDeadline(), data);
  } else if (s_->chunked_out) {
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    err = s_->conn->Send(s_->WriteDeadline(), std::string_view(size, n), data, "\r\n");
  } else {
    err = s_->conn->Send(s_->WriteDeadline(), data);
  }
  if (err != 0) return SendFailed(*s_, err);
  return Ok();
}

Status ResponseWriter::WriteEvent(std::string_view name, std::string_view data,
                                  std::string_view id) {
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

Status ServerImpl::Shutdown(const ContextPtr& ctx) {
  {
    // Must not be called from a handler: it waits for the active connections and joins the
    // workers, the caller's own among them.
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
  }
  Wake();  // the poller closes the listener and the idle connections

  uint64_t cb = 0;
  if (ctx) {
    cb = ctx->OnCancel([self = weak_from_this()] {
      if (auto s = self.lock()) {
        // Taking mu first means the cancellation cannot fall between the check of the condition
        // and the wait, where the notification would be lost.
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
  }
  Status result;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return active.empty() || (ctx && ctx->Done()); });
    if (!active.empty()) {
      result = Fail(Wrap(ctx->Err(), "http: shutdown"));
      for (auto& [id, c] : active) {
        if (c->cancel_request) c->cancel_request();
        ::shutdown(c->fd, SHUT_RDWR);
      }
    }
  }
  if (ctx) ctx->RemoveOnCancel(cb);
  if (cut_all && !result) cut_all();
  pool->Stop();  // waits for the cut handlers to return
  {
    std::lock_guard lock(mu);
    // Stopped after the pool, so clients that leave are noticed while handlers finish. The join
    // comes before wake_fd and epoll_fd are closed, because the poller uses both.
    stop_poller = true;
  }
  Wake();
  if (poller.joinable()) poller.join();
  ::close(wake_fd);
  ::close(epoll_fd);
  {
    std::lock_guard lock(mu);
    shutdown_result = result;
    shutdown_done = true;
  }
  cv.notify_all();
  return result;
}

HttpServer::HttpServer() : HttpServer(Options()) {}

HttpServer::HttpServer(Options options) : impl_(std::make_shared<http_internal::ServerImpl>()) {
  impl_->opts = options;
  impl_->limits.max_head_bytes = options.max_header_bytes;
  impl_->limits.max_headers = options.max_headers;
}

HttpServer::~HttpServer() {
  // An already cancelled context cuts running requests at once, but the handlers still have to
  // return before the destructor does.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  (void)impl_->Shutdown(ctx);
}

void HttpServer::Handle(std::string_view pattern, Handler handler) {
  Handle(pattern, std::move(handler), {});
}

void HttpServer::Handle(std::string_view pattern, Handler handler, RouteOptions route) {
  auto index = impl_->router.Add(pattern);
  if (!index) {
    std::fprintf(stderr, "http: bad route pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()),
                 pattern.data(), index.error().Message().c_str());
    std::abort();
  }
  // One push for each successful Add keeps routes in step with the router's indexes.
  impl_->routes.push_back({std::move(handler), route.max_body_bytes});
}

void HttpServer::SetFallback(Handler handler) { impl_->fallback = std::move(handler); }

Status HttpServer::Start(std::string_view address) {
  http_internal::ServerImpl& s = *impl_;
  if (s.started) return Fail("http: server already started");
  std::string where = "listen tcp " + std::string(address);
  std::string host, port;
  // In the bracketed form the port follows "]:"; otherwise the last colon divides host and port,
  // and ":8080" gives an empty host.
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":")
      return Fail(where + ": bad address");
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
  if (int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Fail(where + ": " + gai_strerror(rc));
  }
  int fd = -1;
  Error last;
  // Tries the resolved addresses in turn and keeps the first that can be bound and listened on;
  // last holds the error of the latest failure.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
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

  // Asks the kernel for the address, because port 0 in the request lets it choose one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  s.addr = FormatSockaddr(ss);
  s.port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  s.listen_fd = fd;
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (s.wake_fd < 0 || s.epoll_fd < 0) {
    Error err = ErrnoError(where + ": epoll", errno);
    ::close(fd);
    return Fail(err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // 1 and 2 are the tags PollLoop tests for; connection ids start at 3.
  ev.data.u64 = 1;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  ev.data.u64 = 2;
  ::epoll_ctl(s.epoll_fd, EPOLL_CTL_ADD, s.wake_fd, &ev);
  auto [base, cut] = WithCancel(Background());
  s.base_ctx = base;
  s.cut_all = cut;
  http_internal::ServerImpl* self = &s;
  // At least 1, as a cap of 0 would leave submitted connections without a thread. The pool and the
  // poller hold a plain pointer, which stays valid because Shutdown joins both before ServerImpl
  // goes.
  s.pool = std::make_unique<ConnPool>(std::max<size_t>(1, s.opts.max_connections),
                                      s.opts.min_threads, s.opts.idle_thread_timeout,
                                      [self](Conn* c) { self->ServeConn(c); });
  {
    std::lock_guard lock(s.mu);
    s.started = true;
  }
  // Started last: it uses the descriptors, the pool and the contexts set up above.
  s.poller = std::jthread([self] { self->PollLoop(); });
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
