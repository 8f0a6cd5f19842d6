// The cost of the compaction check at the start of a turn, on a history of
// about 100,000 estimated tokens (the default threshold). Run by hand:
//   build/bin/compact_bench [turns, default 200]
//
// 1. The estimate counted afresh over the whole history
//    (llm::EstimateMessageTokens): what a check that keeps nothing costs
//    every turn, and what the running estimate costs once after a restore.
// 2. The running estimate (HistoryTokens) after each turn has added its
//    messages (a request, three calls with results, an answer): what the
//    check costs per turn.
// 3. Agent turns over that history with a model call that answers at once,
//    with the check on (threshold above the estimate) and off: the check as
//    the turn pays it, against the rest of the turn's own work.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/history.h"
#include "base/context.h"
#include "harness/agent/agent.h"
#include "harness/agent/compact.h"
#include "harness/llm/message.h"

namespace {

using bench::Median;
using bench::ThreadCpuMs;

namespace llm = qx::llm;

// Code-like text with a Chinese comment now and then.
constexpr const char* kWords[] = {"func",
                                  "return",
                                  "if (x < y && z > 0)",
                                  "\"quoted\"",
                                  "path/to/file.go:42:",
                                  "error",
                                  "\tindented",
                                  "value",
                                  "// 注释：检查边界",
                                  "map[string]int{}"};

std::string Filler(size_t n, int seed) { return bench::Filler(n, seed, kWords); }

// The messages one turn adds: a request, three calls with results of 300,
// 1,500 and 6,000 bytes, and an answer.
void AddTurn(std::vector<llm::Message>& h, int k) {
  llm::Message u;
  u.role = "user";
  u.content = Filler(300, k);
  h.push_back(std::move(u));
  static const size_t kSizes[] = {300, 1500, 6000};
  for (int c = 0; c < 3; ++c) {
    llm::Message a;
    a.role = "assistant";
    a.content = Filler(120, k + c);
    std::string id = fmt::format("call_{}_{}", k, c);
    a.tool_calls.push_back(
        llm::ToolCall{id, "function", {"read", fmt::format(R"({{"file_path":"src/f{}.go"}})", k)}});
    h.push_back(std::move(a));
    llm::Message t;
    t.role = "tool";
    t.tool_call_id = id;
    t.name = "read";
    t.content = Filler(kSizes[c], k * 3 + c);
    h.push_back(std::move(t));
  }
  llm::Message a;
  a.role = "assistant";
  a.content = Filler(500, k + 5);
  h.push_back(std::move(a));
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 200;

  std::vector<llm::Message> history;
  llm::Message sys;
  sys.role = "system";
  sys.content = Filler(6000, 1);
  history.push_back(sys);
  int k = 0;
  while (llm::EstimateMessageTokens(history) < 100000) AddTurn(history, k++);
  const int64_t tokens = llm::EstimateMessageTokens(history);
  size_t bytes = 0;
  for (const auto& m : history) bytes += m.content.size();
  std::printf("history: %zu messages, %.2f MB of text, %lld estimated tokens; %d turns\n",
              history.size(), bytes / 1e6, static_cast<long long>(tokens), turns);

  // 1 and 2, interleaved: each turn adds its messages, then both counts run.
  std::vector<double> full, running;
  qx::agent::HistoryTokens counter;
  int64_t sink = counter.Count(history);
  for (int t = 0; t < turns; ++t) {
    AddTurn(history, k++);
    double t0 = (ThreadCpuMs() * 1e3);
    int64_t a = llm::EstimateMessageTokens(history);
    double t1 = (ThreadCpuMs() * 1e3);
    int64_t b = counter.Count(history);
    double t2 = (ThreadCpuMs() * 1e3);
    if (a != b) {
      std::fprintf(stderr, "running estimate %lld != %lld\n", static_cast<long long>(b),
                   static_cast<long long>(a));
      return 1;
    }
    sink += a;
    full.push_back(t1 - t0);
    running.push_back(t2 - t1);
    // Back to about 100,000 tokens, as after a compaction: the history keeps
    // its size while the turns go on.
    history.erase(history.begin() + 1, history.begin() + 9);
    counter.Forget(1);
    counter.Count(history);
  }
  std::printf("full count of the history          %9.1f us per turn (median; least %.1f)\n",
              Median(full), *std::min_element(full.begin(), full.end()));
  std::printf("running estimate after a turn      %9.1f us per turn (median; least %.1f)\n",
              Median(running), *std::min_element(running.begin(), running.end()));

  // 3. Turns with the check on and off, interleaved.
  qx::agent::AgentOptions opts;
  opts.system_text = sys.content;
  qx::agent::Agent agent(std::move(opts));
  agent.SetModelCall([](const base::ContextPtr&, const std::vector<llm::Message>&,
                        const std::vector<llm::Tool>&, const llm::TextHook&, const llm::TextHook&,
                        const llm::ToolArgsHook&) -> base::Result<llm::Message> {
    llm::Message m;
    m.role = "assistant";
    m.content = "done";
    return m;
  });
  std::vector<llm::Message> restored(history.begin() + 1, history.end());
  std::vector<double> on, off;
  agent.RestoreFull(restored, "");
  for (int t = 0; t < 2 * turns; ++t) {
    // Every other turn with the check; the first turn after a restore
    // counts afresh and is left out.
    const bool check = t % 2 == 1;
    agent.SetCompactThreshold(check ? 1 << 30 : -1);
    double t0 = (ThreadCpuMs() * 1e3);
    auto r = agent.Run(base::Background(), "next");
    double t1 = (ThreadCpuMs() * 1e3);
    if (!r) {
      std::fprintf(stderr, "turn failed: %s\n", r.error().Message().c_str());
      return 1;
    }
    if (t > 1) (check ? on : off).push_back(t1 - t0);
  }
  std::printf("agent turn, check on               %9.1f us (median)\n", Median(on));
  std::printf("agent turn, check off              %9.1f us (median)\n", Median(off));
  std::printf("(%lld)\n", static_cast<long long>(sink % 10));
  return 0;
}
