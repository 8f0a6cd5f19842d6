/*
 * Runs HttpServer end to end over loopback sockets and checks routing, message framing, limits,
 * time-outs, cancellation and shutdown by what comes back on the wire. A test passes its routes to
 * TestServer, which registers them and starts on a free port. Call then sends well-formed requests
 * through the ordinary HTTP client, while RawConn sends hand-written bytes, leaves requests
 * unfinished or walks away, and shows the reply exactly as sent. Handlers run on the server's
 * threads, so they hand what they saw back to the test through atomics and promises. Timing is
 * made certain by waiting for a signal, such as a received head or a fulfilled promise, before the
 * next step.
 */
#include "base/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/json_value.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// RawConn copies count() straight into the seconds field of a timeval, so the unit must stay
// seconds: written as 20000ms, it would become a receive time-out of 20000 seconds.
constexpr auto kHang = 20s;  // bound on waits that end only on a fault

// A client socket driven byte by byte.
struct RawConn {
  // Negative means no open socket; Close relies on it to do nothing the second time.
  int fd = -1;
  // Bytes received but not yet handed out. One recv can bring the end of one response and the
  // start of the next, so the readers cut off just what they return and leave the remainder here
  // for the following call.
  std::string buf;

  // A failed connect is recorded, not reported as a test failure, because GracefulShutdown opens
  // probes that are meant to be refused.
  explicit RawConn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a receive time-out, a server that neither answers nor closes would block recv for
    // good; with it, More returns false and the test goes on to fail its own check.
    timeval tv{static_cast<time_t>(kHang.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  // Resetting fd keeps the destructor from closing the number again after an explicit Close, when
  // another thread may already have been given the same descriptor.
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool connected = false;

  // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
  // end the whole test program. The ASSERT leaves just this function when it fails; the calling
  // test carries on.
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  // Reads more; false at end of stream or time-out.
  bool More() {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, n);
    return true;
  }

  // Everything until the server closes.
  std::string ReadToClose() {
    while (More()) {
    }
    // Hands out what earlier reads left over together with the new bytes, and leaves buf empty.
    return std::exchange(buf, "");
  }

  // The head of a response, its body left unread.
  std::string ReadHead() {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return "";
    }
    // The 4 keeps the blank line with the head. For "HTTP/1.1 200 OK\r\n\r\n" the match is at 15,
    // so 19 bytes are returned and removed, and the first body byte is then at the front of buf.
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    return head;
  }

  // One response: head and a body framed by Content-Length or chunked.
  // Empty when the connection ends first.
  std::string ReadResponse() {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return "";
    }
    std::string head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    std::string body;
    // The match is on the exact spelling the server sends, including case, so a change in how it
    // writes this header would make the body look absent here.
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (true) {
        size_t nl;
        while ((nl = buf.find("\r\n")) == std::string::npos) {
          if (!More()) return "";
        }
        // Chunk sizes are hexadecimal, so "A" is 10. stoul stops at the first character that is
        // not a digit, which would also skip a chunk extension.
        size_t size = std::stoul(buf.substr(0, nl), nullptr, 16);
        // A chunk is its size line, CRLF, the data and CRLF. For "7\r\npartial\r\n" nl is 1 and
        // size 7, so 1 + 2 + 7 + 2 = 12 bytes must be present before the data can be cut out.
        while (buf.size() < nl + 2 + size + 2) {
          if (!More()) return "";
        }
        body += buf.substr(nl + 2, size);
        buf.erase(0, nl + 2 + size + 2);
        // The test comes after the erase so that the last chunk is consumed too: "0\r\n\r\n" is 1
        // + 2 + 0 + 2 = 5 bytes. This takes for granted that no trailer fields follow; they would
        // stay in buf and spoil the next read.
        if (size == 0) break;
      }
    } else if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoul then stops at the CR that ends the line.
      size_t n = std::stoul(head.substr(cl + 16));
      while (buf.size() < n) {
        if (!More()) return "";
      }
      body = buf.substr(0, n);
      buf.erase(0, n);
    }
    // A head with neither framing header is returned without a body. ExpectContinue depends on
    // this to read the bare "100 Continue" on its own.
    return head + body;
  }
};

// Declare whatever the handlers capture by reference before the TestServer. Locals are destroyed
// in reverse order, so the server shuts down, waiting for its handlers, while those variables
// still exist.
struct TestServer {
  HttpServer server;
  TestServer(const std::function<void(HttpServer&)>& routes, HttpServer::Options opts = {})
      : server(opts) {
    // Routes go in first because Handle is allowed before Start only. Port 0 lets the system pick
    // a free port, so tests running side by side do not collide.
    routes(server);
    auto st = server.Start("127.0.0.1:0");
    // EXPECT is used since ASSERT returns from the function and does not compile in a constructor.
    // The streamed text is evaluated on failure only, so error() is not called on a successful
    // Status.
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  std::string Url(std::string_view path) const {
    return "http://" + server.Addr() + std::string(path);
  }
};

// An HTTP error status is still a successful Result: a 404 or 405 arrives with has_value() true.
// An error means the exchange itself broke, as with the aborted stream in the Abort test.
Result<HttpResponse> Call(const std::string& method, const std::string& url,
                          std::string body = "") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.body = std::move(body);
  return DefaultHttpClient().Do(Background(), r);
}

