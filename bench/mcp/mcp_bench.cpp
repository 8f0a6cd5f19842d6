// MCP plugin costs, each against a reference measured in the same run:
//   connect   Load of three stdio plugins that each need 300 ms to start,
//             against Load of one of them (parallel connects: the three
//             should cost about what the slowest one does);
//   call      Client::CallTool against a trivial stdio server, against the
//             same request written and its answer read directly on the
//             server's pipes by this program;
//   leftover  after everything is closed, no process of ours remains.
//
//   mcp_bench [connect_runs] [calls]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "bench/bench_util.h"
#include "harness/mcp/mcp.h"
#include "harness/plugin/plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server in bash builtins only (no fork per message); $1 is its start-up
// delay in seconds.
constexpr const char* kServer = R"SH(#!/bin/bash
[ "$1" != "0" ] && sleep "$1"
while IFS= read -r line; do
  id=${line#*\"id\":}; id=${id%%[,\}]*}
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"bench"}}}\n' "$id" ;;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"t_%s"}]}}\n' "$id" "$$" ;;
    *'"method":"tools/call"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"ok"}]}}\n' "$id" ;;
  esac
done
)SH";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double LoadMs(const std::string& server, int plugins) {
  qx::config::Settings s;
  s.plugins_listed = true;
  for (int i = 0; i < plugins; i++) {
    qx::config::Plugin p;
    p.name = "p" + std::to_string(i);
    p.command = {server, "0.3"};
    s.plugins.push_back(p);
  }
  qx::plugin::Manager m;
  auto start = Clock::now();
  m.Load(s, "/nonexistent");
  double ms = Ms(Clock::now() - start);
  if (m.Tools().size() != static_cast<size_t>(plugins)) {
    std::fprintf(stderr, "load: %zu tools, want %d\n", m.Tools().size(), plugins);
    std::exit(1);
  }
  m.Close();
  return ms;
}

// One request line written and one answer line read on the server's pipes.
double DirectCallsUs(const std::string& server, int calls) {
  base::Command cmd;
  cmd.program = server;
  cmd.args = {"0"};
  cmd.std_in = base::Stdio::Pipe();
  cmd.std_out = base::Stdio::Pipe();
  auto proc = base::Process::Start(std::move(cmd));
  if (!proc) std::exit(1);
  int in = proc->StdinFd(), out = proc->StdoutFd();
  std::string buf;
  char chunk[4096];
  auto round_trip = [&](long long id) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                       R"(,"method":"tools/call","params":{"name":"t","arguments":{"x":1}}})"
                       "\n";
    if (::write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    for (;;) {
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        buf.erase(0, nl + 1);
        return;
      }
      ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n <= 0) std::exit(1);
      buf.append(chunk, static_cast<size_t>(n));
    }
  };
  round_trip(0);  // warm-up
  auto start = Clock::now();
  for (int i = 1; i <= calls; i++) round_trip(i);
  double us = Ms(Clock::now() - start) * 1000 / calls;
  proc->CloseStdin();
  (void)proc->Wait(nullptr);
  return us;
}

double ClientCallsUs(const std::string& server, int calls) {
  auto c = qx::mcp::Client::DialStdio(base::Background(), {server, "0"});
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().Message().c_str());
    std::exit(1);
  }
  (void)(*c)->CallTool(base::Background(), "t", R"({"x":1})");  // warm-up
  auto start = Clock::now();
  for (int i = 0; i < calls; i++) {
    auto r = (*c)->CallTool(base::Background(), "t", R"({"x":1})");
    if (!r) std::exit(1);
  }
  double us = Ms(Clock::now() - start) * 1000 / calls;
  (*c)->Close();
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  int calls = argc > 2 ? std::atoi(argv[2]) : 2000;
  char dir_tmpl[] = "/tmp/qx-mcp-bench-XXXXXX";
  if (!::mkdtemp(dir_tmpl)) return 1;
  const std::string server = std::string(dir_tmpl) + "/server";
  if (!base::WriteFileAtomic(server, kServer, 0755)) return 1;

  std::vector<double> one, three, direct, client;
  for (int i = 0; i < runs; i++) {
    one.push_back(LoadMs(server, 1));
    three.push_back(LoadMs(server, 3));
  }
  for (int i = 0; i < runs; i++) {
    direct.push_back(DirectCallsUs(server, calls));
    client.push_back(ClientCallsUs(server, calls));
  }
  double m1 = bench::Median(one), m3 = bench::Median(three);
  double md = bench::Median(direct), mc = bench::Median(client);
  std::printf("connect: one plugin %.1f ms, three plugins %.1f ms, ratio %.2fx (%d runs)\n", m1, m3,
              m3 / m1, runs);
  std::printf("call: direct %.1f us, client %.1f us, ratio %.2fx (%d runs of %d calls)\n", md, mc,
              mc / md, runs, calls);
  auto left = base::Descendants();
  std::printf("leftover processes: %zu\n", left.size());
  ::unlink(server.c_str());
  ::rmdir(dir_tmpl);
  return left.empty() ? 0 : 1;
}
