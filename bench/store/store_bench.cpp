// Session store speed against the shell's own tools on the same file, in
// the same run: saving a session against `cp` of a file of its size, and
// loading the newest session (as `-resume` does) against `cat` of it to
// /dev/null. Rounds are interleaved so drift hits both alike; medians.
// A second table saves sessions of growing length to show the cost per
// megabyte stays flat. Run by hand:
//   build/bin/store_bench [messages, default 5000] [rounds, default 15] [load|decode|encode]
// With "load" it only loads the newest session, rounds times over (for a
// profiler); with "decode" it only decodes the text in memory, with
// "encode" it only writes the text into a buffer kept between rounds.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "base/files.h"
#include "base/json_value.h"
#include "harness/store/session_file.h"
#include "harness/store/store.h"

extern char** environ;

namespace {

using bench::Median;
using bench::ThreadCpuMs;

using Clock = std::chrono::steady_clock;
using qx::llm::Message;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A source-like text of about n bytes: code lines with quotes, tabs,
// backslashes, an occasional Chinese comment and "<", ">" and "&".
std::string CodeText(std::mt19937& rng, size_t n) {
  static const char* kLines[] = {
      "func (s *Store) Save(msgs []Message) (string, error) {",
      "\tif err := os.MkdirAll(dir, 0o755); err != nil {",
      "\t\treturn \"\", fmt.Errorf(\"mkdir %s: %w\", dir, err)",
      "\tfor i := 0; i < len(xs) && xs[i] != '\\\\'; i++ {",
      "// 保存会话文件，失败时返回错误",
      "    assert(a < b && b > c);",
      "  \"name\": \"qx\", \"version\": \"1.2.3\",",
      "$ make test 2>&1 | tail -n 20",
      "PASS: TestSessionRoundTrip (0.01s)",
      "",
  };
  std::string s;
  s.reserve(n + 128);
  while (s.size() < n) {
    s += kLines[rng() % (sizeof kLines / sizeof *kLines)];
    s += '\n';
  }
  return s;
}

std::string Base64ish(std::mt19937& rng, size_t n) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  for (char& c : s) c = kAlpha[rng() % 64];
  return s;
}

// A working session: rounds of a user request, an assistant step with
// reasoning and a tool call, a large tool result, and now and then a
// screenshot; about 4 KB a message on average.
std::vector<Message> MakeSession(int count) {
  std::mt19937 rng(42);
  std::vector<Message> ms;
  Message sys;
  sys.role = "system";
  sys.content = CodeText(rng, 6000);
  ms.push_back(sys);
  while (static_cast<int>(ms.size()) < count + 1) {
    size_t k = ms.size();
    Message m;
    switch (k % 4) {
      case 1:
        m.role = "user";
        m.content = "请修复 session store 的测试 \"TestList\"，并运行 make test";
        if (k % 200 == 1) {
          m.content_parts = {qx::llm::Part::Text("this screenshot"),
                             qx::llm::Part::Image("image/png", Base64ish(rng, 120000))};
        }
        break;
      case 2: {
        m.role = "assistant";
        m.reasoning = CodeText(rng, 700);
        qx::llm::ToolCall c;
        c.id = "call_" + std::to_string(k);
        c.function.name = "bash";
        c.function.arguments = base::JsonWrite(base::Json{{"command", CodeText(rng, 300)}});
        m.tool_calls = {c};
        m.finish_reason = "tool_calls";
        break;
      }
      case 3:
        m.role = "tool";
        m.tool_call_id = "call_" + std::to_string(k - 1);
        m.name = "bash";
        m.content = CodeText(rng, 9500);
        break;
      default:
        m.role = "assistant";
        m.content = CodeText(rng, 1500);
        break;
    }
    ms.push_back(std::move(m));
  }
  return ms;
}

struct Times {
  double wall = 0;  // ms
  double cpu = 0;   // ms, user + system
};

double CpuMs(const struct rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

double ProcessCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A program run to completion; its CPU time from the kernel's accounting.
Times Run(const std::vector<const char*>& argv, const char* out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_path) posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY, 0);
  std::vector<char*> args;
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
    Die("spawn " + std::string(args[0]));
  int st = 0;
  struct rusage ru {};
  ::wait4(pid, &st, 0, &ru);
  Times t{Ms(Clock::now() - t0), CpuMs(ru)};
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die(std::string(args[0]) + " failed");
  return t;
}

// The process's CPU time, all threads.
template <typename F>
Times Time(F&& f) {
  double c0 = ProcessCpuMs();
  auto t0 = Clock::now();
  f();
  return {Ms(Clock::now() - t0), ProcessCpuMs() - c0};
}

struct Series {
  std::vector<double> wall, cpu;
  void Add(Times t) {
    wall.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  Times Median() const { return {::Median(wall), ::Median(cpu)}; }
};

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  char tmpl[] = "/tmp/qx-store-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  const std::string root = tmpl;