TEST(HttpServer, Routing) {
  // Builds a handler that answers with its own label followed by the path parameter, so the body
  // tells both which route won and what it captured. Param is empty for a name the route lacks, so
  // asking for both names adds one value at most.
  auto reply = [](std::string what) {
    return [what](ServerRequest& r, ResponseWriter& w) {
      std::string out = what;
      for (const char* p : {"id", "rest"}) {
        if (!r.Param(p).empty() || what.find(':') != std::string::npos) out += r.Param(p);
      }
      (void)w.Write(200, "text/plain", out);
    };
  };
  TestServer ts([&](HttpServer& s) {
    s.Handle("POST /v1/responses", reply("create"));
    s.Handle("POST /v1/responses/compact", reply("compact"));
    s.Handle("GET /v1/responses/{id}", reply("get:"));
    s.Handle("POST /v1/responses/{id}/cancel", reply("cancel:"));
    s.Handle("/files/{rest...}", reply("files:"));
    s.Handle("GET /files/special", reply("special"));
    s.SetFallback([](ServerRequest& r, ResponseWriter& w) {
      (void)w.Write(404, "text/plain", "fallback " + r.Path());
    });
  });
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // PUT /files/special cannot use the GET-only literal route, so it lands on /files/{rest...} and
  // gives "files:special". That last parameter may be empty, so /files/ matches, while /files
  // without the slash does not. The fallback gets the decoded path: %73 is "s" and %20 a space,
  // giving "/special x".
  const Case cases[] = {
      {"POST", "/v1/responses", 200, "create"},
      {"GET", "/v1/responses/abc", 200, "get:abc"},
      {"HEAD", "/v1/responses/abc", 200, ""},
      {"GET", "/v1/responses/compact", 200,
       "get:compact"},  // method first, then the most specific path
      {"POST", "/v1/responses/compact", 200, "compact"},
      {"GET", "/v1/responses/a%2Fb", 200, "get:a/b"},  // an encoded slash stays inside its segment
      {"POST", "/v1/responses/x/cancel", 200, "cancel:x"},
      {"DELETE", "/v1/responses/abc", 405, "Method Not Allowed\n"},
      {"GET", "/v1/responses/", 404, "fallback /v1/responses/"},  // {id} needs a non-empty segment
      {"GET", "/files/special", 200, "special"},
      {"PUT", "/files/special", 200, "files:special"},
      {"GET", "/files/a/b%20c", 200, "files:a/b c"},
      {"GET", "/files/", 200, "files:"},
      {"GET", "/files", 404, "fallback /files"},
      {"GET", "/%73pecial%20x", 404, "fallback /special x"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, ts.Url(c.path));
    ASSERT_TRUE(r.has_value()) << c.method << " " << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
  }
  // HEAD is listed beside GET because a GET route answers HEAD as well. The POST routes are left
  // out, as none of their paths matches this one.
  auto not_allowed = Call("DELETE", ts.Url("/v1/responses/abc"));
  EXPECT_EQ(not_allowed->Header("Allow"), "GET, HEAD");
}

