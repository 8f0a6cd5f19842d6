/*
 * Turns the connect and disconnect command lines into actions on a background bot process.
 * RunConnectCmd plays two roles: with --daemon it runs the bot in the current process; without it,
 * it settles the login, starts the same executable again with --daemon and records the child's
 * pid. RunDisconnectCmd finds that child again through the recorded pid and signals it. The login
 * has to be settled before the launch, because the child has no terminal to ask on.
 */
#include "harness/main/weixin_cmd.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/strings.h"
#include "harness/main/cli.h"
#include "harness/term/text.h"
#include "harness/weixin/client.h"
#include "harness/weixin/control.h"
#include "harness/weixin/daemon.h"
#include "harness/weixin/login.h"
#include "harness/weixin/state.h"

namespace qx::cli {
namespace {

// `words` collects whatever is not a known option, unknown options included, so "--foo weixin"
// puts "--foo" in words[0] and ends in the usage text.
struct ConnectArgs {
  std::string prompt;
  std::string workspace;
  bool daemon = false;
  bool fresh = false;
  std::vector<std::string> words;
};

// Options may stand before or after "weixin", with one or two dashes, and
// "-name value" or "-name=value". Returns the exit status on a usage error.
std::optional<int> ParseConnect(const std::vector<std::string>& args, ConnectArgs& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as a word; the size test also keeps the a[1] read below in range.
    if (a.size() < 2 || a[0] != '-') {
      out.words.push_back(a);
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first '=' so that a value may hold more of them: "--prompt=a=b" gives "prompt"
    // and "a=b". "-prompt=" gives an empty value and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "daemon" || name == "fresh") {
      (name == "daemon" ? out.daemon : out.fresh) = true;
      continue;
    }
    if (name == "prompt" || name == "workspace") {
      if (!value) {
        if (i + 1 >= args.size()) {
          std::fprintf(stderr, "%s 需要一个值\n", a.c_str());
          return 2;
        }
        // The next argument is taken whatever it looks like, a leading dash included; ++i keeps
        // the loop from reading it again.
        value = args[++i];
      }
      (name == "prompt" ? out.prompt : out.workspace) = *value;
      continue;
    }
    out.words.push_back(a);
  }
  return std::nullopt;
}

// Test builds may point the bot at local fakes of the iLink API and CDN.
void TestEndpoints(weixin::DaemonOptions& o) {
#ifdef QX_TEST_HOOKS
  if (const char* v = std::getenv("QX_TEST_WEIXIN_BASE"); v && *v) o.api_base = v;
  if (const char* v = std::getenv("QX_TEST_WEIXIN_CDN"); v && *v) o.cdn_base = v;
#else
  (void)o;
#endif
}

// Resolves the address through the same TestEndpoints as RunDaemon, so login and bot talk to the
// same server in test builds.
std::string ApiBase() {
  weixin::DaemonOptions o;
  TestEndpoints(o);
  return o.api_base.empty() ? weixin::kDefaultBaseURL : o.api_base;
}

// "n" or "new" starts a new bot; anything else, and no terminal, reuses.
bool AskReuse() {
  // Both ends must be a terminal: the question has to be seen and the answer typed.
  if (!term::IsTTY(STDIN_FILENO) || !term::IsTTY(STDOUT_FILENO)) return true;
  std::printf("检测到之前的微信 ClawBot 登录态(守护进程可能意外退出了)。\n");
  std::printf("回车继续使用之前的 ClawBot,输入 n 新建一个: ");
  // The prompt ends without a newline, so line buffering alone would not show it.
  std::fflush(stdout);
  char buf[256];
  if (!std::fgets(buf, sizeof buf, stdin)) return true;
  std::string answer = base::ToLowerAscii(base::TrimSpace(buf));
  return !(answer == "n" || answer == "new");
}

int RunDaemon(const base::ContextPtr& ctx, const ConnectArgs& a) {
  weixin::DaemonOptions o;
  o.prompt = a.prompt;
  o.workspace = a.workspace;
  TestEndpoints(o);
  if (auto st = weixin::Run(ctx, std::move(o)); !st) Fatal(st.error());
  std::printf("已断开微信 ClawBot 连接\n");
  return 0;
}

}  // namespace

