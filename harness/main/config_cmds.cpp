// qx model / qx config: read and change settings.json from the shell.
#include "harness/main/config_cmds.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>

#include "base/strings.h"
#include "harness/app/app.h"
#include "harness/config/config.h"
#include "harness/main/cli.h"
#include "harness/tui/model_page.h"

namespace qx::cli {
namespace {

using Args = std::vector<std::string>;

// Ends the program through Fatal when the file can't be loaded, so callers get a usable record
// without checking. With a null `prefix` the error is shown as it came; RunModelCmd asks for that,
// RunConfigCmd passes a prefix.
config::Settings LoadOrFatal(const char* prefix) {
  auto s = config::LoadFileForUpdate();
  if (!s) {
    if (prefix) Fatal(base::Wrap(s.error(), prefix));
    Fatal(s.error());
  }
  return *s;
}

// Applies `set` to the settings file as it is now, under the settings lock,
// so a change made meanwhile by the chat or the service is kept, and to `s`,
// which the command prints from.
void SetOrFatal(config::Settings& s, const std::function<void(config::Settings&)>& set) {
  set(s);
  // `set` runs again here, on the record Update hands over, so it must give the same result twice.
  // The setters in this file assign fixed values; one that moved its captured string out would
  // have nothing reliable left for this run.
  auto st = config::Update([&](config::Settings& now) {
    set(now);
    return base::Status{};
  });
  // By now `s` already carries the change, but the program ends here, so no command prints a value
  // that wasn't saved.
  if (!st) Fatal(st.error());
}

void PrintMaxSteps(const config::Settings& s) {
  // Zero, which `steps reset` stores, and negative values both count as "not set" and show the
  // built-in limit.
  if (s.max_steps < 1) {
    std::printf("循环轮次上限: %d（默认）\n", config::kDefaultMaxSteps);
  } else {
    std::printf("循环轮次上限: %d（自定义）\n", s.max_steps);
  }
}

// The sign selects the state: 8000 prints as a custom threshold, -1 as switched off, 0 as the
// built-in default.
void PrintCompactThreshold(const config::Settings& s) {
  if (s.compact_threshold > 0) {
    std::printf("自动压缩阈值: %d tokens（自定义）\n", s.compact_threshold);
  } else if (s.compact_threshold < 0) {
    std::printf("自动压缩: 关闭\n");
  } else {
    std::printf("自动压缩阈值: %d tokens（默认；正数覆盖，负数关闭）\n",
                config::kDefaultCompactThreshold);
  }
}

// Reads a leading decimal integer ("12abc" gives 12).
bool LeadingInt(std::string_view text, long long& out) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) i++;
  size_t digits = i;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
  // Refuses "", "-" and "abc". It also guarantees that `text` isn't empty, which the read of
  // text[0] below relies on.
  if (digits == i) return false;
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over: "+12" is parsed
  // from "12", "-12" with its sign.
  auto [p, ec] = std::from_chars(text.data() + (text[0] == '+' ? 1 : 0), text.data() + digits, out);
  // A number too large for long long fails here, although its digits were well formed.
  return ec == std::errc();
}

int RunStepsCmd(config::Settings& s, const Args& args) {
  if (args.empty()) {
    PrintMaxSteps(s);
    return 0;
  }
  if (args[0] == "reset") {
    // Zero stands for "use the default", so a later change of kDefaultMaxSteps also reaches users
    // who have reset.
    SetOrFatal(s, [](config::Settings& f) { f.max_steps = 0; });
    std::printf("已恢复默认轮次（%d）\n", config::kDefaultMaxSteps);
    return 0;
  }
  long long n = 0;
  // LeadingInt must come first, since it fills `n`. The upper bound keeps the cast to int below
  // from changing the value.
  if (!LeadingInt(args[0], n) || n < 1 || n > INT32_MAX)
    Fatal("轮次应为正整数，收到 " + base::Quote(args[0]));
  SetOrFatal(s, [n](config::Settings& f) { f.max_steps = static_cast<int>(n); });
  std::printf("循环轮次上限已设为 %d\n", s.max_steps);
  return 0;
}