TEST(HttpServer, RequestDetailsAndBodies) {
  TestServer ts([](HttpServer& s) {
    s.Handle("/info", [](ServerRequest& r, ResponseWriter& w) {
      Json out = {{"method", r.Method()},     {"path", r.Path()},
                  {"query_a", r.Query("a")},  {"query_b", r.Query("b")},
                  {"has_c", r.HasQuery("c")}, {"raw_query", std::string(r.RawQuery())},
                  {"proto", r.Proto()},       {"header", std::string(r.Header("x-custom"))},
                  {"remote", r.RemoteAddr()}, {"length", r.ContentLength()}};
      (void)w.WriteJson(200, out);
    });
    s.Handle("POST /limit/{n}", [](ServerRequest& r, ResponseWriter& w) {
      // The limit comes from the path, so one route serves the cases at, above and below the
      // body's length.
      auto body = r.ReadBody(std::stoul(r.Param("n")));
      if (!body) {
        (void)w.Write(
            413, "text/plain",
            body.error().Message() + (Is(body.error(), kBodyTooLarge) ? " [sentinel]" : ""));
        return;
      }
      // The second limit is far larger than the first, so equal results show that the stored body
      // is returned.
      auto again = r.ReadBody(1 << 20);  // a second read gives the same
      (void)w.Write(200, "text/plain", *body == *again ? *body : "differs");
    });
    s.Handle("POST /prefix", [](ServerRequest& r, ResponseWriter& w) {
      (void)w.Write(200, "", *r.ReadBodyPrefix(3));
    });
    s.Handle("POST /json", [](ServerRequest& r, ResponseWriter& w) {
      auto v = r.ReadJson(1 << 20);
      if (!v) {
        (void)w.Write(400, "", v.error().Message());
        return;
      }
      (void)w.WriteJson(200, *v);
    });
  });
  HttpRequest req;
  // %66 is "f", so the request reaches /info only if routes are matched on the decoded path. In
  // the query, %20 and "+" must both become spaces, and "c" without "=" must count as present.
  req.url = ts.Url("/in%66o?a=x%20y&b=1+2&c");
  req.headers = {{"X-Custom", "v<1>"}};
  auto r = DefaultHttpClient().Do(Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  auto info = JsonParse(r->body);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["path"], "/info");
  EXPECT_EQ((*info)["query_a"], "x y");
  EXPECT_EQ((*info)["query_b"], "1 2");
  EXPECT_EQ((*info)["has_c"], true);
  EXPECT_EQ((*info)["raw_query"], "a=x%20y&b=1+2&c");
  EXPECT_EQ((*info)["proto"], "HTTP/1.1");
  EXPECT_EQ((*info)["header"], "v<1>");
  EXPECT_EQ((*info)["length"], 0);
  std::string remote = (*info)["remote"];
  // rfind with position 0 can match at the very start only, so a result of 0 means "begins with".
  // The port after the colon is chosen by the system and cannot be predicted.
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_NE(r->body.find("\\u003c1\\u003e"), std::string::npos);  // the project's JSON form

  struct Case {
    std::string path, body;
    int status;
    std::string want;
  };
  // A limit is inclusive: five bytes pass at 5 and fail at 4. The JSON case has "b" before "a" to
  // show that keys keep their order instead of being sorted.
  const Case cases[] = {
      {"/limit/5", "12345", 200, "12345"},
      {"/limit/4", "12345", 413, "request body too large [sentinel]"},
      {"/limit/10", "", 200, ""},
      {"/prefix", "abcdef", 200, "abc"},
      {"/json", "{\"b\":1,\"a\":[true]}", 200, "{\"b\":1,\"a\":[true]}\n"},
      {"/json", "{", 400, "invalid JSON body: "},
  };
  for (const auto& c : cases) {
    auto got = Call("POST", ts.Url(c.path), c.body);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->status, c.status) << c.path;
    // Compares just the start, because the text after "invalid JSON body: " comes from the parser
    // and is not fixed here.
    EXPECT_EQ(got->body.substr(0, c.want.size()), c.want) << c.path << " " << got->body;
  }
}

// Requests written by hand: framing, malformed input, keep-alive.
TEST(HttpServer, Wire) {
  HttpServer::Options opts;
  // Small enough that the 5000-byte field in the "headers too large" case goes over it.
  opts.max_header_bytes = 4096;
  TestServer ts(
      [](HttpServer& s) {
        s.Handle("/echo", [](ServerRequest& r, ResponseWriter& w) {
          auto body = r.ReadBody(1 << 20);
          (void)w.Write(
              200, "text/plain",
              r.Method() + " " + r.Path() + " [" + (body ? *body : body.error().Message()) + "]");
        });
        // Never reads its body. In the pipelined case the server has to drop the two bytes "xx"
        // itself, or the next request line would begin "xxGET".
        s.Handle("/ignore", [](ServerRequest&, ResponseWriter& w) {
          (void)w.Write(200, "text/plain", "ignored");
        });
        // The empty piece in the middle must send nothing. Framed as a chunk it would be
        // "0\r\n\r\n", which ends a chunked body, and "cd" would be lost.
        s.Handle("/stream", [](ServerRequest&, ResponseWriter& w) {
          (void)w.StartStream(200, "text/plain");
          (void)w.WriteChunk("ab");
          (void)w.WriteChunk("");
          (void)w.WriteChunk("cd");
        });
      },
      opts);
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> want;  // substrings of the whole reply, in order
  };
  // Requests without "Connection: close" also end in a close when their framing cannot be relied
  // on, since the server no longer knows where a next request would begin. In "bad chunk" the
  // handler still runs and puts the read error in its reply. "chunked body" has sizes 3 (with an
  // extension to ignore) and A, hence 3 + 10 characters. An HTTP/1.0 client does not know chunks,
  // so its stream is sent plain and ended by closing.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", {"HTTP/1.1 400 "}},
      {"bad version", "GET / HTTP/2.0\r\n\r\n", {"HTTP/1.1 505 "}},
      {"no colon", "GET /echo HTTP/1.1\r\nHost x\r\n\r\n", {"HTTP/1.1 400 "}},
      {"folded", "GET /echo HTTP/1.1\r\nA: b\r\n c\r\n\r\n", {"HTTP/1.1 400 "}},
      {"TE and CL",
       "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"HTTP/1.1 400 "}},
      {"unknown TE", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", {"HTTP/1.1 501 "}},
      {"bad CL", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", {"HTTP/1.1 400 "}},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 ", "invalid URL escape"}},
      {"expectation", "GET /echo HTTP/1.1\r\nExpect: magic\r\n\r\n", {"HTTP/1.1 417 "}},
      {"headers too large",
       "GET /echo HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n",
       {"HTTP/1.1 431 "}},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       {"HTTP/1.1 200 OK", "Connection: close", "POST /echo [abc0123456789]"}},
      {"bad chunk",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {"read body: malformed chunk size"}},
      {"pipelined keep-alive",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nonePOST /echo?q "
       "HTTP/1.1\r\nContent-Length: 3\r\n\r\ntwo"
       "GET /ignore HTTP/1.1\r\nContent-Length: 2\r\n\r\nxxGET /echo HTTP/1.1\r\nConnection: "
       "close\r\n\r\n",
       {"POST /echo [one]", "POST /echo [two]", "ignored", "GET /echo []"}},
      {"leading empty lines",
       "\r\n\r\nGET /echo HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"GET /echo []"}},
      {"HTTP/1.0",
       "GET /echo HTTP/1.0\r\n\r\n",
       {"HTTP/1.1 200 OK", "Connection: close", "GET /echo []"}},
      {"HTTP/1.0 stream", "GET /stream HTTP/1.0\r\n\r\n", {"Connection: close", "\r\n\r\nabcd"}},
      {"chunked stream",
       "GET /stream HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked", "\r\n\r\n2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n"}},
      {"absolute form",
       "GET http://example.test/echo?x HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"GET /echo []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(ts.server.Port());
    conn.Send(c.request);
    std::string reply = conn.ReadToClose();  // every case ends with the server closing
    // Moves past each match so that the next search starts behind it; finding "[two]" ahead of
    // "[one]" would therefore fail.
    size_t at = 0;
    for (const auto& w : c.want) {
      size_t found = reply.find(w, at);
      ASSERT_NE(found, std::string::npos) << "missing " << w << " in:\n" << reply;
      at = found + w.size();
    }
  }
}

