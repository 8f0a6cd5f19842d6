// The WeChat daemon's cost per message beyond the agent's turn, against the
// one-shot task on the same scripted reply, and its cost while idle.
//
//   weixin_bench [runs] [bin dir]
//
// Both run the built qx against the same in-process fakes (a scripted
// provider answering "ok" at once, the iLink API and CDN). The one-shot
// side is `qx hello` from start to exit; the daemon side is one message
// from the moment the fake delivers it to the moment the reply is sent,
// less the fixed 2 s batching window. CPU time is the daemon's own (from
// /proc) per message and the one-shot process's (from wait4).
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/strings.h"
#include "bench/bench_util.h"
#include "testing/fakeprovider/fake_provider.h"
#include "testing/fakeweixin/fake_weixin.h"

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// utime + stime of a process, in milliseconds.
double ProcCpuMs(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  auto fields = base::Split(stat->substr(stat->rfind(')') + 2), " ");
  // Fields from the state on: utime and stime are the 14th and 15th of the
  // whole line, 12th and 13th here.
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / sysconf(_SC_CLK_TCK);
}

std::string Status(pid_t pid, const std::string& key) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return "?";
  for (const auto& line : base::Split(*text, "\n"))
    if (line.rfind(key + ":", 0) == 0) return std::string(base::TrimSpace(line.substr(key.size() + 1)));
  return "?";
}

double ChildrenCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  std::string bin = argc > 2 ? argv[2] : "";
  if (bin.empty()) bin = base::Dirname(*base::ExecutablePath());
  const std::string qx = bin + "/qx";

  qx::fake::Provider provider;
  if (!provider.Start()) return 1;
  provider.SetDefault(qx::fake::Reply::Text("ok"));
  qx::fake::FakeWeixin wx;
  if (!wx.Start()) return 1;
  wx.AddToken("tok");
  // A real long-poll is held about 35 s when nothing comes.
  wx.SetHold(std::chrono::seconds(35));

  char tmpl[] = "/tmp/weixin-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string home = dir + "/home", ws = dir + "/ws";
  (void)base::MkdirAll(home, 0755);
  (void)base::MkdirAll(ws, 0755);
  (void)base::WriteFileAtomic(home + "/settings.json", R"({"plugins":[],"providers":{}})", 0600);
  Json state = {{"bot_token", "tok"},        {"baseurl", wx.Base()}, {"ilink_bot_id", "bot"},
                {"ilink_user_id", "owner"}, {"get_updates_buf", ""}};
  (void)base::WriteFileAtomic(home + "/weixin_state.json", state.dump(2), 0600);
  for (auto [k, v] : std::vector<std::pair<const char*, std::string>>{
           {"KIV_HOME", home}, {"HOME", home}, {"OPENAI_BASE_URL", provider.BaseURL()},
           {"OPENAI_API_KEY", "sk-bench"}, {"KIV_MODEL", "fake-model"},
           {"QX_TEST_WEIXIN_BASE", wx.Base()}, {"QX_TEST_WEIXIN_CDN", wx.Base()}})
    setenv(k, v.c_str(), 1);

  // One-shot reference.
  std::vector<double> one_wall, one_cpu;
  for (int i = 0; i < runs + 3; ++i) {
    base::Command c{.program = qx, .args = {"hello"}, .dir = ws};
    double cpu0 = ChildrenCpuMs();
    auto t0 = Clock::now();
    auto p = base::Process::Start(c);
    if (!p || !p->Wait(nullptr)) return 1;
    double wall = Ms(Clock::now() - t0);
    if (i < 3) continue;  // warm-up
    one_wall.push_back(wall);
    one_cpu.push_back(ChildrenCpuMs() - cpu0);
  }

  // The daemon.
  base::Command d{.program = qx,
                  .args = {"connect", "weixin", "--daemon", "-workspace", ws},
                  .dir = ws};
  d.std_out = base::Stdio::File(dir + "/daemon.log");
  d.std_err = base::Stdio::SameAsStdout();
  auto daemon = base::Process::Start(d);
  if (!daemon) return 1;
  const pid_t pid = daemon->Pid();
  for (int i = 0; i < 2400 && wx.RequestsTo("notifystart").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::vector<double> d_wall;
  size_t sent = 0;
  double cpu_total = 0;
  for (int i = 0; i < runs + 2; ++i) {
    Json msg = {{"message_type", 1},
                {"from_user_id", "owner"},
                {"context_token", "t" + std::to_string(i)},
                {"item_list", Json::array({Json{{"type", 1}, {"text_item", {{"text", "hello"}}}}})}};
    double cpu0 = ProcCpuMs(pid);
    auto t0 = Clock::now();
    wx.PushMessage(msg);
    if (wx.WaitSent(sent + 1, std::chrono::seconds(60)).size() != sent + 1) {
      std::fprintf(stderr, "no reply to message %d\n", i);
      return 1;
    }
    ++sent;
    double wall = Ms(Clock::now() - t0) - 2000.0;
    // The reply is sent before the turn's last log lines; let them finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (i < 2) continue;
    d_wall.push_back(wall);
    cpu_total += ProcCpuMs(pid) - cpu0;
  }

  // Idle: nothing arrives for 10 s.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle0 = ProcCpuMs(pid);
  size_t polls0 = wx.RequestsTo("getupdates").size();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  double idle_cpu = ProcCpuMs(pid) - idle0;
  size_t polls = wx.RequestsTo("getupdates").size() - polls0;
  std::string rss = Status(pid, "VmRSS"), hwm = Status(pid, "VmHWM");
  (void)daemon->Signal(SIGTERM);
  (void)daemon->Wait(nullptr);

  double ow = bench::Median(one_wall), oc = bench::Median(one_cpu), dw = bench::Median(d_wall);
  double dc = cpu_total / runs;
  std::printf("runs                   %d\n", runs);
  std::printf("one-shot qx hello      wall median %.2f ms, CPU median %.2f ms\n", ow, oc);
  std::printf("daemon, one message    wall median %.2f ms beyond the 2 s window, CPU %.2f ms per message\n", dw, dc);
  std::printf("ratio (wall)           %.2fx (target <= 1.5x)\n", dw / ow);
  std::printf("ratio (CPU)            %.2fx\n", dc / oc);
  std::printf("idle 10 s              CPU %.1f ms, %zu long-polls begun, VmRSS %s, VmHWM %s\n",
              idle_cpu, polls, rss.c_str(), hwm.c_str());
  auto load = base::ReadFile("/proc/loadavg");
  std::printf("load                   %s", load ? load->c_str() : "?\n");
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
