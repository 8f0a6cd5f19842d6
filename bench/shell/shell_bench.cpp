// The bash tool against spawning bash directly. Run by hand:
//
//   build/bin/shell_bench overhead [N]   (default 400)
//     `true` through the bash tool, sandboxed under write-workspace (the
//     harness home bound read-only in a private mount namespace, and in the
//     check mode that compares the guarded files after the command) and with
//     the policy off, against fork + exec of `bash -c true` + wait, N times
//     each, interleaved so drift hits all alike. Medians.
//
//   build/bin/shell_bench big [SIZE]     (default 2G, as head -c takes it)
//     `yes | head -c SIZE` through the sandboxed tool: wall time, the peak
//     RSS of this process, and checks of the inline tail and of the saved
//     file (its size and every byte); then the same pipeline redirected to a
//     file by bash directly, for reference.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json_value.h"
#include "harness/sandbox/home_guard.h"
#include "harness/sandbox/sandbox.h"
#include "harness/tools/artifacts.h"
#include "harness/tools/fspolicy.h"
#include "harness/tools/shell.h"

namespace {

using bench::Median;
using bench::ThreadCpuMs;

using Clock = std::chrono::steady_clock;
using namespace qx::tools;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "shell_bench: %s\n", what.c_str());
  std::exit(1);
}

// fork + exec of bash -c <command> in `dir` + wait.
double Direct(const char* dir, const char* command) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir) != 0) ::_exit(125);
    ::execlp("bash", "bash", "-c", command, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die("bash -c failed");
  return Ms(Clock::now() - t0);
}

double Tool(BashTool& tool, const std::string& args, std::string* text = nullptr) {
  auto t0 = Clock::now();
  auto r = tool.Call(base::Background(), args);
  double ms = Ms(Clock::now() - t0);
  if (!r) Die("tool: " + r.error().Message());
  if (text) *text = std::move(r->text);
  return ms;
}

std::unique_ptr<BashTool> MakeTool(
    const std::string& ws, bool sandboxed, std::shared_ptr<Artifacts> artifacts,
    qx::sandbox::HomeMode home_mode = qx::sandbox::HomeMode::kNamespace) {
  BashDeps deps;
  deps.workspace = ws;
  // A harness home with both guarded files, as a user has it.
  deps.home = ws + "/kiv-home";
  (void)base::MkdirAll(deps.home, 0755);
  (void)base::WriteFileAtomic(deps.home + "/settings.json", "{\"policy\": \"write-workspace\"}\n",
                              0600);
  (void)base::WriteFileAtomic(deps.home + "/grants.json", "{}\n", 0644);
  deps.home_mode = home_mode;
  deps.fs = NewFsPolicy(ws, sandboxed, false, nullptr, ws + "/grants.json");
  deps.jobs = std::make_shared<JobManager>();
  deps.artifacts = std::move(artifacts);
  return std::make_unique<BashTool>(std::move(deps));
}

// CPU time of this process and of its reaped children, in ms: under load
// from other work it moves far less than wall time.
double CpuMs() {
  double ms = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage ru;
    ::getrusage(who, &ru);
    for (const timeval& tv : {ru.ru_utime, ru.ru_stime}) ms += tv.tv_sec * 1e3 + tv.tv_usec / 1e3;
  }
  return ms;
}

double LoadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