TEST(HttpServer, ExpectContinue) {
  TestServer ts([](HttpServer& s) {
    s.Handle("POST /echo",
             [](ServerRequest& r, ResponseWriter& w) { (void)w.Write(200, "", *r.ReadBody(100)); });
    s.Handle("POST /deny", [](ServerRequest&, ResponseWriter& w) { (void)w.Write(401, "", "no"); });
  });
  RawConn conn(ts.server.Port());
  conn.Send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim reply is in. The handler's ReadBody is what calls for
  // the 100; the /deny route below never reads and gets none.
  std::string interim = conn.ReadResponse();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("body");
  EXPECT_NE(conn.ReadResponse().find("\r\n\r\nbody"), std::string::npos);

  // Refused without reading: no 100, and the connection ends after the reply
  // because the body may or may not follow.
  RawConn deny(ts.server.Port());
  deny.Send("POST /deny HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string reply = deny.ReadToClose();
  EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
}

// Slow clients: a head, a body or the next request that does not come in
// time ends the connection, with 408 when part of a request came.
TEST(HttpServer, SlowClients) {
  HttpServer::Options opts;
  opts.read_header_timeout = 200ms;
  opts.read_timeout = 200ms;
  opts.idle_timeout = 200ms;
  // Carries the handler's view of the failure to the test thread. The handler writes no response,
  // so the 408 the client sees is the server's own.
  std::promise<std::string> body_error;
  TestServer ts(
      [&](HttpServer& s) {
        s.Handle("/", [](ServerRequest&, ResponseWriter& w) { (void)w.Write(200, "", "ok"); });
        s.Handle("POST /body", [&](ServerRequest& r, ResponseWriter&) {
          auto b = r.ReadBody(1 << 20);
          body_error.set_value(b ? "read" : b.error().Message());
        });
      },
      opts);
  RawConn slow(ts.server.Port());
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // and never the blank line
  EXPECT_EQ(slow.ReadToClose().rfind("HTTP/1.1 408 ", 0), 0u);
  // Sends nothing at all, so no request has begun that a 408 could answer.
  RawConn silent(ts.server.Port());
  EXPECT_EQ(silent.ReadToClose(), "");  // closed, not left hanging

  RawConn slow_body(ts.server.Port());
  slow_body.Send("POST /body HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  std::string reply = slow_body.ReadToClose();
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  EXPECT_EQ(body_error.get_future().get(), "read body: timeout");

  RawConn idle(ts.server.Port());
  idle.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(idle.ReadResponse(), "");
  EXPECT_EQ(idle.ReadToClose(), "");  // the kept-alive connection ends once idle too long
}

TEST(HttpServer, ClientLeavingCancelsTheRequest) {
  // Set from the handler's thread. The late Write there has no reader any more, and its result is
  // ignored.
  std::promise<Error> seen;
  TestServer ts([&](HttpServer& s) {
    s.Handle("/turn", [&](ServerRequest& r, ResponseWriter& w) {
      // A long synchronous job that writes nothing until it is done.
      r.Context()->WaitFor(kHang);
      seen.set_value(r.Context()->Err());
      (void)w.Write(200, "", "late");
    });
  });
  {
    // The inner scope ends with the destructor closing the socket, and that alone must end the
    // request's context. WaitFor then returns early; had the close gone unnoticed, it would run
    // out and Err would not be kCanceled.
    RawConn c(ts.server.Port());
    c.Send("GET /turn HTTP/1.1\r\n\r\n");
  }  // the client goes away
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(Is(fut.get(), kCanceled));
}

// Open event streams each hold a thread; the pool grows so that other
// requests are still served, and a shutdown with a deadline cuts them.
TEST(HttpServer, ManyStreamsAndShutdownDeadline) {
  std::atomic<int> open{0}, ended_by_cancel{0};
  TestServer ts([&](HttpServer& s) {
    s.Handle("/events", [&](ServerRequest& r, ResponseWriter& w) {
      ++open;  // before the head goes out, so a client that saw it sees this too
      if (!w.StartEventStream() || !w.WriteComment("open")) return;
      // Three times the clients' receive time-out, so the streams do not end by themselves during
      // the test. The Done check below keeps a wait that merely ran out from being counted as a
      // cancellation.
      r.Context()->WaitFor(kHang * 3);
      if (r.Context()->Done()) ++ended_by_cancel;
    });
    s.Handle("/ping", [](ServerRequest&, ResponseWriter& w) { (void)w.Write(200, "", "pong"); });
  });
  constexpr int kStreams = 40;
  std::vector<std::unique_ptr<RawConn>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<RawConn>(ts.server.Port()));
    streams.back()->Send("GET /events HTTP/1.1\r\n\r\n");
  }
  // Once each head is in, 40 handlers are running at the same time, far more than the default
  // min_threads of 2, so the ping that follows needs one more thread.
  for (auto& s : streams) ASSERT_NE(s->ReadHead(), "");
  auto pong = Call("GET", ts.Url("/ping"));
  ASSERT_TRUE(pong.has_value()) << pong.error().Message();
  EXPECT_EQ(pong->body, "pong");
  EXPECT_EQ(open.load(), kStreams);

  // The handlers wait far longer than 300 ms, so the deadline is sure to pass first. Shutdown
  // still returns only after they have returned, which is why the counter can be compared right
  // after it without another wait.
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  auto st = ts.server.Shutdown(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(ended_by_cancel.load(), kStreams);
  for (auto& s : streams) s->ReadToClose();  // every stream was cut
  ts.server.Wait();
}

TEST(HttpServer, GracefulShutdown) {
  // entered tells the test that /slow is running, and release lets it finish. A promise can be set
  // once only, so /slow may be requested just once in this test.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  TestServer ts([&](HttpServer& s) {
    s.Handle("/slow", [&](ServerRequest&, ResponseWriter& w) {
      entered.set_value();
      released.wait_for(kHang);
      (void)w.Write(200, "", "finished");
    });
    s.Handle("/quick", [](ServerRequest&, ResponseWriter& w) { (void)w.Write(200, "", "q"); });
  });
  int port = ts.server.Port();
  // An idle kept-alive connection must not hold the shutdown up.
  RawConn idle(port);
  idle.Send("GET /quick HTTP/1.1\r\n\r\n");
  ASSERT_NE(idle.ReadResponse(), "");

  auto slow = std::async(std::launch::async, [&] { return Call("GET", ts.Url("/slow")); });
  // Shutdown must not start before the handler is running, or the request could be refused instead
  // of being allowed to finish.
  ASSERT_EQ(entered.get_future().wait_for(kHang), std::future_status::ready);
  auto [ctx, cancel] = WithTimeout(Background(), kHang);
  auto shut = std::async(std::launch::async, [&, c = ctx] { return ts.server.Shutdown(c); });

  // New connections are refused once the listener is closed.
  bool refused = false;
  // The listener is closed on another thread at some moment after Shutdown begins, so this polls,
  // pausing 10 ms at a time and about 4 s in total.
  for (int i = 0; i < 400 && !refused; ++i) {
    RawConn probe(port);
    refused = !probe.connected;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(idle.ReadToClose(), "");                            // closed by the shutdown
  EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout);  // still waiting for /slow
  release.set_value();
  auto r = slow.get();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "finished");
  // The reply tells the client not to reuse the connection, because the server is going away.
  EXPECT_EQ(r->Header("Connection"), "close");
  auto st = shut.get();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(ts.server.Shutdown(ctx).has_value());  // again: returns at once
}