int RunPolicyCmd(config::Settings& s, const Args& args) {
  if (args.empty()) {
    std::printf(
        "策略: %s（可选: write-workspace | read-workspace 组合，off 全关；非法值回退 "
        "write-workspace）\n",
        config::NormalizePolicy(s.policy).c_str());
    return 0;
  }
  // The normalized form is what gets stored, not the word as typed.
  std::string canonical = config::NormalizePolicy(args[0]);
  SetOrFatal(s, [&](config::Settings& f) { f.policy = canonical; });
  if (canonical != args[0])
    std::printf("（%s 解析出错，已回退 write-workspace）\n", base::Quote(args[0]).c_str());
  std::printf("策略已设为 %s\n", canonical.c_str());
  return 0;
}

int RunPromptCmd(config::Settings& s, const Args& args) {
  if (args.empty()) {
    // The complete system text as a chat would send it.
    app::Options opts;
    opts.default_skill = "kiv-usage";
    // Showing the prompt takes a whole App, because the text is assembled by its root. The text is
    // copied out before Close.
    auto a = app::App::New(std::move(opts));
    if (!a) Fatal(a.error());
    std::string text = (*a)->Root().SystemText();
    // Written by length and not as a format string, so percent signs in the prompt come out
    // unchanged; no newline is added.
    std::fwrite(text.data(), 1, text.size(), stdout);
    (*a)->Close();
    return 0;
  }
  if (args[0] == "set") {
    std::string text;
    if (args.size() > 1) {
      // Words from the shell are joined with single spaces; without any, the prompt is read from
      // standard input to its end, which suits multi-line text from a file.
      text = base::Join(Args(args.begin() + 1, args.end()), " ");
    } else {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    // Trimming comes before the empty check, so input of blanks alone is refused. Saving it as
    // empty would equal `prompt reset`, because an empty system_prompt means the built-in one.
    text = std::string(base::TrimSpace(text));
    if (text.empty()) Fatal("提示词不能为空");
    SetOrFatal(s, [&](config::Settings& f) { f.system_prompt = text; });
    std::printf(
        "自定义提示词已保存（作为 custom "
        "段生效：只替换身份/工作方式，内置工具使用说明段仍恒定拼装）\n");
    return 0;
  }
  if (args[0] == "reset") {
    SetOrFatal(s, [](config::Settings& f) { f.system_prompt.clear(); });
    std::printf("已恢复默认提示词\n");
    return 0;
  }
  std::fprintf(stderr, "未知子命令 %s，可用: set / reset\n", base::Quote(args[0]).c_str());
  return 2;
}

}  // namespace

std::optional<bool> ParseAutoApprove(std::string_view value) {
  // A typo must not switch unattended approval on: only the listed words
  // are understood.
  std::string v = base::ToLowerAscii(value);
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  // RunConfigCmd answers this with the usage text and leaves the settings as they were.
  return std::nullopt;
}

int RunConfigCmd(const Args& args) {
  // Loaded before the subcommand is looked at, so an unreadable file ends every form of `qx
  // config`, even a mistyped one.
  config::Settings s = LoadOrFatal("读取配置");
  if (args.empty()) {
    std::printf("配置文件: %s\n", config::Path().c_str());
    PrintMaxSteps(s);
    std::printf("策略: %s\n", s.policy.empty() ? "off" : s.policy.c_str());
    std::printf("非交互自动批准: %s\n", s.auto_approve ? "true" : "false");
    PrintCompactThreshold(s);
    std::printf("%s\n", s.system_prompt.empty() ? "提示词: 内置默认（qx config prompt set 自定义）"
                                                : "提示词: 自定义（qx config prompt 预览）");
    return 0;
  }
  const std::string& sub = args[0];
  // The subcommand is dropped, so each helper finds its own first word at index 0 and takes an
  // empty list as "show the current value".
  Args rest(args.begin() + 1, args.end());
  if (sub == "steps") return RunStepsCmd(s, rest);
  if (sub == "policy") return RunPolicyCmd(s, rest);
  if (sub == "prompt") return RunPromptCmd(s, rest);
  if (sub == "compact") {
    if (!rest.empty()) {
      long long n = 0;
      auto [p, ec] = std::from_chars(rest[0].data(), rest[0].data() + rest[0].size(), n);
      // The whole word must be a number, unlike in LeadingInt: for "8000x" parsing stops at the x,
      // `p` falls short of the end and the value is refused. The range test protects the cast to
      // int below.
      if (ec != std::errc() || p != rest[0].data() + rest[0].size() || n < INT32_MIN ||
          n > INT32_MAX) {
        Fatal("阈值须为整数 token 数（正数=阈值，0=默认，负数=关闭）");
      }
      SetOrFatal(s, [n](config::Settings& f) { f.compact_threshold = static_cast<int>(n); });
    }
    // Reached with and without a new value; after a change `s` already holds it, so `compact -1`
    // reports compaction as off.
    PrintCompactThreshold(s);
    return 0;
  }
  if (sub == "autoapprove") {
    // Without a word this switches approval on; it doesn't show the current state.
    std::optional<bool> on = rest.empty() ? std::optional<bool>(true) : ParseAutoApprove(rest[0]);
    if (rest.size() > 1 || !on) {
      std::fprintf(
          stderr,
          "用法: qx config autoapprove [on|off]（开: 1/true/yes/on，关: 0/false/no/off）\n");
      return 2;
    }
    SetOrFatal(s, [&](config::Settings& f) { f.auto_approve = *on; });
    std::printf("非交互自动批准: %s\n", s.auto_approve ? "true" : "false");
    return 0;
  }
  std::fprintf(stderr, "未知子命令 %s\n", base::Quote(sub).c_str());
  return 2;
}

