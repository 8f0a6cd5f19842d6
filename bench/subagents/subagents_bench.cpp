// Sub-agent benchmarks, each a ratio against a reference measured in the
// same run:
//
// fanout: a workflow that starts 64 sub-agents, each answered after 50 ms,
//   against the ideal schedule of the 8-wide gate (8 waves of 8 threads
//   sleeping 50 ms). Also the process's CPU time over the run.
// memory: the resident memory each idle finished sub-agent keeps, against
//   the history text it holds (system prompt, task, answer).
//
// Usage: subagents_bench [runs]
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/agent/harness.h"
#include "harness/agent/subagents.h"
#include "harness/agent/workflow.h"
#include "testing/fakeprovider/fake_provider.h"

namespace {

using Clock = std::chrono::steady_clock;
using qx::agent::Agent;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long RssBytes() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// 8 waves of 8 threads that each sleep 50 ms: the schedule the gate allows.
double IdealSchedule() {
  auto start = Clock::now();
  for (int wave = 0; wave < 8; ++wave) {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FanoutRun {
  double wall;
  double cpu;
};

FanoutRun Fanout() {
  auto root = std::make_shared<Agent>(qx::agent::AgentOptions{});
  auto model = [](const base::ContextPtr& ctx, const std::vector<qx::llm::Message>&,
                  const std::vector<qx::llm::Tool>&, const qx::llm::TextHook&,
                  const qx::llm::TextHook&,
                  const qx::llm::ToolArgsHook&) -> base::Result<qx::llm::Message> {
    if (auto s = base::SleepCtx(ctx, std::chrono::milliseconds(50)); !s) return base::Fail(s.error());
    qx::llm::Message m;
    m.role = "assistant";
    m.content = "{\"ok\": true}";
    return m;
  };
  qx::agent::Manager mgr(root, 3, [&](Agent&, std::string, const std::vector<qx::llm::Message>&) {
    auto a = std::make_shared<Agent>(qx::agent::AgentOptions{});
    a->SetModelCall(model);
    return a;
  });
  qx::agent::RegisterWorkflowTool(root->registry(), mgr, *root);
  const std::string args = R"({"meta":{"name":"fan-out","description":"bench"},"script":"let t = []; for (let i = 0; i < 64; i++) { t = t.concat([() => agent('item ' + i, {schema: {type: 'object'}})]); } const r = await parallel(t); return r.length"})";
  double cpu0 = CpuSeconds();
  auto start = Clock::now();
  auto r = root->registry().Execute(base::Background(), "workflow", args);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = CpuSeconds() - cpu0;
  if (r.text != "64") std::fprintf(stderr, "unexpected result: %s\n", r.text.c_str());
  return {wall, cpu};
}

void Memory() {
  qx::fake::Provider provider;
  if (!provider.Start()) return;
  // A 16 KB answer per child.
  std::string answer;
  while (answer.size() < 16384) answer += "The quick brown fox jumps over the lazy dog. ";
  provider.SetDefault(qx::fake::Reply::Text(answer));
  char tmpl[] = "/tmp/subagents-bench-XXXXXX";
  std::string ws = mkdtemp(tmpl);
  qx::agent::Options o;
  o.workspace = ws;
  o.settings = qx::config::Settings{};
  o.no_plugins = true;
  o.client = qx::llm::NewClient("p", provider.BaseURL(), "", "model-a");
  auto h = qx::agent::Harness::Build(std::move(o));
  if (!h) return;
  auto& mgr = (*h)->Subagents();
  // One child first, so lazily built shared state is not counted.
  (void)mgr.Subagent(base::Background(), (*h)->Root(), "warm", "warm up", false);
  provider.ClearRequests();
  const int n = 100;
  malloc_trim(0);
  long before = RssBytes();
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto r = mgr.Subagent(base::Background(), (*h)->Root(), "child " + std::to_string(i),
                          "Summarise part " + std::to_string(i), false);
    if (r) ids.push_back(r->id);
    // The provider keeps every request it got; that is not the child's.
    provider.ClearRequests();
  }
  malloc_trim(0);
  long after = RssBytes();
  size_t text = 0;
  for (const auto& id : ids) {
    for (const auto& m : mgr.Find(id)->History()) text += m.content.size();
  }
  double per_child = double(after - before) / n;
  double text_per_child = double(text) / n;
  std::printf("memory: %d idle finished sub-agents, %.1f KB resident each, history text %.1f KB "
              "each, ratio %.2fx\n",
              n, per_child / 1024, text_per_child / 1024, per_child / text_per_child);
  (*h)->Close();
  std::string rm = "rm -rf " + ws;
  (void)std::system(rm.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  std::vector<double> walls, refs, cpus;
  for (int i = 0; i < runs; ++i) {
    refs.push_back(IdealSchedule());
    FanoutRun f = Fanout();
    walls.push_back(f.wall);
    cpus.push_back(f.cpu / f.wall);
  }
  double w = Median(walls), ref = Median(refs);
  std::printf("fanout: 64 agents x 50 ms, median of %d: workflow %.1f ms, ideal schedule %.1f ms, "
              "ratio %.3fx, CPU %.1f%% of the run\n",
              runs, w * 1000, ref * 1000, w / ref, Median(cpus) * 100);
  Memory();
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
