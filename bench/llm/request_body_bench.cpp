// The cost of one request body on a long history. Run by hand:
//   build/bin/request_body_bench [history messages, default 2000] [rounds, default 31]
//
// The request is the system message, the history of bench/history.h and the
// 28 built-in tool definitions as the registry keeps them (with their wire
// texts). Three writers, interleaved in every round so drift hits all alike,
// each into a fresh string, CPU time of this thread:
//   floor     base::JsonAppendString alone writing the same strings: every
//             string of every message, and each tool's name, description
//             and schema text, into a string reserved to the body's size;
//   body      BuildRequestBody, as the client calls it before every request;
//   tree      the former writer (a JSON tree per message, every schema
//             parsed again), kept as the tests' reference.
// Target: body at most 2x the floor.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "bench/bench_util.h"
#include "bench/history.h"
#include "harness/llm/wire.h"
#include "harness/llm/wire_testutil.h"
#include "harness/tools/catalogue.h"

namespace {

namespace llm = qx::llm;
using bench::Median;
using bench::ThreadCpuMs;

void AppendStrings(std::string& out, const std::vector<llm::Message>& messages,
                   const std::vector<llm::Tool>& tools) {
  for (const llm::Message& m : messages) {
    base::JsonAppendString(out, m.role);
    base::JsonAppendString(out, m.content);
    for (const llm::Part& p : m.content_parts) {
      base::JsonAppendString(out, p.type);
      base::JsonAppendString(out, p.text);
      if (p.image_url) base::JsonAppendString(out, p.image_url->url);
    }
    for (const llm::ToolCall& c : m.tool_calls) {
      base::JsonAppendString(out, c.id);
      base::JsonAppendString(out, c.type);
      base::JsonAppendString(out, c.function.name);
      base::JsonAppendString(out, c.function.arguments);
    }
    base::JsonAppendString(out, m.tool_call_id);
    base::JsonAppendString(out, m.name);
  }
  for (const llm::Tool& t : tools) {
    base::JsonAppendString(out, t.name);
    base::JsonAppendString(out, t.description);
    base::JsonAppendString(out, t.parameters);
  }
}

template <typename F>
double CpuMs(F&& f) {
  double t0 = ThreadCpuMs();
  f();
  return ThreadCpuMs() - t0;
}

void Row(const char* name, const std::vector<double>& v, double floor_ms) {
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  std::printf("%-6s %8.3f ms  (rounds %.3f .. %.3f)  %6.2fx the floor\n", name, Median(v),
              s.front(), s.back(), Median(v) / floor_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 31;

  std::vector<llm::Message> messages;
  llm::Message system;
  system.role = "system";
  system.content = bench::Filler(6000, 1);
  messages.push_back(std::move(system));
  for (auto& m : bench::MakeHistory(n)) messages.push_back(std::move(m));
  const std::vector<llm::Tool>& tools = qx::tools::Catalogue();
  llm::RequestOptions opts;
  opts.model = "bench-model";
  opts.stream = true;
  opts.stream_options = true;

  auto body = llm::BuildRequestBody(opts, messages, tools);
  auto tree = llm::TreeRequestBody(opts, messages, tools);
  if (!body || !tree || *body != *tree) {
    std::fprintf(stderr, "the two writers disagree\n");
    return 1;
  }
  const size_t size = body->size();

  std::vector<double> floor_ms, body_ms, tree_ms;
  for (int r = -1; r < rounds; ++r) {  // round -1 warms up
    double f = CpuMs([&] {
      std::string out;
      out.reserve(size);
      AppendStrings(out, messages, tools);
    });
    bool ok = true;
    double b = CpuMs([&] { ok = ok && llm::BuildRequestBody(opts, messages, tools).has_value(); });
    double t = CpuMs([&] { ok = ok && llm::TreeRequestBody(opts, messages, tools).has_value(); });
    if (!ok) return 1;
    if (r < 0) continue;
    floor_ms.push_back(f);
    body_ms.push_back(b);
    tree_ms.push_back(t);
  }

  double floor = Median(floor_ms);
  std::printf("history %zu messages, %zu tools, request body %.2f MB, medians of %d rounds\n",
              messages.size(), tools.size(), size / 1e6, rounds);
  Row("floor", floor_ms, floor);
  Row("body", body_ms, floor);
  Row("tree", tree_ms, floor);
  std::printf("target: body at most 2x the floor\n");
  return 0;
}
