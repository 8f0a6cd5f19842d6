// The memory tool's list and find over a full project store (close to the
// 4096-byte cap) against reading the same file with cat, in one run.
// Each figure is the median wall time of one call; cat is a whole process
// (spawn, read, exit), which is what the model would otherwise pay to look
// at the file.
//
//   memory_bench [RUNS]     (default 2000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "bench/bench_util.h"
#include "harness/tools/memory.h"

extern char** environ;

namespace {

double WallMs(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double Cat(const std::string& path) {
  auto t0 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"cat", path.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/cat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("spawn cat");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return WallMs(t0);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/qx-memory-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto deps = qx::tools::MemoryDepsFor(dir + "/ws", dir + "/home");

  // Add entries until the store is full.
  int n = 0;
  for (;; ++n) {
    std::string args = fmt::format(
        R"({{"action":"add","key":"topic-{}","content":"decision {}: keep <builds> & tests fast"}})",
        n, n);
    if (!qx::tools::MemoryTool(deps, base::Background(), args)) break;
  }
  auto size = base::ReadFile(deps.project_path).value_or("").size();

  std::vector<double> list, find, cat;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = qx::tools::MemoryTool(deps, base::Background(), R"({"action":"list"})");
    list.push_back(WallMs(t0));
    t0 = std::chrono::steady_clock::now();
    auto b = qx::tools::MemoryTool(deps, base::Background(), R"({"action":"find","key":"FAST"})");
    find.push_back(WallMs(t0));
    if (!a || !b) return 1;
    if (i % 10 == 0) cat.push_back(Cat(deps.project_path));
  }
  double c = bench::Median(cat);
  std::printf("store: %d entries, %zu bytes\n", n, size);
  std::printf("list  %.4f ms  (%.3fx cat)\n", bench::Median(list), bench::Median(list) / c);
  std::printf("find  %.4f ms  (%.3fx cat)\n", bench::Median(find), bench::Median(find) / c);
  std::printf("cat   %.4f ms\n", c);
  std::string rm = "rm -rf " + dir;
  return std::system(rm.c_str());
}