// Each limit, answered on the wire.
TEST(HttpServer, Limits) {
  HttpServer::Options opts;
  opts.max_header_bytes = 1024;
  opts.max_headers = 10;
  opts.max_body_bytes = 100;
  std::atomic<int> ran{0};
  TestServer ts(
      [&](HttpServer& s) {
        // Writes nothing when the read fails, leaving the 413 to the server. Its own limit of 1
        // MiB is above each cap used here, so the route's or server's cap is the one that stops
        // the read.
        auto echo = [&](ServerRequest& r, ResponseWriter& w) {
          ++ran;
          auto body = r.ReadBody(1 << 20);
          if (body)
            (void)w.Write(200, "", "[" + *body + "] cap " + std::to_string(r.MaxBodyBytes()));
        };
        s.Handle("/echo", echo);
        s.Handle("/small", echo, {.max_body_bytes = 10});
        s.Handle("/large", echo, {.max_body_bytes = 1000});
      },
      opts);
  std::string fields;
  // Eleven fields, one over max_headers. They take 10 * 7 + 8 = 78 bytes, well under
  // max_header_bytes, so the count is what is refused and not the size.
  for (int i = 0; i < 11; ++i) fields += "X" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the start of the reply
    bool handler_runs;
  };
  // A Content-Length over the cap is refused before the handler runs. A chunked body shows its
  // size only while being read, so there the handler has started when the second chunk brings it
  // to 16 bytes against a cap of 10. In the last case "[abc] cap 10" is 12 characters, which is
  // the Content-Length expected.
  const Case cases[] = {
      {"head too large", "GET /echo HTTP/1.1\r\nX: " + std::string(1100, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 ", false},
      {"request line too long", "GET /" + std::string(1100, 'x') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 ", false},
      {"too many fields", "GET /echo HTTP/1.1\r\n" + fields + "\r\n", "HTTP/1.1 431 ", false},
      {"length over the route's cap", "POST /small HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
       "HTTP/1.1 413 ", false},
      {"length over the server's cap", "POST /echo HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       "HTTP/1.1 413 ", false},
      {"a route may allow more",
       "POST /large HTTP/1.1\r\nContent-Length: 101\r\nConnection: close\r\n\r\n" +
           std::string(101, 'b'),
       "HTTP/1.1 200 ", true},
      {"chunked over the cap",
       "POST /small HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
       "HTTP/1.1 413 ", true},
      {"within the caps",
       "POST /small HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n[abc] cap 10", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ran = 0;
    RawConn conn(ts.server.Port());
    conn.Send(c.request);
    std::string reply = conn.ReadToClose();
    EXPECT_EQ(reply.substr(0, c.want.size()), c.want) << reply;
    // Safe to compare here because the handler counts itself before it reads or writes, and the
    // connection has ended by now.
    EXPECT_EQ(ran.load(), c.handler_runs ? 1 : 0);
  }
}

// Linux lists one directory per thread of the process here, the caller included. Names starting
// with a dot are "." and ".." and are left out. The result is 0 when the directory cannot be
// opened.
int CountThreads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Idle connections and heads that trickle in hold no thread, and neither
// they nor a full connection table keep a new client from being served.
TEST(HttpServer, IdleConnectionsDoNotLockOthersOut) {
  HttpServer::Options opts;
  opts.max_connections = 64;
  TestServer ts(
      [](HttpServer& s) {
        s.Handle("/ping",
                 [](ServerRequest&, ResponseWriter& w) { (void)w.Write(200, "", "pong"); });
      },
      opts);
  // Taken with the server already running, so its own threads do not count as growth.
  int before = CountThreads();
  std::vector<std::unique_ptr<RawConn>> idle;
  // 300 connections against a table of 64, so the server has to close waiting ones to let later
  // ones in. Half stay silent and half stop inside a header, to cover both kinds of waiting.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConn>(ts.server.Port()));
    if (i % 2) {
      // A head that never ends. The server may already have closed this one
      // to make room, so the send may fail.
      std::string_view part = "GET /ping HTTP/1.1\r\nX-Slow: ";
      (void)!::send(idle.back()->fd, part.data(), part.size(), MSG_NOSIGNAL);
    }
  }
  for (int i = 0; i < 3; ++i) {
    auto pong = Call("GET", ts.Url("/ping"));
    ASSERT_TRUE(pong.has_value()) << pong.error().Message();
    EXPECT_EQ(pong->body, "pong");
  }
  // The margin allows for a few pool threads. One thread for each of the 64 open connections would
  // be well over it.
  EXPECT_LT(CountThreads() - before, 16);
}

// With every connection busy, one more gets 503 at once instead of waiting.
TEST(HttpServer, FullServerAnswers503) {
  HttpServer::Options opts;
  opts.max_connections = 2;
  std::atomic<int> open{0};
  TestServer ts(
      [&](HttpServer& s) {
        s.Handle("/events", [&](ServerRequest& r, ResponseWriter& w) {
          ++open;
          if (!w.StartEventStream() || !w.WriteComment("open")) return;
          r.Context()->WaitFor(kHang);
        });
      },
      opts);
  RawConn a(ts.server.Port()), b(ts.server.Port());
  a.Send("GET /events HTTP/1.1\r\n\r\n");
  b.Send("GET /events HTTP/1.1\r\n\r\n");
  // Seeing both heads proves that both requests are running. A connection still waiting for its
  // request would count as idle, and the server would close it for the newcomer instead of
  // answering 503.
  ASSERT_NE(a.ReadHead(), "");
  ASSERT_NE(b.ReadHead(), "");
  // Sends no request: the refusal comes on connecting, before anything is read.
  RawConn c(ts.server.Port());
  std::string reply = c.ReadToClose();
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
}

// A client that stops reading a stream loses it once a write is not taken
// within write_timeout: the handler's write fails and its context ends.
TEST(HttpServer, ClientThatStopsReading) {
  HttpServer::Options opts;
  opts.write_timeout = 200ms;
  std::promise<std::pair<std::string, bool>> done;
  TestServer ts(
      [&](HttpServer& s) {
        s.Handle("/flood", [&](ServerRequest& r, ResponseWriter& w) {
          std::string piece(64 * 1024, 'x');
          Status st = w.StartStream(200, "text/plain");
          // 100000 pieces of 64 KiB are about 6.5 GB, far more than the socket buffers hold, so
          // with a client that does not read the loop ends through a failed write.
          for (int i = 0; st && i < 100000; ++i) st = w.WriteChunk(piece);
          // The context is looked at after the failed write, so Done shows that the failure itself
          // cancelled the request while the handler was still running.
          done.set_value({st ? "ok" : st.error().Message(), r.Context()->Done()});
        });
      },
      opts);
  RawConn c(ts.server.Port());
  // A small receive buffer fills sooner, so the server's writes stall early.
  int small = 4096;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send("GET /flood HTTP/1.1\r\n\r\n");
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(kHang), std::future_status::ready);
  auto [err, canceled] = fut.get();
  EXPECT_EQ(err, "write response: Connection timed out");
  EXPECT_TRUE(canceled);
}

// Abort cuts the connection: no end of the chunked body, no rest of a
// promised length; and a handler that returns short of its length is cut too.
TEST(HttpServer, Abort) {
  TestServer ts([](HttpServer& s) {
    s.Handle("/chunked", [](ServerRequest& r, ResponseWriter& w) {
      (void)w.StartEventStream();
      (void)w.WriteChunk("partial");
      // Takes effect before it returns: the context is already done on the next line, and a later
      // write fails instead of being queued.
      w.Abort();
      EXPECT_TRUE(r.Context()->Done());
      EXPECT_FALSE(w.WriteChunk("more").has_value());
    });
    s.Handle("/length", [](ServerRequest&, ResponseWriter& w) {
      (void)w.StartStream(200, "application/json", 10);
      (void)w.WriteChunk("{\"a\":");
      // 5 bytes are sent and 16 more would make 21 against the promised 10. The piece is refused
      // whole, not cut to fit, which is why the client below receives just the first 5.
      EXPECT_FALSE(w.WriteChunk("too long for ten").has_value());
      // returns short of the 10 bytes it promised
    });
    s.Handle("/exact", [](ServerRequest&, ResponseWriter& w) {
      (void)w.StartStream(200, "text/plain", 4);
      (void)w.WriteChunk("ab");
      (void)w.WriteChunk("cd");
    });
  });
  RawConn chunked(ts.server.Port());
  chunked.Send("GET /chunked HTTP/1.1\r\n\r\n");
  std::string reply = chunked.ReadToClose();
  EXPECT_NE(reply.find("Transfer-Encoding: chunked"), std::string::npos);
  // One complete chunk and then the end of the connection. The missing "0\r\n\r\n" is how a client
  // can tell that the body was cut short.
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "7\r\npartial\r\n");

  RawConn length(ts.server.Port());
  length.Send("GET /length HTTP/1.1\r\n\r\n");
  reply = length.ReadToClose();
  EXPECT_NE(reply.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"a\":");

  auto cut = Call("GET", ts.Url("/chunked"));
  EXPECT_FALSE(cut.has_value());  // the client sees the transfer break
  auto exact = Call("GET", ts.Url("/exact"));
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->body, "abcd");
  EXPECT_EQ(exact->Header("Content-Length"), "4");
}

