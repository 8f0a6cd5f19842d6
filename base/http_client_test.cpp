#include "base/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/http_server.h"
#include "base/sse.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Bound on waits that only end when the code under test misbehaves.
constexpr auto kHang = 20s;

// A listening loopback socket that a test drives by hand.
struct RawListener {
  int fd = -1;
  int port = 0;
  explicit RawListener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd); }
  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

// A loopback server with the routes a test registers.
struct TestServer {
  HttpServer server;
  explicit TestServer(const std::function<void(HttpServer&)>& routes) {
    routes(server);
    auto st = server.Start("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  std::string Url(std::string_view path) const {
    return "http://" + server.Addr() + std::string(path);
  }
};

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Clears the proxy variables for the test and puts them back afterwards.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  ~ProxyEnv() {
    for (const char* n : kNames) ::unsetenv(n);
    for (auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  void Set(const char* n, const std::string& v) { ::setenv(n, v.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",   "REQUEST_METHOD"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(HttpClient, RequestAndResponse) {
  ProxyEnv env;
  TestServer ts([](HttpServer& s) {
    s.Handle("POST /echo", [](ServerRequest& r, ResponseWriter& w) {
      auto body = r.ReadBody(1 << 20);
      w.SetHeader("X-Auth", std::string(r.Header("Authorization")));
      w.SetHeader("X-Type", std::string(r.Header("Content-Type")));
      w.SetHeader("X-Expect", std::string(r.Header("Expect")));
      (void)w.Write(201, "text/plain", r.Method() + " " + *body);
    });
    s.Handle("GET /missing",
             [](ServerRequest&, ResponseWriter& w) { (void)w.Write(404, "text/plain", "nope"); });
    s.Handle("PUT /m", [](ServerRequest& r, ResponseWriter& w) {
      (void)w.Write(200, "", r.Method() + ":" + *r.ReadBody(100));
    });
    s.Handle("DELETE /m",
             [](ServerRequest& r, ResponseWriter& w) { (void)w.Write(200, "", r.Method()); });
    s.Handle("HEAD /m", [](ServerRequest&, ResponseWriter& w) { (void)w.Write(200, "", "12345"); });
  });
  HttpClient client;
  HttpRequest req = Get(ts.Url("/echo"));
  req.method = "POST";
  req.headers = {{"Authorization", "Bearer k"}};
  req.body = std::string(300000, 'b');  // big enough that curl would ask for 100-continue
  auto resp = client.Do(Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "POST " + req.body);
  EXPECT_EQ(resp->Header("x-auth"), "Bearer k");
  EXPECT_EQ(resp->Header("X-Type"), "");  // no form type made up
  EXPECT_EQ(resp->Header("X-Expect"), "");
  EXPECT_EQ(resp->Header("Content-Type"), "text/plain");
  EXPECT_EQ(resp->url, ts.Url("/echo"));

  // A 404 is a response, not an error.
  auto missing = client.Do(Background(), Get(ts.Url("/missing")));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");

  struct Case {
    std::string method, body, want;
  };
  for (const Case& c :
       {Case{"PUT", "x", "PUT:x"}, Case{"DELETE", "", "DELETE"}, Case{"HEAD", "", ""}}) {
    HttpRequest r = Get(ts.Url("/m"));
    r.method = c.method;
    r.body = c.body;
    auto got = client.Do(Background(), r);
    ASSERT_TRUE(got.has_value()) << c.method << ": " << got.error().Message();
    EXPECT_EQ(got->status, 200) << c.method;
    EXPECT_EQ(got->body, c.want) << c.method;
  }

  // Cut bodies.
  HttpRequest small = req;
  small.max_body_bytes = 10;
  auto cut = client.Do(Background(), small);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->body, "POST bbbbb");
  EXPECT_TRUE(cut->truncated);
}

TEST(HttpClient, Redirects) {
  ProxyEnv env;
  TestServer ts([](HttpServer& s) {
    s.Handle("/r/{n}", [](ServerRequest& r, ResponseWriter& w) {
      int n = std::stoi(r.Param("n"));
      w.SetHeader("Location", n > 0 ? "/r/" + std::to_string(n - 1) : "/done");
      (void)w.Write(n == 3 ? 303 : 302, "", "");
    });
    s.Handle("/done", [](ServerRequest& r, ResponseWriter& w) {
      (void)w.Write(200, "", "done " + r.Method());
    });
  });
  HttpClient client;
  auto ok = client.Do(Background(), Get(ts.Url("/r/2")));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "done GET");
  EXPECT_EQ(ok->url, ts.Url("/done"));

  HttpRequest post = Get(ts.Url("/r/3"));  // 303 turns a POST into a GET
  post.method = "POST";
  post.body = "{}";
  auto seen = client.Do(Background(), post);
  ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  EXPECT_EQ(seen->body, "done GET");

  HttpRequest none = Get(ts.Url("/r/2"));
  none.max_redirects = 0;
  auto first = client.Do(Background(), none);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->Header("Location"), "/r/1");

  HttpRequest few = Get(ts.Url("/r/5"));
  few.max_redirects = 2;
  auto over = client.Do(Background(), few);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().Message().find("redirect"), std::string::npos) << over.error().Message();
}

