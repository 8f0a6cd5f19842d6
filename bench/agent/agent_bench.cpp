// The agent's own cost per model call on a long history. Run by hand:
//   build/bin/agent_bench [history messages, default 2000] [rounds, default 15]
//
// 1. In-process: a model call that answers at once with one `read` call and
//    a `read` that returns at once, so the turn thread's CPU time is the
//    agent's own work per call (request building, canonicalising, dispatch,
//    pruning, events, bookkeeping). Reference, measured in the same run and
//    interleaved with it: serialising the same request body (messages and
//    the 28 tool definitions) with the base JSON writer, as the client does
//    before every call.
// 2. End to end: the real client against the scripted provider on loopback
//    (for scale only; the provider's threads are not counted).
// 3. Memory: heap in use per history message for growing histories, and the
//    extra heap alive during one model call.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.h"
#include "bench/history.h"
#include "base/context.h"
#include "harness/agent/agent.h"
#include "harness/agent/history.h"
#include "harness/llm/client.h"
#include "harness/llm/wire.h"
#include "harness/tools/catalogue.h"
#include "testing/fakeprovider/fake_provider.h"

namespace {

using bench::Filler;
using bench::MakeHistory;
using bench::Median;
using bench::ThreadCpuMs;

using qx::agent::Agent;
using qx::agent::AgentOptions;
namespace llm = qx::llm;

size_t HeapInUse() { return mallinfo2().uordblks; }

std::unique_ptr<Agent> MakeAgent(std::shared_ptr<llm::Client> client) {
  AgentOptions opts;
  opts.client = std::move(client);
  opts.system_text = Filler(6000, 1);
  auto agent = std::make_unique<Agent>(std::move(opts));
  // The loop alone: these histories are past the default compaction
  // threshold, and the check has its own benchmark (bench/compact).
  agent->SetCompactThreshold(-1);
  // Every built-in tool, so the request carries the real definitions.
  for (const auto& t : qx::tools::Catalogue()) {
    agent->registry().Register(
        t.name, [](const base::ContextPtr&, std::string_view) -> base::Result<qx::tools::Result> {
          return qx::tools::TextResult("ok: 12 lines\n1\tpackage main\n");
        });
  }
  agent->SetOnEvent([](std::string_view, std::string_view) {});
  agent->SetOnToolEvent([](const qx::agent::ToolEvent&) {});
  return agent;
}

llm::Message InstantReply(int n) {
  llm::Message m;
  m.role = "assistant";
  m.finish_reason = "tool_calls";
  m.tool_calls.push_back(llm::ToolCall{
      fmt::format("b{}", n), "function", {"read", fmt::format(R"({{"file_path":"b{}.go"}})", n)}});
  return m;
}

// CPU ms per model call of one turn of `steps` calls over `history`.
double TurnCpuPerCall(Agent& agent, const std::vector<llm::Message>& history, int steps) {
  agent.RestoreFull(history, "");
  agent.SetMaxSteps(steps);
  double t0 = ThreadCpuMs();
  auto out = agent.RunTurn(base::Background(), "continue", true);
  double t1 = ThreadCpuMs();
  if (out) {
    std::fprintf(stderr, "turn ended early\n");
    std::exit(1);
  }
  return (t1 - t0) / steps;
}

// CPU ms to serialise the request body the agent sends for this history.
double SerialiseCpu(const std::vector<llm::Message>& request, const std::vector<llm::Tool>& defs,
                    size_t* bytes) {
  llm::RequestOptions opts;
  opts.model = "bench-model";
  opts.stream = true;
  opts.stream_options = true;
  double t0 = ThreadCpuMs();
  auto body = llm::BuildRequestBody(opts, request, defs);
  double t1 = ThreadCpuMs();
  if (!body) std::exit(1);
  *bytes = body->size();
  return t1 - t0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const int steps = 20;

  // 1. In-process.
  auto agent = MakeAgent(nullptr);
  int counter = 0;
  agent->SetModelCall([&](const base::ContextPtr&, const std::vector<llm::Message>&,
                          const std::vector<llm::Tool>&, const llm::TextHook&, const llm::TextHook&,
                          const llm::ToolArgsHook&) -> base::Result<llm::Message> {
    return InstantReply(++counter);
  });
  auto history = MakeHistory(n);
  // The request of the middle step of a turn, as the reference input.
  agent->RestoreFull(history, "");
  auto request = qx::agent::BuildRequest(agent->History());
  auto defs = agent->registry().Defs();

  std::vector<double> own, ref;
  size_t body_bytes = 0;
  TurnCpuPerCall(*agent, history, steps);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    own.push_back(TurnCpuPerCall(*agent, history, steps));
    std::vector<double> s;
    for (int i = 0; i < steps; ++i) s.push_back(SerialiseCpu(request, defs, &body_bytes));
    ref.push_back(Median(s));
  }
  double own_ms = Median(own), ref_ms = Median(ref);
  std::printf("history %zu messages, request body %.2f MB, %d rounds of %d calls\n", n + 1,
              body_bytes / 1e6, rounds, steps);
  std::printf("agent's own CPU per call      %8.3f ms (rounds %.3f .. %.3f)\n", own_ms,
              *std::min_element(own.begin(), own.end()), *std::max_element(own.begin(), own.end()));
  std::printf("serialising the request body  %8.3f ms (rounds %.3f .. %.3f)\n", ref_ms,
              *std::min_element(ref.begin(), ref.end()), *std::max_element(ref.begin(), ref.end()));
  std::printf("ratio agent / serialising     %8.2f   (target at most 3)\n", own_ms / ref_ms);

