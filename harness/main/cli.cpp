/*
 * Turns the command line into one action and its exit status. Main picks the action from the first
 * argument: a known command gets the arguments after it, another word makes the whole line a task,
 * and no argument or an unknown option leads to the flags mode. Commands with flags go through
 * ParseFlags, which decides whether to stop with a status or carry on. Fatal is the other way out:
 * it ends the process directly and does not return to its caller.
 */
#include "harness/main/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/main/config_cmds.h"
#include "harness/main/plugins_cmd.h"
#include "harness/main/run_modes.h"
#include "harness/main/update_cmd.h"
#include "harness/main/weixin_cmd.h"
#include "harness/server/server.h"
#include "harness/term/text.h"

namespace qx::cli {
namespace {

using Args = std::vector<std::string>;

// A capability whose part of the program is not in this build yet fails
// clearly instead of pretending to work.
[[noreturn]] void NotAvailable(const std::string& what) {
  Fatal(what + "尚不可用：此版本还未包含该功能");
}

void PrintVersion() {
  std::printf("kiv-harness %s\n", config::Version());
  std::printf("配置文件: %s\n", config::Path().c_str());
  auto r = config::Load();
  // A configuration that cannot be loaded shortens the output to the version and path. The command
  // still succeeds, as Main returns 0 after it.
  if (!r) return;
  std::printf("默认模型: %s/%s\n", r->provider_name.c_str(), r->model.c_str());
  std::printf("接口地址: %s\n", r->base_url.c_str());
}

// Both ends have to be terminals, so piping the output or redirecting the input is enough to make
// a run non-interactive.
bool Interactive() { return term::IsTTY(STDIN_FILENO) && term::IsTTY(STDOUT_FILENO); }

int RunFlagsMode(const Args& args) {
  base::FlagSet fs("qx");
  bool* resume = fs.Bool("resume", false, "恢复上一次会话的上下文");
  bool* plan = fs.Bool("plan", false, "以计划模式启动（exit_plan_mode 呈交计划）");
  // The flag values are read through pointers into storage that parsing fills, so they must not be
  // used before this line.
  if (auto status = ParseFlags(fs, args)) return *status;
  // Only the full-screen chat receives the plan flag; the plain mode takes resume alone.
  if (Interactive()) return RunChat(*resume, *plan);
  return RunPlain(*resume);
}

int RunServerCmd(const Args& args) {
  base::FlagSet fs("server");
  std::string* addr = fs.String("addr", "127.0.0.1:7400", "监听地址(默认仅环回)");
  std::string* data = fs.String("data", "", "数据目录(默认 ~/.kiv/server)");
  std::string* token = fs.String("token", "", "Bearer 令牌(默认读/生成 <data>/token)");
  if (auto status = ParseFlags(fs, args)) return *status;
  // The server takes no positional arguments, so "qx server extra" ends here with the usage line
  // and status 2.
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "用法: qx server [-addr 127.0.0.1:7400] [-data 目录] [-token 令牌]\n");
    return 2;
  }
  // The default depends on config::Home(), so it is filled in after parsing. An explicitly empty
  // -data gets it too.
  if (data->empty()) *data = base::JoinPath(config::Home(), "server");
  return server::RunCommand(*addr, *data, *token);
}

}  // namespace

void Fatal(const base::Error& err) { Fatal(err.Message()); }

void Fatal(const std::string& message) {
  // Buffered output is pushed out first, so that it comes before the error when both streams go to
  // the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "错误: %s\n", message.c_str());
  std::exit(1);
}

// Listed flags and the remaining arguments each keep their own order. A flag that is not listed
// counts as positional: with "version" listed, -y x --version 3 becomes --version 3 -y x.
std::vector<std::string> ReorderFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& value_flags) {
  Args flags, positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    bool matched = false;
    for (const auto& name : value_flags) {
      for (const char* prefix : {"-", "--"}) {
        std::string full = prefix + name;
        // A match needs the whole flag, either alone or followed by "=", so "-versionx" is not
        // taken for "-version".
        if (a == full) {
          flags.push_back(a);
          // The next argument is taken as the value whatever it looks like, and advancing i keeps
          // it from being handled a second time. A flag in last place is moved alone.
          if (i + 1 < args.size()) flags.push_back(args[++i]);
          matched = true;
        } else if (a.rfind(full + "=", 0) == 0) {
          flags.push_back(a);
          matched = true;
        }
        if (matched) break;
      }
      if (matched) break;
    }
    if (!matched) positional.push_back(a);
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

// The optional keeps "stop with status 0" apart from "go on". Callers test whether a value is
// present, so the 0 returned after -h still ends the command.
std::optional<int> ParseFlags(base::FlagSet& fs, const std::vector<std::string>& args) {
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::kHelp:
      return 0;
    case base::FlagSet::Outcome::kError:
      return 2;
    case base::FlagSet::Outcome::kOk:
      break;
  }
  return std::nullopt;
}