  std::vector<Message> session = MakeSession(count);
  qx::store::Store store(root);
  store.SetCacheKey("kiv-0123456789abcdef0123456789abcdef");
  auto first = store.SaveSession(session);
  if (!first) Die(first.error().Message());
  const std::string path = *first;
  const std::string copy = root + "/copy.json";
  const std::string text = *base::ReadFile(path);
  const double mb = static_cast<double>(text.size()) / (1 << 20);
  // A loaded session is the caller's to keep: it is freed outside the timing.
  std::optional<base::Result<qx::store::SessionData>> kept;
  // One operation only, round after round (for a profiler).
  auto only = [&](const char* name, auto&& op) {
    Series times;
    for (int i = 0; i < rounds; i++) {
      kept.reset();
      times.Add(Time(op));
    }
    std::printf("%s, %.1f MB: wall %.2f ms, CPU %.2f ms (medians of %d; least CPU %.2f ms)\n", name,
                mb, times.Median().wall, times.Median().cpu, rounds,
                *std::min_element(times.cpu.begin(), times.cpu.end()));
    std::system(("rm -rf " + root).c_str());
    return 0;
  };
  const std::string mode = argc > 3 ? argv[3] : "";
  std::string buf;
  if (mode == "decode") {
    return only("DecodeSession", [&] {
      kept.emplace(qx::store::DecodeSession(text));
      if (!*kept) Die("decode");
    });
  }
  if (mode == "encode") {
    return only("EncodeSessionInto", [&] {
      if (qx::store::EncodeSessionInto(buf, session, "k") == 0) Die("encode");
    });
  }
  if (mode == "load") {
    return only("LatestSessionFull", [&] {
      kept.emplace(store.LatestSessionFull());
      if (!*kept || (*kept)->messages.size() != static_cast<size_t>(count)) Die("load failed");
    });
  }

  Series save, cp, load, cat, tru, encode, read, decode, tree_save, tree_load;
  for (int i = 0; i < rounds; i++) {
    save.Add(Time([&] {
      if (!store.SaveSession(session)) Die("save failed");
    }));
    cp.Add(Run({"/bin/cp", path.c_str(), copy.c_str()}, nullptr));
    // Loading and cat take turns at going first, so that what the writes
    // before them leave behind (cache contents, writeback) weighs on both.
    auto load_once = [&] {
      kept.reset();
      load.Add(Time([&] {
        kept.emplace(store.LatestSessionFull());
        if (!*kept || (*kept)->messages.size() != static_cast<size_t>(count)) Die("load failed");
      }));
      kept.reset();
    };
    if (i % 2 == 0) load_once();
    cat.Add(Run({"/bin/cat", path.c_str()}, "/dev/null"));
    if (i % 2 == 1) load_once();
    tru.Add(Run({"/bin/true"}, nullptr));
    encode.Add(Time([&] {
      if (qx::store::EncodeSessionInto(buf, session, "k") == 0) Die("encode");
    }));
    read.Add(Time([&] {
      if (!base::ReadFile(path)) Die("read");
    }));
    decode.Add(Time([&] {
      kept.emplace(qx::store::DecodeSession(text));
      if (!*kept) Die("decode");
    }));
    kept.reset();
    if (i < 5) {  // the route through a JSON tree, for comparison
      tree_save.Add(Time([&] {
        std::string t = base::JsonWrite(qx::store::internal::SessionTree(session, "k"), 1);
        if (!base::WriteFileAtomic(root + "/tree.json", t, 0644)) Die("tree write");
      }));
      tree_load.Add(Time([&] {
        auto t = base::ReadFile(path);
        if (!qx::store::internal::DecodeSessionTree(*t)) Die("tree load");
      }));
    }
  }
  Times t = tru.Median(), c = cp.Median(), k = cat.Median();
  std::printf("session: %d messages, %.1f MB; %d rounds, medians; CPU = user + system\n", count, mb,
              rounds);
  std::printf("%-30s %9s %9s %9s %9s\n", "", "wall ms", "ratio", "CPU ms", "ratio");
  auto row = [](const char* name, Times x, const Times* ref) {
    if (ref) {
      std::printf("%-30s %9.2f %9.2f %9.2f %9.2f\n", name, x.wall, x.wall / ref->wall, x.cpu,
                  x.cpu / ref->cpu);
    } else {
      std::printf("%-30s %9.2f %9s %9.2f\n", name, x.wall, "", x.cpu);
    }
  };
  row("/bin/true (process start)", t, nullptr);
  row("cp", c, nullptr);
  row("SaveSession", save.Median(), &c);
  row("  of which encoding", encode.Median(), nullptr);
  row("  via a JSON tree", tree_save.Median(), &c);
  row("cat > /dev/null", k, nullptr);
  row("LatestSessionFull", load.Median(), &k);
  row("  of which reading the file", read.Median(), nullptr);
  row("  of which decoding", decode.Median(), nullptr);
  row("  via a JSON tree", tree_load.Median(), &k);

  // Cost per megabyte as the session grows.
  std::printf("\nsave by length:\n%-10s %8s %9s %9s %9s\n", "messages", "MB", "wall ms", "CPU ms",
              "CPU ms/MB");
  for (int n : {625, 1250, 2500, 5000, 10000}) {
    std::vector<Message> ms = MakeSession(n);
    qx::store::Store st(root + "/len" + std::to_string(n));
    auto p = st.SaveSession(ms);
    if (!p) Die(p.error().Message());
    double size = static_cast<double>(base::ReadFile(*p)->size()) / (1 << 20);
    Series times;
    for (int i = 0; i < rounds; i++) {
      times.Add(Time([&] {
        if (!st.SaveSession(ms)) Die("save failed");
      }));
    }
    Times m = times.Median();
    std::printf("%-10d %8.1f %9.2f %9.2f %9.2f\n", n, size, m.wall, m.cpu, m.cpu / size);
  }
  std::system(("rm -rf " + root).c_str());
  return 0;
}