// Streams events until the client is gone; event n+1 is sent only after the
// client has seen event n, so the test hangs unless every event is flushed.
struct PacedStream {
  std::mutex mu;
  std::condition_variable cv;
  int acked = -1;
  std::promise<Error> server_end;

  void Ack(int n) {
    std::lock_guard lock(mu);
    acked = std::max(acked, n);
    cv.notify_all();
  }

  void Serve(ServerRequest& r, ResponseWriter& w) {
    Error end;
    uint64_t id = r.Context()->OnCancel([this] { Ack(-1); });
    if (!w.StartEventStream()) return;
    for (int i = 0;; ++i) {
      if (auto st = w.WriteEvent("tick", std::to_string(i)); !st) {
        end = st.error();
        break;
      }
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, kHang, [&] { return acked >= i || r.Context()->Done(); })) break;
      if (r.Context()->Done()) {
        end = r.Context()->Err();
        break;
      }
    }
    r.Context()->RemoveOnCancel(id);
    server_end.set_value(end);
  }
};

TEST(HttpClient, StreamsEventsAsTheyComeAndCancels) {
  ProxyEnv env;
  PacedStream paced;
  TestServer ts([&](HttpServer& s) {
    s.Handle("GET /events", [&](ServerRequest& r, ResponseWriter& w) { paced.Serve(r, w); });
  });
  auto [ctx, cancel] = WithCancel(Background());
  SseReader reader;
  std::vector<std::string> got;
  int head_status = 0;
  std::string head_type;
  HttpClient client;
  auto res = client.Stream(
      ctx, Get(ts.Url("/events")),
      [&](std::string_view chunk) {
        EXPECT_EQ(head_status, 200);  // the head comes first
        EXPECT_TRUE(reader
                        .Feed(chunk,
                              [&](const SseEvent& ev) {
                                got.emplace_back(ev.data);
                                int n = std::stoi(std::string(ev.data));
                                if (n == 5) {
                                  // Cancel from another thread, as a user interrupt would.
                                  std::thread([c = cancel] { c(); }).detach();
                                } else {
                                  paced.Ack(n);
                                }
                                return true;
                              })
                        .has_value());
        return true;
      },
      [&](const HttpResponse& head) {
        head_status = head.status;
        head_type = head.Header("Content-Type");
        return true;
      });
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(Is(res.error(), kCanceled)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "GET \"" + ts.Url("/events") + "\": context canceled");
  EXPECT_EQ(head_type, "text/event-stream");
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));

  // The server notices that the client left.
  auto fut = paced.server_end.get_future();
  ASSERT_EQ(fut.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

TEST(HttpClient, StopFromCallbacks) {
  ProxyEnv env;
  TestServer ts([](HttpServer& s) {
    s.Handle("/big", [](ServerRequest&, ResponseWriter& w) {
      (void)w.StartStream(200, "application/octet-stream");
      std::string block(64 * 1024, 'x');
      for (int i = 0; i < 1000; ++i) {
        if (!w.WriteChunk(block)) return;
      }
    });
  });
  HttpClient client;
  int bodies = 0;
  auto stop_head = client.Stream(
      Background(), Get(ts.Url("/big")), [&](std::string_view) { return ++bodies, true; },
      [](const HttpResponse& h) { return h.status != 200; });
  ASSERT_TRUE(stop_head.has_value()) << stop_head.error().Message();
  EXPECT_EQ(stop_head->status, 200);
  EXPECT_EQ(bodies, 0);
  auto stop_body =
      client.Stream(Background(), Get(ts.Url("/big")), [&](std::string_view) { return false; });
  ASSERT_TRUE(stop_body.has_value()) << stop_body.error().Message();
}

TEST(HttpClient, ContextEndsBeforeAndDuring) {
  ProxyEnv env;
  RawListener silent;  // accepts (in the kernel) and never answers
  HttpClient client;

  auto [done, cancel] = WithCancel(Background());
  cancel();
  auto before = client.Do(done, Get(silent.Url()));
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(Is(before.error(), kCanceled));

  auto [ctx, stop] = WithTimeout(Background(), 200ms);
  auto during = client.Do(ctx, Get(silent.Url()));
  ASSERT_FALSE(during.has_value());
  EXPECT_TRUE(Is(during.error(), kDeadlineExceeded)) << during.error().Message();
}

TEST(HttpClient, TimeOuts) {
  ProxyEnv env;
  HttpClient client;
  {
    // Headers never come: the server accepts and stays silent.
    RawListener silent;
    HttpRequest req = Get(silent.Url("/slow"));
    req.header_timeout = 200ms;
    auto r = client.Do(Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kHttpTimeout)) << r.error().Message();
    EXPECT_NE(r.error().Message().find("timeout awaiting response headers"), std::string::npos);
  }
  {
    // The connection is never set up: the listener's backlog is full, so the
    // kernel drops the handshake.
    RawListener full(0);
    std::vector<int> fillers;
    bool blocked = false;
    for (int i = 0; i < 8 && !blocked; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(full.port);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{fd, POLLOUT, 0};
      blocked = ::poll(&p, 1, 200) == 0;
      fillers.push_back(fd);
    }
    ASSERT_TRUE(blocked) << "could not fill the listen backlog";
    HttpRequest req = Get(full.Url());
    req.connect_timeout = 200ms;
    auto r = client.Do(Background(), req);
    for (int fd : fillers) ::close(fd);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kHttpTimeout)) << r.error().Message();
  }
  {
    // A body that trickles past the overall limit.
    TestServer ts([](HttpServer& s) {
      s.Handle("/trickle", [](ServerRequest& r, ResponseWriter& w) {
        (void)w.StartStream(200, "text/plain");
        while (w.WriteChunk("x") && !r.Context()->WaitFor(20ms)) {
        }
      });
    });
    HttpRequest req = Get(ts.Url("/trickle"));
    req.total_timeout = 300ms;
    auto r = client.Do(Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kHttpTimeout)) << r.error().Message();
  }
  {
    // A body that starts and goes quiet: the idle limit ends it, what came
    // before it was delivered.
    TestServer ts([](HttpServer& s) {
      s.Handle("/quiet", [](ServerRequest& r, ResponseWriter& w) {
        (void)w.StartStream(200, "text/event-stream");
        (void)w.WriteChunk("data: 1\n\n");
        r.Context()->WaitFor(30s);
      });
    });
    HttpRequest req = Get(ts.Url("/quiet"));
    req.idle_timeout = 200ms;
    std::string got;
    auto r = client.Stream(Background(), req, [&](std::string_view piece) {
      got += piece;
      return true;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kHttpTimeout)) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "GET \"" + ts.Url("/quiet") + "\": no data received for 200ms");
    EXPECT_EQ(got, "data: 1\n\n");
  }
}