// TryWriteChunk never waits: what the socket does not take at once is kept
// and goes out, in order, before the next piece or the end of the body.
TEST(HttpServer, TryWriteChunkKeepsTheRest) {
  const std::string big(16 << 20, 'x');  // more than a socket buffer takes at once
  struct Case {
    const char* path;
    long long length;  // -1: chunked
    bool flush;        // FlushPending before the last piece
  };
  // The paths name what has to push out the kept bytes: the next blocking write, FlushPending, or
  // the server's own end of the response. The fixed length adds 4 for "ta" and "il".
  const Case cases[] = {
      {"/next-write", -1, false},
      {"/flush", -1, true},
      {"/end", -1, false},
      {"/length", static_cast<long long>(big.size()) + 4, false},
  };
  TestServer ts([&](HttpServer& s) {
    for (const Case& c : cases) {
      // The case is copied into the handler, while the 16 MiB string is captured by reference and
      // shared; it is declared before the server and so outlives the handlers.
      s.Handle(c.path, [&big, c](ServerRequest&, ResponseWriter& w) {
        ASSERT_TRUE(w.StartStream(200, "text/plain", c.length).has_value());
        auto sent = w.TryWriteChunk(big);
        ASSERT_TRUE(sent.has_value()) << sent.error().Message();
        EXPECT_FALSE(*sent);
        // A piece tried while bytes wait goes behind them.
        ASSERT_TRUE(w.TryWriteChunk("ta").has_value());
        if (c.flush) {
          ASSERT_TRUE(w.FlushPending().has_value());
        }
        // No blocking call is made on this path. Whatever is still kept when the handler returns
        // must be sent by the server before it ends the chunked body.
        if (std::string_view(c.path) == "/end") {
          ASSERT_TRUE(w.TryWriteChunk("il").has_value());
        } else {
          ASSERT_TRUE(w.WriteChunk("il").has_value());
        }
      });
    }
  });
  for (const Case& c : cases) {
    auto got = Call("GET", ts.Url(c.path));
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(got->body.size(), big.size() + 4) << c.path;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 16 MiB; the size
    // check above gives the readable hint.
    EXPECT_TRUE(got->body == big + "tail") << c.path;
  }
}