int RunConnectCmd(const std::vector<std::string>& args) {
  ConnectArgs a;
  if (auto code = ParseConnect(args, a)) return *code;
  if (a.words.empty() || a.words[0] != "weixin") {
    std::fprintf(stderr, "用法: qx connect weixin [-prompt 提示词] [-workspace 目录]\n");
    return 2;
  }
  // SIGTERM is what RunDisconnectCmd sends first; this context is the one handed to weixin::Run
  // and to the login.
  auto notified = base::NotifyContext(base::Background(), {SIGINT, SIGTERM});
  if (!notified) Fatal(notified.error());
  auto [ctx, release] = std::move(*notified);
  // This branch must stay ahead of the pid check: the parent records the child's pid, so a daemon
  // that checked could find itself and quit.
  if (a.daemon) {
    int code = RunDaemon(ctx, a);
    release();
    return code;
  }

  // A pid file can outlive its process and the number can be reused, hence the second test.
  if (auto pid = weixin::ReadPid(); pid && weixin::IsDaemonProcess(*pid)) {
    std::printf("微信 agent 已在运行(pid %d),如需重启请先 qx disconnect weixin\n", *pid);
    return 0;
  }
  weixin::State state = weixin::LoadState();
  bool fresh = a.fresh;
  if (!state.bot_token.empty() && !fresh) fresh = !AskReuse();
  // The stored state is emptied before the new login starts, so an aborted login does not bring
  // the old token back on the next run.
  if (fresh) {
    if (auto st = weixin::SaveState({}); !st)
      Fatal(base::WrapWithText(st.error(), "清空登录态: " + st.error().Message()));
  }
  // `state` still holds the token loaded earlier, so `fresh` has to be tested as well.
  if (state.bot_token.empty() || fresh) {
    weixin::Client client(ApiBase());
    if (auto st = weixin::LoginInteractive(ctx, client, STDIN_FILENO, weixin::StdoutPrint()); !st)
      Fatal(st.error());
  }

  auto exe = base::ExecutablePath();
  if (!exe) Fatal(base::WrapWithText(exe.error(), "定位可执行文件: " + exe.error().Message()));
  auto log = weixin::OpenLog();
  if (!log) Fatal(base::WrapWithText(log.error(), "打开日志文件: " + log.error().Message()));
  base::Command cmd;
  cmd.program = base::AbsPath(*exe);
  // A --fresh request is not passed on, since the state was already reset above.
  cmd.args = {"connect", "weixin", "--daemon"};
  if (!a.prompt.empty()) cmd.args.insert(cmd.args.end(), {"-prompt", a.prompt});
  if (!a.workspace.empty()) cmd.args.insert(cmd.args.end(), {"-workspace", a.workspace});
  cmd.std_in = base::Stdio::Null();
  cmd.std_out = base::Stdio::Fd(*log);
  cmd.std_err = base::Stdio::SameAsStdout();
  // The parent's copy of the log descriptor is closed before the result is checked, which covers
  // both outcomes.
  auto pid = base::StartDetached(std::move(cmd));
  ::close(*log);
  if (!pid) Fatal(base::WrapWithText(pid.error(), "启动守护进程: " + pid.error().Message()));
  if (auto st = weixin::WritePid(*pid); !st)
    Fatal(base::WrapWithText(st.error(), "写 pid 文件: " + st.error().Message()));
  std::printf("🚀 微信 agent 守护进程已启动(pid %d)\n", *pid);
  if (fresh) std::printf("   模式: 新建 ClawBot(旧登录态已丢弃)\n");
  std::printf("   日志: %s(扫码链接/运行过程见此)\n", weixin::LogPath().c_str());
  std::printf("   停止: qx disconnect weixin\n");
  release();
  return 0;
}

int RunDisconnectCmd(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "weixin") {
    std::fprintf(stderr, "用法: qx disconnect weixin\n");
    return 2;
  }
  auto pid = weixin::ReadPid();
  // Having nothing to stop counts as success; only the usage error returns nonzero.
  if (!pid || !weixin::ProcessAlive(*pid)) {
    std::printf("微信 agent 未在运行\n");
    return 0;
  }
  // A pid the kernel gave to another process since is not ours to signal.
  if (!weixin::IsDaemonProcess(*pid)) {
    weixin::RemovePid();
    std::printf("微信 agent 未在运行\n");
    return 0;
  }
  if (::kill(*pid, SIGTERM) != 0) {
    std::printf("找不到进程 %d,清理 pid 文件\n", *pid);
    weixin::RemovePid();
    return 0;
  }
  // 100 rounds of 100 ms give the daemon about 10 seconds to shut down by itself.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!weixin::ProcessAlive(*pid)) {
      std::printf("🛑 微信 agent(pid %d)已停止\n", *pid);
      weixin::RemovePid();
      return 0;
    }
  }
  (void)::kill(*pid, SIGKILL);
  // SIGKILL cannot be caught or ignored, so no second wait follows.
  std::printf("已强制停止微信 agent(pid %d)\n", *pid);
  weixin::RemovePid();
  return 0;
}

}  // namespace qx::cli