TEST(HttpClient, ErrorsHideSecrets) {
  ProxyEnv env;
  int port;
  {
    RawListener closed;
    port = closed.port;
  }  // nothing listens there now
  HttpRequest req = Get("http://user:pw@127.0.0.1:" + std::to_string(port) + "/v1/x?key=sk-secret");
  req.headers = {{"Authorization", "Bearer sk-secret"}};
  auto r = DefaultHttpClient().Do(Background(), req);
  ASSERT_FALSE(r.has_value());
  const std::string& msg = r.error().Message();
  EXPECT_EQ(msg.find("sk-secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("pw"), std::string::npos) << msg;
  EXPECT_EQ(msg.rfind("GET \"http://127.0.0.1:" + std::to_string(port) + "/v1/x\": ", 0), 0u)
      << msg;
  EXPECT_FALSE(Is(r.error(), kHttpTimeout));

  // libcurl quotes a proxy URL it cannot use, user info and all.
  env.Set("http_proxy", "foo://puser:ppass@127.0.0.1:1");
  auto p = DefaultHttpClient().Do(Background(), Get("http://127.0.0.1:1/"));
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().Message().find("foo://[redacted]@127.0.0.1:1"), std::string::npos)
      << p.error().Message();
  env.Set("http_proxy", "");

  HttpRequest bad = Get("http://127.0.0.1:1/");
  bad.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  auto b = DefaultHttpClient().Do(Background(), bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Message().find("invalid header"), std::string::npos);
}

TEST(HttpClient, RedactUrl) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c :
       {Case{"https://h/p?q=1#f", "https://h/p"}, Case{"http://u:p@h:1/x", "http://h:1/x"},
        Case{"http://u@h", "http://h"}, Case{"http://h/a@b", "http://h/a@b"}}) {
    EXPECT_EQ(RedactUrl(c.in), c.want) << c.in;
  }
}