  // 2. End to end over loopback.
  {
    qx::fake::Provider provider;
    if (!provider.Start()) return 1;
    provider.SetDefault(qx::fake::Reply().ToolCall(0, "x", "read", R"({"file_path":"e.go"})"));
    auto client = llm::NewClient("bench", provider.BaseURL(), "k", "bench-model");
    auto e2e = MakeAgent(client);
    std::vector<double> per_call;
    TurnCpuPerCall(*e2e, history, 5);
    for (int r = 0; r < std::max(3, rounds / 3); ++r) {
      per_call.push_back(TurnCpuPerCall(*e2e, history, 5));
      provider.ClearRequests();
    }
    std::printf(
        "end to end with the client over loopback: %.3f ms CPU per call on the turn thread (%.1fx "
        "the "
        "serialising)\n",
        Median(per_call), Median(per_call) / ref_ms);
  }

  // 3. Memory.
  std::printf(
      "\nheap in use by the history (after RestoreFull), and extra heap alive during a call:\n");
  std::printf("%10s %12s %14s %14s %16s\n", "messages", "payload MB", "heap MB", "bytes/message",
              "extra in call MB");
  for (size_t m : {500, 1000, 2000, 4000, 8000}) {
    auto a = MakeAgent(nullptr);
    size_t peak = 0;
    a->SetModelCall([&](const base::ContextPtr&, const std::vector<llm::Message>&,
                        const std::vector<llm::Tool>&, const llm::TextHook&, const llm::TextHook&,
                        const llm::ToolArgsHook&) -> base::Result<llm::Message> {
      peak = std::max(peak, HeapInUse());
      return InstantReply(++counter);
    });
    size_t payload = 0;
    size_t before = HeapInUse();
    {
      auto h = MakeHistory(m);
      for (const auto& msg : h) {
        payload += msg.content.size();
        for (const auto& c : msg.tool_calls) {
          payload += c.id.size() + c.function.name.size() + c.function.arguments.size();
        }
      }
      a->RestoreFull(std::move(h), "");
    }
    size_t after = HeapInUse();
    a->SetMaxSteps(1);
    (void)a->RunTurn(base::Background(), "go", true);
    size_t held = after - before;
    std::printf("%10zu %12.2f %14.2f %14.0f %16.2f\n", m, payload / 1e6, held / 1e6,
                double(held) / m, (peak - after) / 1e6);
  }
  return 0;
}
