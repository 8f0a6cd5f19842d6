// What the shell sandbox adds to a command: spawns `bash -c true` plainly and
// with a prepared Landlock ruleset applied in the child, interleaved so drift
// hits every mode alike, and times Prepare itself. Run by hand:
//   build/bin/sandbox_bench [spawns per mode, default 500]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "harness/sandbox/sandbox.h"

namespace {

using bench::Median;
using bench::ThreadCpuMs;

using Clock = std::chrono::steady_clock;
namespace sb = qx::sandbox;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One fork + exec of bash -c true + wait; the ruleset (if any) applied in
// the child first, or prepared anew in the parent when `profile` is given.
double Spawn(const sb::Prepared* prepared, const sb::Profile* profile, const char* dir) {
  auto t0 = Clock::now();
  std::shared_ptr<const sb::Prepared> fresh;
  if (profile != nullptr) {
    auto r = sb::Prepare(*profile);
    if (!r) {
      std::fprintf(stderr, "prepare: %s\n", r.error().what());
      std::exit(1);
    }
    fresh = *r;
    prepared = fresh.get();
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir) != 0) ::_exit(125);
    if (prepared != nullptr) sb::ApplyInChild(*prepared);
    ::execl("/bin/bash", "bash", "-c", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "bash -c true failed (status %d)\n", st);
    std::exit(1);
  }
  return Ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 500;
  if (sb::Abi() == 0) {
    std::printf("the kernel has no Landlock; nothing to measure\n");
    return 0;
  }
  char tmpl[] = "/tmp/qx-sandbox-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string ws = tmpl;
  const sb::Profile write_only{{ws}, true, false};
  const sb::Profile write_read{{ws}, true, true};

  std::vector<double> prep_w, prep_wr;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    auto a = sb::Prepare(write_only);
    auto t1 = Clock::now();
    auto b = sb::Prepare(write_read);
    auto t2 = Clock::now();
    if (!a || !b) return 1;
    prep_w.push_back(Ms(t1 - t0));
    prep_wr.push_back(Ms(t2 - t1));
  }
  auto pw = sb::Prepare(write_only);
  auto pwr = sb::Prepare(write_read);
  if (!pw || !pwr) return 1;

  std::vector<double> plain, sw, swr, sfresh;
  for (int i = 0; i < 20; ++i) Spawn(nullptr, nullptr, ws.c_str());  // warm-up
  for (int i = 0; i < n; ++i) {
    plain.push_back(Spawn(nullptr, nullptr, ws.c_str()));
    sw.push_back(Spawn(pw->get(), nullptr, ws.c_str()));
    swr.push_back(Spawn(pwr->get(), nullptr, ws.c_str()));
    sfresh.push_back(Spawn(nullptr, &write_read, ws.c_str()));
  }
  std::filesystem::remove_all(ws);

  double base = Median(plain);
  std::printf("landlock ABI %d, %d spawns per mode, medians\n", sb::Abi(), n);
  std::printf("Prepare, write limit             %.3f ms (%zu rules)\n", Median(prep_w),
              (*pw)->rules().size());
  std::printf("Prepare, write+read limit        %.3f ms (%zu rules)\n", Median(prep_wr),
              (*pwr)->rules().size());
  std::printf("bash -c true, plain              %.3f ms\n", base);
  std::printf("bash -c true, write limit        %.3f ms (%+.3f ms)\n", Median(sw),
              Median(sw) - base);
  std::printf("bash -c true, write+read limit   %.3f ms (%+.3f ms)\n", Median(swr),
              Median(swr) - base);
  std::printf("bash -c true, prepared each time %.3f ms (%+.3f ms; target < 2 ms)\n",
              Median(sfresh), Median(sfresh) - base);
  return 0;
}