TEST(HttpClient, ProxyFromEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://up:1"}}, "https://a/", "http://up:1"},
      {{{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:1"}},
       "https://a/",
       "http://low:1"},
      {{{"HTTP_PROXY", "http://up:2"}}, "http://a/", "http://up:2"},
      {{{"HTTP_PROXY", "http://up:2"}, {"REQUEST_METHOD", "GET"}}, "http://a/", ""},
      {{{"HTTP_PROXY", "http://up:2"}}, "https://a/", ""},
      {{{"ALL_PROXY", "socks5://s:3"}}, "https://a/", "socks5://s:3"},
      {{{"all_proxy", "http://l:3"}, {"ALL_PROXY", "http://u:3"}}, "HTTP://a/", "http://l:3"},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    for (auto& [k, v] : c.env) env.Set(k, v);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url << " " << c.env[0].first;
  }
}

TEST(HttpClient, UpperCaseProxyVariables) {
  ProxyEnv env;
  TestServer origin([](HttpServer& s) {
    s.Handle("/x", [](ServerRequest&, ResponseWriter& w) { (void)w.Write(200, "", "origin"); });
  });
  std::string seen_target, seen_host;
  TestServer proxy([&](HttpServer& s) {
    s.SetFallback([&](ServerRequest& r, ResponseWriter& w) {
      seen_target = r.Target();
      seen_host = r.Header("Host");
      (void)w.Write(200, "", "proxy");
    });
  });
  HttpClient client;
  env.Set("HTTP_PROXY", "http://" + proxy.server.Addr());
  auto via = client.Do(Background(), Get("http://qx-proxy-test.invalid/x?y=1"));
  ASSERT_TRUE(via.has_value()) << via.error().Message();
  EXPECT_EQ(via->body, "proxy");
  EXPECT_EQ(seen_target, "http://qx-proxy-test.invalid/x?y=1");
  EXPECT_EQ(seen_host, "qx-proxy-test.invalid");

  env.Set("NO_PROXY", "127.0.0.1");
  auto direct = client.Do(Background(), Get(origin.Url("/x")));
  ASSERT_TRUE(direct.has_value()) << direct.error().Message();
  EXPECT_EQ(direct->body, "origin");
}

// TLS against openssl's own test server on loopback, with a throw-away
// self-signed certificate.
TEST(HttpClient, Tls) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "openssl not installed";
  ProxyEnv env;
  auto dir = std::filesystem::temp_directory_path() / ("qx-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string gen =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  int port;
  {
    RawListener probe;
    port = probe.port;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), "-www", "-quiet", nullptr);
    ::_exit(127);
  }
  HttpClient client;
  HttpRequest req = Get("https://127.0.0.1:" + std::to_string(port) + "/");
  req.ca_file = cert;
  Result<HttpResponse> ok = Fail("not tried");
  for (int i = 0; i < 100; ++i) {  // until s_server listens
    ok = client.Do(Background(), req);
    if (ok || ok.error().Message().find("onnect") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  HttpRequest untrusted = req;
  untrusted.ca_file.clear();
  auto bad = client.Do(Background(), untrusted);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("s_server"), std::string::npos);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("certificate"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace base
