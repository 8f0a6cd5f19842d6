// The goal runner's cost per round beyond the turn itself, as a ratio
// against the same turns run directly in the same run.
//
// A scripted provider answers every request at once with a short text. Each
// sample starts from an emptied history and runs, interleaved:
//   reference: one human turn and N non-human turns with the continuation
//     prompt, called one after another with RunTurn;
//   runner: RunAutoGoal with a fresh goal of N rounds (the same N + 1 turns,
//     plus the goal bookkeeping, the events and the prompt formatting).
// The overhead per round is (runner / reference - 1) * (N + 1) / N.
//
// Usage: goals_bench [samples] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/agent/goals.h"
#include "harness/agent/harness.h"
#include "testing/fakeprovider/fake_provider.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int samples = argc > 1 ? std::atoi(argv[1]) : 21;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  qx::fake::Provider provider;
  if (!provider.Start()) return 1;
  provider.SetDefault(qx::fake::Reply::Text("working on it"));
  char tmpl[] = "/tmp/goals-bench-XXXXXX";
  std::string ws = mkdtemp(tmpl);
  qx::agent::Options o;
  o.workspace = ws;
  o.settings = qx::config::Settings{};
  o.no_plugins = true;
  o.client = qx::llm::NewClient("p", provider.BaseURL(), "", "model-a");
  auto h = qx::agent::Harness::Build(std::move(o));
  if (!h) return 1;
  qx::agent::Agent& root = (*h)->Root();
  auto ctx = base::Background();

  auto reference = [&] {
    root.Reset();
    provider.ClearRequests();
    auto start = Clock::now();
    (void)root.RunTurn(ctx, "keep improving the parser", true);
    for (int r = 1; r <= rounds; ++r) {
      (void)root.RunTurn(ctx,
                         qx::agent::GoalContinuationPrompt(r, rounds, "keep improving the parser"),
                         false);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto runner = [&] {
    root.Reset();
    provider.ClearRequests();
    auto goals = std::make_shared<qx::agent::GoalState>();
    (void)goals->Create("keep improving the parser", rounds);
    root.SetGoals(goals);
    auto start = Clock::now();
    auto r = root.RunAutoGoal(ctx, "keep improving the parser");
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (!r.status || provider.ChatRequests().size() != static_cast<size_t>(rounds) + 1) {
      std::fprintf(stderr, "unexpected run: %zu requests\n", provider.ChatRequests().size());
    }
    return t;
  };

  reference();
  runner();
  std::vector<double> refs, runs;
  for (int i = 0; i < samples; ++i) {
    refs.push_back(reference());
    runs.push_back(runner());
  }
  double ref = Median(refs), run = Median(runs);
  double ratio = run / ref;
  double per_round = (ratio - 1) * (rounds + 1) / rounds;
  std::printf("goal runner: %d rounds, reference %.2f ms, runner %.2f ms, ratio %.3fx, "
              "overhead per round %+.1f%% of a turn (%.3f ms per turn)\n",
              rounds, ref * 1e3, run * 1e3, ratio, per_round * 100,
              ref * 1e3 / (rounds + 1));
  (*h)->Close();
  std::string rm = "rm -rf " + ws;
  (void)std::system(rm.c_str());
  return 0;
}
