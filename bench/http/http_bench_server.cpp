// http_bench_server: base's HTTP server with one small JSON route, for
// bench/http/run.sh to load with wrk on loopback.
//
//   http_bench_server [HOST:PORT]
//
// Prints the bound port on a line of its own once it listens, then serves
// until SIGINT or SIGTERM. Idle pool threads exit after 5 s (instead of the
// default 30 s) so that the run can see the pool shrink back.
#include <csignal>
#include <cstdio>
#include <string>

#include "base/http_server.h"
#include "base/signals.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto watcher = base::SignalWatcher::Start({SIGINT, SIGTERM});
  if (!watcher) {
    std::fprintf(stderr, "http_bench_server: %s\n", watcher.error().what());
    return 1;
  }
  base::HttpServer::Options opts;
  opts.idle_thread_timeout = std::chrono::seconds(5);
  base::HttpServer server(opts);
  server.Handle("GET /v1/models/{id}", [](base::ServerRequest& r, base::ResponseWriter& w) {
    (void)w.Write(200, "application/json",
                  "{\"id\":\"" + r.Param("id") +
                      "\",\"object\":\"model\",\"created\":1700000000,\"owned_by\":\"bench\"}\n");
  });
  if (auto st = server.Start(addr); !st) {
    std::fprintf(stderr, "http_bench_server: %s\n", st.error().what());
    return 1;
  }
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  (void)(*watcher)->Next(base::Background());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  return 0;
}