int RunModelCmd(const Args& args, bool interactive) {
  // The bare command opens a full page, so it needs a terminal; scripts are pointed to `list` and
  // `set`.
  if (args.empty()) {
    if (!interactive) {
      std::fprintf(stderr, "非终端环境请使用: qx model list / qx model set <provider/model>\n");
      return 2;
    }
    if (auto st = tui::RunModelPage(); !st) Fatal(st.error());
    return 0;
  }
  if (args[0] == "set") {
    if (args.size() != 2) {
      std::fprintf(stderr, "用法: qx model set <provider/model>\n");
      return 2;
    }
    config::Settings s = LoadOrFatal(nullptr);
    // `model` may come back empty when just a provider is given; that case is filled in below.
    auto [prov, model] = config::SplitDefault(args[1]);
    auto it = s.providers.find(prov);
    if (it == s.providers.end()) {
      if (s.providers.empty()) Fatal("没有已配置的提供商，先运行 qx model 添加");
      Fatal("提供商 " + base::Quote(prov) +
            " 不存在，可用: " + base::FormatList(s.SortedProviderNames()));
    }
    // Falls back to the provider's first model: with models a and b under provider p, the default
    // becomes "p/a".
    if (model.empty()) {
      if (it->second.models.empty()) Fatal("提供商 " + base::Quote(prov) + " 未配置任何模型");
      model = it->second.models.front();
    }
    // `s` served for the checks and for choosing the model; the change itself is made on the
    // record Update passes in, so `s` is not written back.
    auto st = config::Update([&](config::Settings& now) -> base::Status {
      // The provider may have been removed since the check above.
      auto p = now.providers.find(prov);
      if (p == now.providers.end()) return base::Fail("提供商 " + base::Quote(prov) + " 不存在");
      // The checks above cover the provider but not whether it lists the model, so a model named
      // for the first time is added along with becoming the default.
      p->second.AddModel(model);
      now.default_model = prov + "/" + model;
      return {};
    });
    if (!st) Fatal(st.error());
    std::printf("默认模型: %s/%s\n", prov.c_str(), model.c_str());
    return 0;
  }
  if (args[0] == "list") {
    config::Settings s = LoadOrFatal(nullptr);
    if (s.providers.empty()) {
      std::printf("（尚未配置任何提供商，运行 qx model 添加）\n");
      return 0;
    }
    for (const auto& name : s.SortedProviderNames()) {
      for (const auto& m : s.providers[name].models) {
        // Built in the same "provider/model" form that `set` stores, so a plain string comparison
        // finds the default to mark with a star.
        std::string ref = name + "/" + m;
        std::printf("%s%s\n", ref == s.default_model ? "* " : "  ", ref.c_str());
      }
    }
    return 0;
  }
  std::fprintf(stderr, "未知子命令 %s，可用: set / list（无参数进入配置页）\n",
               base::Quote(args[0]).c_str());
  return 2;
}

}  // namespace qx::cli