// After a burst, the pool's threads exit down to its minimum.
TEST(HttpServer, PoolShrinks) {
  HttpServer::Options opts;
  opts.min_threads = 1;
  opts.idle_thread_timeout = 100ms;
  std::atomic<int> inside{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer ts(
      [&](HttpServer& s) {
        s.Handle("/hold", [&](ServerRequest&, ResponseWriter& w) {
          ++inside;
          released.wait_for(kHang);
          (void)w.Write(200, "", "done");
        });
      },
      opts);
  // The baseline comes before the first request. 30 handlers held at once must add at least 30
  // threads, and afterwards one may remain, matching min_threads.
  int before = CountThreads();
  constexpr int kBurst = 30;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kBurst; ++i) {
    conns.push_back(std::make_unique<RawConn>(ts.server.Port()));
    conns.back()->Send("GET /hold HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  // Waits up to about 10 s for the whole burst to be inside the handler, since a thread count
  // taken earlier could miss some.
  for (int i = 0; i < 2000 && inside < kBurst; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(inside.load(), kBurst);
  EXPECT_GE(CountThreads(), before + kBurst);
  // One call wakes the 30 handlers together, as they wait on the same shared state.
  release.set_value();
  for (auto& c : conns) EXPECT_NE(c->ReadToClose(), "");
  int now = CountThreads();
  // Threads leave some time after their 100 ms without work, so the count is polled for up to
  // about 20 s and the loop stops as soon as it is low enough.
  for (int i = 0; i < 2000 && now > before + 1; ++i) {
    std::this_thread::sleep_for(10ms);
    now = CountThreads();
  }
  EXPECT_LE(now, before + 1);
}

TEST(HttpServer, StartErrors) {
  HttpServer a;
  ASSERT_TRUE(a.Start("127.0.0.1:0").has_value());
  EXPECT_GT(a.Port(), 0);
  EXPECT_EQ(a.Addr(), "127.0.0.1:" + std::to_string(a.Port()));
  HttpServer b;
  // The first server is still listening on this port, so the bind must fail, and the message must
  // name the address that was asked for.
  auto st = b.Start(a.Addr());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "listen tcp " + a.Addr() + ": bind: Address already in use");
  // No port, a service name where a number is needed, and a bracket that is never closed.
  for (const char* bad : {"nonsense", "127.0.0.1:http", "[::1"}) {
    HttpServer c;
    EXPECT_FALSE(c.Start(bad).has_value()) << bad;
  }
  HttpServer v6;
  // A machine without IPv6 cannot bind this address, so a failed Start skips the check instead of
  // failing the test.
  if (v6.Start("[::1]:0")) {
    EXPECT_EQ(v6.Addr(), "[::1]:" + std::to_string(v6.Port()));
  }
}

TEST(HttpServerDeathTest, BadPatterns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests leave threads behind
  // In order: no leading slash, a rest parameter that is not last, an empty name, one name used
  // twice, and braces covering part of a segment only.
  for (const char* p : {"v1/x", "/a/{x...}/b", "/a/{}", "/a/{x}/{x}", "/a/b{c}"}) {
    EXPECT_DEATH(
        {
          HttpServer s;
          s.Handle(p, [](ServerRequest&, ResponseWriter&) {});
        },
        "bad route pattern")
        << p;
  }
  // The two patterns differ just in the parameter's name and match the same paths, so the second
  // can never be told from the first and counts as a duplicate.
  EXPECT_DEATH(
      {
        HttpServer s;
        s.Handle("GET /a/{x}", [](ServerRequest&, ResponseWriter&) {});
        s.Handle("GET /a/{y}", [](ServerRequest&, ResponseWriter&) {});
      },
      "duplicate");
}

}  // namespace
}  // namespace base