std::string HelpText() {
  struct Row {
    const char* usage;
    const char* desc;
  };
  static const Row rows[] = {
      {"qx", "全屏交互（默认模式）"},
      {"qx -resume", "恢复上一次会话"},
      {"qx -plan", "以计划模式启动"},
      {"qx <任务描述>", "单任务模式：直接流式输出结果后退出"},
      {"qx !<命令>", "直接执行 shell 命令（不经模型）"},
      {"qx model", "模型配置页（多提供商管理）"},
      {"qx model set <p/m>", "设置默认模型（provider/model）"},
      {"qx model list", "逐行列出已配置 提供商/模型（* 为默认）"},
      {"qx config", "配置摘要"},
      {"qx config prompt [set|reset]", "自定义系统提示词"},
      {"qx config steps [n|reset]", "工具循环轮次上限"},
      {"qx config policy [write-workspace|read-workspace|off]", "统一规则串（默认 off）"},
      {"qx connect weixin", "连接微信 ClawBot(后台守护进程,消息由本地 agent 回答)"},
      {"qx disconnect weixin", "断开并停止微信 ClawBot 守护进程"},
      {"qx server", "启动 Responses API 接入服务(ORS 兼容,默认 127.0.0.1:7400)"},
      {"qx plugins", "列出 MCP 插件（本地 stdio / 远程 HTTP）与工具清单"},
      {"qx plugins download", "从官方下载服务器安装插件到 ~/.kiv/plugins/"},
      {"qx update", "检查并更新自身到下载服务器最新版(-y 跳过确认)"},
      {"qx version", "版本号与当前生效配置"},
  };
  size_t col = 0;
  // Width is counted in terminal cells, not bytes, because the Chinese usages take three bytes but
  // two cells per character. The longest usage is 53 cells, so with the gap the column is 55.
  for (const auto& r : rows) col = std::max(col, static_cast<size_t>(term::StringWidth(r.usage)));
  col += 2;  // gap before the descriptions
  const std::string indent = "  ";
  std::string out = "kiv-harness " + std::string(config::Version()) +
                    " - 零依赖终端 agent harness（qx）\n\n用法:\n";
  for (const auto& r : rows) {
    out += indent + r.usage;
    // Since col is at least two more than the widest usage, the subtraction cannot wrap around.
    // "qx version" takes 10 cells and gets 45 spaces.
    out.append(col - static_cast<size_t>(term::StringWidth(r.usage)), ' ');
    out += r.desc;
    out += '\n';
    // The extra line is tied to its row by the usage text, so rewording that row means changing
    // this string as well. Its padding puts it under the descriptions.
    if (std::string(r.usage) == "qx plugins download") {
      out +=
          indent + std::string(col, ' ') + "(可选名称过滤; -version 指定版本,缺省配套当前主程序)\n";
    }
  }
  out +=
      "\n全屏快捷键: ↑/↓ 浏览输入历史 · PgUp/PgDn 翻页 · Ctrl+O 展开/折叠思考与工具块 · F2 "
      "计划模式\n"
      "  Tab 补全/切换模式 · Shift+Tab 切换鼠标 · Ctrl+C 中断（空闲时连按两次退出）· Ctrl+D 退出\n"
      "  /model 切换模型 · /resume 恢复会话 · /plan 计划模式 · /goal 会话目标 · !cmd 直接执行命令\n"
      "  点击块展开/折叠 · 拖动选择复制\n"
      "\n配置: ~/.kiv/settings.json（KIV_HOME 可重定位）；环境变量\n"
      "OPENAI_BASE_URL / OPENAI_API_KEY / KIV_MODEL 临时覆盖。\n";
  return out;
}

int Main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (args.empty()) return RunFlagsMode(args);
  const std::string& first = args[0];
  Args rest(args.begin() + 1, args.end());
  // "-help" is not in this list. It falls through to the flags mode, where the flag parser prints
  // its own usage on standard error and the status is still 0.
  if (first == "-h" || first == "help" || first == "--help") {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (first == "version" || first == "-version" || first == "--version") {
    PrintVersion();
    return 0;
  }
  if (first == "server") return RunServerCmd(rest);
  // The command is told whether a terminal is present because its configuration page needs one.
  if (first == "model") return RunModelCmd(rest, Interactive());
  if (first == "config") return RunConfigCmd(rest);
  if (first == "update") return RunUpdateCmd(rest);
  if (first == "plugins") return RunPluginsCmd(rest);
  if (first == "connect") return RunConnectCmd(rest);
  if (first == "disconnect") return RunDisconnectCmd(rest);
  // The task gets args and not rest, since the first word belongs to it. Lines starting with "!"
  // and misspelt command names also end up here, as does an empty first argument.
  if (first.empty() || first[0] != '-') return RunTaskCmd(args);
  return RunFlagsMode(args);
}

}  // namespace qx::cli