int Overhead(int n, const std::string& ws) {
  auto artifacts = Artifacts::NewIn(ws);
  if (!artifacts) Die(artifacts.error().Message());
  const bool have_ns = qx::sandbox::DetectHomeMode() == qx::sandbox::HomeMode::kNamespace;
  auto sandboxed = MakeTool(ws, true, *artifacts, qx::sandbox::HomeMode::kNamespace);
  auto checked = MakeTool(ws, true, *artifacts, qx::sandbox::HomeMode::kCheck);
  auto plain = MakeTool(ws, false, *artifacts);
  const std::string args = R"({"command":"true"})";
  std::string text;
  for (BashTool* t : {sandboxed.get(), checked.get()}) {
    if (!have_ns && t == sandboxed.get()) continue;
    Tool(*t, args, &text);
    if (text != "(no output) [exit code: 0]") Die("unexpected result: " + text);
  }

  std::vector<double> direct, tool_sb, tool_check, tool_plain;
  std::vector<double> cpu_direct, cpu_sb, cpu_check, cpu_plain;
  // Runs `f`, noting its CPU time in `cpu`.
  auto timed = [](std::vector<double>& cpu, auto f) {
    double c0 = CpuMs();
    double ms = f();
    cpu.push_back(CpuMs() - c0);
    return ms;
  };
  for (int i = 0; i < 20; ++i) {  // warm-up
    Direct(ws.c_str(), "true");
    if (have_ns) Tool(*sandboxed, args);
    Tool(*checked, args);
    Tool(*plain, args);
  }
  const double load0 = LoadAverage();
  for (int i = 0; i < n; ++i) {
    direct.push_back(timed(cpu_direct, [&] { return Direct(ws.c_str(), "true"); }));
    if (have_ns) tool_sb.push_back(timed(cpu_sb, [&] { return Tool(*sandboxed, args); }));
    tool_check.push_back(timed(cpu_check, [&] { return Tool(*checked, args); }));
    tool_plain.push_back(timed(cpu_plain, [&] { return Tool(*plain, args); }));
  }
  const double base = Median(direct);
  std::printf("landlock ABI %d, %d runs each, medians, load average %.2f -> %.2f\n",
              qx::sandbox::Abi(), n, load0, LoadAverage());
  std::printf("bash -c true, fork+exec+wait     %.3f ms\n", base);
  if (have_ns) {
    std::printf("bash tool, write-workspace, ns   %.3f ms (%+.3f ms, %.2fx; target +0.5 ms)\n",
                Median(tool_sb), Median(tool_sb) - base, Median(tool_sb) / base);
  } else {
    std::printf("bash tool, write-workspace, ns   (no private mount namespace here)\n");
  }
  std::printf("bash tool, write-workspace, check %.3f ms (%+.3f ms, %.2fx; target +0.5 ms)\n",
              Median(tool_check), Median(tool_check) - base, Median(tool_check) / base);
  std::printf("bash tool, policy off            %.3f ms (%+.3f ms, %.2fx)\n", Median(tool_plain),
              Median(tool_plain) - base, Median(tool_plain) / base);
  // CPU time (of this process and the command) has 1 ms ticks on some
  // kernels: the mean over all runs, not the median.
  auto mean = [](const std::vector<double>& v) {
    double t = 0;
    for (double x : v) t += x;
    return v.empty() ? 0.0 : t / static_cast<double>(v.size());
  };
  const double cbase = mean(cpu_direct);
  std::printf("CPU time, means: bash -c true %.3f ms", cbase);
  if (have_ns) std::printf(", ns %+.3f ms", mean(cpu_sb) - cbase);
  std::printf(", check %+.3f ms, policy off %+.3f ms\n", mean(cpu_check) - cbase,
              mean(cpu_plain) - cbase);
  return 0;
}

long PeakRssKb() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int Big(const std::string& size_arg, const std::string& ws) {
  auto artifacts = Artifacts::NewIn(ws);
  if (!artifacts) Die(artifacts.error().Message());
  auto tool = MakeTool(ws, true, *artifacts);
  const std::string command = "yes | head -c " + size_arg;
  const long rss0 = PeakRssKb();
  const double load0 = LoadAverage();
  std::string text;
  double ms = Tool(*tool, base::JsonWrite(base::Json{{"command", command}}), &text);
  const long rss1 = PeakRssKb();

  // The result: the saved line, the cut line, 32768 times "y\n", the status.
  const std::string path = (*artifacts)->Dir() + "/bash-1.txt";
  std::string tail;
  for (size_t i = 0; i < kOutputTail / 2; i++) tail += "y\n";
  const std::string want = "full output saved to " + path + "\n\xE2\x80\xA6(truncated to tail)\n" +
                           tail + "\n[exit code: 0]";
  const bool text_ok = text == want;

  // The file: every byte.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) Die("no saved file " + path);
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  bool bytes_ok = true;
  for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) {
    for (size_t i = 0; i < n && bytes_ok; i++) {
      bytes_ok = buf[i] == ((total + i) % 2 ? '\n' : 'y');
    }
    total += n;
  }
  std::fclose(f);
  (*artifacts)->Close();

  const std::string ref_file = ws + "/ref.txt";
  const std::string ref_cmd = command + " > " + ref_file;
  double ref_ms = Direct(ws.c_str(), ref_cmd.c_str());
  struct stat rst;
  ::stat(ref_file.c_str(), &rst);
  ::unlink(ref_file.c_str());

  std::printf("%s: %.1f MB, load average %.2f -> %.2f\n", command.c_str(),
              static_cast<double>(total) / (1 << 20), load0, LoadAverage());
  std::printf("bash tool (write-workspace)      %.0f ms\n", ms);
  std::printf("bash -c '... > file'             %.0f ms (tool %.2fx)\n", ref_ms, ms / ref_ms);
  std::printf("peak RSS                         %.1f MB before, %.1f MB after (target < 64 MB)\n",
              rss0 / 1024.0, rss1 / 1024.0);
  std::printf("inline tail and form             %s\n", text_ok ? "ok" : "WRONG");
  std::printf("saved file                       %s (%llu bytes, reference %lld)\n",
              bytes_ok && total == static_cast<uint64_t>(rst.st_size) ? "ok" : "WRONG",
              static_cast<unsigned long long>(total), static_cast<long long>(rst.st_size));
  return text_ok && bytes_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "overhead";
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-shell-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  int rc;
  if (mode == "overhead") {
    rc = Overhead(argc > 2 ? std::atoi(argv[2]) : 400, tmpl);
  } else if (mode == "big") {
    rc = Big(argc > 2 ? argv[2] : "2G", tmpl);
  } else {
    std::fprintf(stderr, "usage: shell_bench overhead [N] | big [SIZE]\n");
    rc = 2;
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
