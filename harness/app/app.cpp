/*
 * Ties the agent harness to its front ends: it builds the harness from options and settings, saves
 * and restores conversations, switches models, and runs either one task or a line prompt. A line
 * read by PlainREPL goes to ReplLine, which handles a command itself or sends the text through
 * RunLine to RunHumanTurn. After a successful turn CollectBackground may run a further one for
 * background results, and then the history is saved. Turns print through callbacks on the root
 * agent, so they run between InstallPrinter and RemovePrinter.
 */
#include "harness/app/app.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "harness/app/task_host.h"
#include "harness/config/config.h"
#include "harness/term/text.h"

namespace qx::app {

Console Console::Std() {
  Console c;
  c.in = StdinReader();
  c.out = stdout;
  c.err = stderr;
  // Input and output are tested separately, since either one can be redirected alone.
  c.stdin_tty = term::IsTTY(STDIN_FILENO);
  c.stdout_tty = term::IsTTY(STDOUT_FILENO);
  return c;
}

// Built on first use and kept for the life of the program, so the reference stays valid. A command
// without an alias has "" there and not null, because HelpText reads its first character.
const std::vector<SlashCommand>& SlashCommands() {
  static const std::vector<SlashCommand> commands = {
      {"/help", "", "显示本帮助"},
      {"/init", "", "分析代码库并生成/更新 AGENTS.md"},
      {"/model", "", "选择/切换模型"},
      {"/resume", "", "恢复历史会话"},
      {"/plan", "", "进入/退出计划模式"},
      {"/goal", "", "查看当前 goal"},
      {"/compact", "", "压缩会话历史为摘要"},
      {"/new", "/clear", "保存当前会话并开新会话"},
      {"/exit", "/quit", "退出"},
  };
  return commands;
}

// Cuts the exit code note from a bash tool result: "a\n\n[exit code: 1]\n" becomes "a". The
// newlines are trimmed twice, since removing the note can leave new ones at the end.
std::string BangOutput(std::string_view text) {
  auto trim_newlines = [](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim_newlines(text);
  // Searching from the end keeps an earlier line of the same form that the command itself printed
  // before the final note.
  if (size_t at = s.rfind("\n[exit code:"); at != std::string_view::npos) s = s.substr(0, at);
  // Here the note follows on the same line, so the search above, which needs a newline before it,
  // does not find it.
  if (s.starts_with("(no output) [exit code:")) return "";
  return std::string(trim_newlines(s));
}

// ---------------------------------------------------------------------------
// Construction

base::Result<std::unique_ptr<App>> App::New(Options opts) {
  std::unique_ptr<App> app(new App());
  app->console_ = Console::Std();

  // A settings file that cannot be read is reported by the harness build.
  std::optional<config::Settings> settings;
  if (auto s = config::LoadFileForUpdate()) settings = std::move(*s);

  // A client handed in by the caller wins, and then no provider is resolved from the
  // configuration.
  std::shared_ptr<llm::Client> client = opts.client;
  if (!client) {
    config::Resolved r;
    if (settings) {
      r = config::Resolve(*settings);
    } else {
      auto loaded = config::Load();
      if (!loaded) return base::Fail(loaded.error());
      r = std::move(*loaded);
    }
    client = llm::NewClient(r.provider_name, r.base_url, r.api_key, r.model);
  }
  // Options override the settings in memory. An empty policy or an unset auto_approve keeps the
  // file's value; auto_approve is optional so that an explicit false can override a true.
  if (settings) {
    if (!opts.policy.empty()) settings->policy = config::NormalizePolicy(opts.policy);
    if (opts.auto_approve) settings->auto_approve = *opts.auto_approve;
  }

  agent::Options ho;
  ho.workspace = opts.workspace;
  ho.client = client;
  ho.settings = settings;
  ho.host = opts.host;
  ho.max_steps = opts.max_steps;
  // An explicit prompt comes first, then the one in the settings, then none.
  ho.system_prompt = !opts.system_prompt.empty() ? opts.system_prompt
                     : settings                  ? settings->system_prompt
                                                 : std::string();
  ho.depth_limit = opts.depth_limit;
  ho.disabled_tools = opts.disabled_tools;
  ho.skills = opts.skills;
  ho.default_skill = opts.default_skill;
  ho.no_plugins = opts.no_plugins;
  ho.end_descendants_on_close = opts.end_descendants_on_close;
  auto h = agent::Harness::Build(std::move(ho));
  if (!h) return base::Fail(h.error());
  app->harness_ = std::move(*h);
  if (opts.verbose_events) app->Root().SetOnEvent(opts.verbose_events);
  if (opts.on_tool_event) app->Root().SetOnToolEvent(opts.on_tool_event);
  // Moved last, because the lines above still read callbacks and other fields from opts.
  app->opts_ = std::move(opts);
  return app;
}

App::~App() { Close(); }

void App::Close() {
  // harness_ is null when New fails before the build is done, and the destructor still comes
  // through here.
  if (harness_) harness_->Close();
}

// ---------------------------------------------------------------------------
// Sessions

base::Result<std::string> App::SaveSession() { return SaveHistory(Root().History()); }

base::Result<std::string> App::SaveHistory(const std::vector<llm::Message>& history) {
  // The key can change during a session, through Restore for example, so the store gets the
  // current one before each save.
  harness_->Store().SetCacheKey(harness_->CacheKey());
  return harness_->Store().SaveSession(history);
}

void App::SetHost(std::shared_ptr<tools::Host> host) {
  // Remembered in the options as well, so that RunTask sees a host and does not install its own.
  // This copy has to come before the move below.
  opts_.host = host;
  Root().SetHost(std::move(host));
}

void App::AutoSave() {
  // One copy of the history serves the check and the save.
  std::vector<llm::Message> history = Root().History();
  // A history of one message or none is not worth a file. The result of the save is dropped, so
  // callers carry on even when it fails.
  if (history.size() <= 1) return;
  (void)SaveHistory(history);
}

// The order matters: save while the history still exists, clear it, and only then let go of the
// current file. Resetting the store first would send the old conversation to a different file.
void App::NewSession() {
  AutoSave();
  Root().Reset();
  harness_->Store().ResetCurrent();
  harness_->Goals().DisarmAfterResume();
}

// Saves the running conversation before replacing it, as NewSession does. The restored cache key
// goes into the harness, from where SaveHistory hands it to the store at the next save.
void App::Restore(std::vector<llm::Message> messages, std::string system, std::string cache_key) {
  AutoSave();
  Root().Reset();
  Root().RestoreFull(std::move(messages), std::move(system));
  harness_->SetCacheKey(std::move(cache_key));
  // The restored conversation goes on in a new file.
  harness_->Store().ResetCurrent();
  harness_->Goals().DisarmAfterResume();
}

base::Result<std::string> App::ResumeByIndex(int n) {
  auto list = harness_->Store().ListSessions(0);
  // n counts from 1. Without the first test, 0 would pass the size check and the index 0 - 1 would
  // wrap around to a huge number.
  if (n < 1 || static_cast<size_t>(n) > list.size()) {
    return base::Fail(fmt::format("序号超出范围（共 {} 条会话）", list.size()));
  }
  const store::SessionInfo& info = list[static_cast<size_t>(n) - 1];
  // Loaded before Restore is called, so a file that cannot be read leaves the current conversation
  // untouched.
  auto data = store::Store::LoadSessionFull(info.path);
  if (!data) return base::Fail(base::Wrap(data.error(), "读取会话失败"));
  Restore(std::move(data->messages), std::move(data->system), std::move(data->cache_key));
  return info.title;
}

// ---------------------------------------------------------------------------
// Models

base::Status App::SwitchModel(std::string_view provider, std::string_view model) {
  // The file is read afresh, so providers edited while the program runs are found.
  auto s = config::LoadFileForUpdate();
  if (!s) return base::Fail(base::Wrap(s.error(), "读取配置"));
  auto it = s->providers.find(std::string(provider));
  if (it == s->providers.end()) {
    return base::Fail(fmt::format("提供商 {} 不存在，可用: {}", base::Quote(provider),
                                  base::FormatList(s->SortedProviderNames())));
  }
  const config::Provider& p = it->second;
  if (p.models.empty()) {
    return base::Fail(fmt::format("提供商 {} 未配置任何模型", base::Quote(provider)));
  }
  std::string chosen(model);
  if (chosen.empty()) {
    // A provider given without a model takes the first model in its list.
    chosen = p.models.front();
  } else if (std::find(p.models.begin(), p.models.end(), chosen) == p.models.end()) {
    return base::Fail(fmt::format("模型 {} 未配置（{} 可用: {}）", base::Quote(chosen), provider,
                                  base::FormatList(p.models)));
  }
  // Reached only after every check has passed, so a refused switch keeps the client in use. The
  // settings file is not written.
  harness_->SwitchClient(llm::NewClient(std::string(provider), p.base_url, p.api_key, chosen));
  return {};
}

base::Result<std::string> App::ModelCmd(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty()) {
    auto [provider, model] = config::SplitDefault(text);
    if (auto st = SwitchModel(provider, model); !st) return base::Fail(st.error());
    // Names the model the agent now has, which differs from the typed text when the model was left
    // out.
    return "已切换会话模型（仅本次会话，不改默认）: " + provider + "/" + Root().Model();
  }
  auto s = config::LoadFileForUpdate();
  if (!s) return base::Fail(base::Wrap(s.error(), "读取配置"));
  if (s->providers.empty()) return std::string("（尚未配置任何提供商）\n添加: qx model");
  std::string out;
  if (std::string cur = Root().Model(); !cur.empty()) out += fmt::format("当前模型: {}\n", cur);
  for (const std::string& name : s->SortedProviderNames()) {
    // The names come from this same map, so [] finds an entry and never adds one.
    for (const std::string& m : s->providers[name].models) {
      std::string ref = name + "/" + m;
      // The star marks the default from the settings file. After a switch it can differ from the
      // current model printed above the list.
      out += fmt::format("{}{}/{}\n", ref == s->default_model ? "* " : "  ", name, m);
    }
  }
  out += "切换: /model <提供商/模型>";
  return out;
}

// First the "provider/model" choices, then the active one. The second is empty when either part is
// unknown, and both are empty when the settings cannot be read.
std::pair<std::vector<std::string>, std::string> App::ListModelChoices() {
  std::pair<std::vector<std::string>, std::string> out;
  auto s = config::LoadFileForUpdate();
  if (!s) return out;
  for (const std::string& name : s->SortedProviderNames()) {
    for (const std::string& m : s->providers[name].models) out.first.push_back(name + "/" + m);
  }
  auto active = s->Active();
  if (!active.provider_name.empty() && !active.model.empty()) {
    out.second = active.provider_name + "/" + active.model;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Shell shortcut

tools::Result App::ExecBang(const base::ContextPtr& ctx, std::string_view command) {
  base::Json args = base::Json::object();
  // Writing the arguments through the JSON library escapes the command, so echo "hi" arrives as
  // {"command":"echo \"hi\""} and not as broken JSON.
  args["command"] = std::string(command);
  return Root().registry().Execute(ctx, "bash", base::JsonWrite(args));
}

base::Result<std::string> App::RunBang(const base::ContextPtr& ctx, std::string_view command) {
  tools::Result r = ExecBang(ctx, command);
  if (!r.err.empty()) return base::Fail(r.err);
  return BangOutput(r.text);
}

// ---------------------------------------------------------------------------
// One-shot task

StdoutUI& App::InstallPrinter() {
  // The callbacks below hold a reference to this object, not to the pointer, so they are good only
  // until RemovePrinter destroys it.
  ui_ = std::make_unique<StdoutUI>(console_.out, console_.stdout_tty);
  StdoutUI& ui = *ui_;
  agent::Agent& root = Root();
  root.SetOnContent([&ui](std::string_view t) { ui.OnContent(t); });
  root.SetOnReason([&ui](std::string_view t) { ui.OnReasoning(t); });
  // This takes the place of the handler set in New, so it passes each event on to the caller's own
  // handler too.
  root.SetOnEvent([&ui, verbose = opts_.verbose_events](std::string_view k, std::string_view d) {
    ui.OnEvent(k, d);
    if (verbose) verbose(k, d);
  });
  return ui;
}

// Detaches the callbacks before destroying the printer they refer to; the other way round, a late
// event would reach a dead object. The caller's event handler goes back in place.
void App::RemovePrinter() {
  Root().SetOnContent(nullptr);
  Root().SetOnReason(nullptr);
  Root().SetOnEvent(opts_.verbose_events);
  ui_.reset();
}

base::Result<std::string> App::RunHumanTurn(const base::ContextPtr& ctx, const std::string& text) {
  agent::GoalRunResult r = Root().RunAutoGoal(ctx, text);
  if (!r.status) return base::Fail(r.status.error());
  return std::move(r.text);
}

base::Result<std::string> App::SetGoal(std::string_view objective) {
  // The limit passed is 0, while the message reports the one the created goal carries. This only
  // records the goal; the caller starts the work.
  auto g = agent::CreateGoalFor(Root(), harness_->Goals(), objective, 0);
  if (!g) return base::Fail(g.error());
  return fmt::format("goal 已设定并进入自动推进（round_limit={}）：\n目标：{}", g->round_limit,
                     g->objective);
}

// Waits for background work for at most the limit, then gives the agent one turn to deal with what
// came in. Needs ui_, so it must run while the printer is installed. With no notices there is no
// extra turn.
base::Status App::CollectBackground(const base::ContextPtr& ctx, std::chrono::milliseconds limit,
                                    bool event_lines) {
  StdoutUI& ui = *ui_;
  agent::Agent& root = Root();
  root.WaitBackground(ctx, limit);
  // Taking the notices empties the queue. They are shown to the user first and queued again below,
  // so that the collecting turn still finds them.
  std::vector<std::string> notices = root.TakeNotices();
  if (notices.empty()) return {};
  for (const std::string& n : notices) {
    if (event_lines) {
      ui.Info(term::FirstLine(n, 0));
    } else {
      Out(fmt::format("[info] {}\n", term::FirstLine(n, 0)));
    }
  }
  if (event_lines && !ui.BodyOpen()) Out("\n");
  for (std::string& n : notices) root.EnqueueNotice(std::move(n));
  auto r = RunHumanTurn(ctx, std::string(kCollectPrompt));
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status App::RunTask(const base::ContextPtr& ctx, std::string_view text) {
  InstallPrinter();
  // A host chosen by the caller stays; otherwise approvals and questions go to the console.
  if (!opts_.host) {
    Root().SetHost(std::make_shared<TaskHost>(harness_->Settings().auto_approve, console_.in,
                                              console_.out, console_.stdin_tty,
                                              console_.stdout_tty));
  }
  base::Status result;
  // Background results are collected only after a successful turn. The error is kept rather than
  // returned, so that the printer is removed on both paths.
  if (auto r = RunHumanTurn(ctx, std::string(text)); !r) {
    result = base::Fail(r.error());
  } else {
    result = CollectBackground(ctx, std::chrono::seconds(10), /*event_lines=*/true);
  }
  RemovePrinter();
  // A failed task returns here, before the artifacts are closed and the session is saved. After
  // this point a failed save is reported, but the task still counts as done.
  if (!result) return result;
  if (harness_->Artifacts()) harness_->Artifacts()->Close();
  if (auto saved = SaveSession(); !saved) {
    Err(fmt::format("保存会话失败: {}\n", saved.error().Message()));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Line mode

void App::PlainREPL(const base::ContextPtr& ctx) {
  InstallPrinter();
  Out(fmt::format("kiv-harness {} - 输入消息开始对话，/help 查看命令\n", config::Version()));

  // SIGINT cancels the turn in progress; at the prompt it is ignored.
  std::mutex turn_mu;
  base::CancelFunc turn_cancel;
  auto watcher = base::SignalWatcher::Start({SIGINT}, [&](int) {
    std::lock_guard lock(turn_mu);
    if (turn_cancel) turn_cancel();
  });

  for (;;) {
    Out("\n> ");
    auto line = console_.in->ReadLine(ctx);
    if (!line) {
      // Only an overlong line is skipped; any other read error, such as the end of input, ends the
      // loop.
      if (base::Is(line.error(), base::kLineTooLong)) {
        Err("错误: 输入行超过 4 MiB，已忽略\n");
        continue;
      }
      Out("\n再见！\n");
      break;
    }
    std::string text(base::TrimSpace(*line));
    if (text.empty()) continue;
    // Each line gets its own context under ctx, so an interrupt ends one turn while the prompt
    // lives on, and cancelling ctx ends both.
    auto [turn_ctx, cancel] = base::WithCancel(ctx);
    {
      std::lock_guard lock(turn_mu);
      turn_cancel = cancel;
    }
    bool quit = false;
    ReplLine(turn_ctx, text, quit);
    {
      // Cleared once the line is done, so a later interrupt at the prompt finds nothing to cancel.
      std::lock_guard lock(turn_mu);
      turn_cancel = nullptr;
    }
    cancel();
    if (quit) break;
  }
  // Released before the function returns, since the handler refers to the local mutex and cancel
  // function.
  if (watcher) (*watcher)->Release();
  RemovePrinter();
}

namespace {

std::string HelpText() {
  std::string out;
  for (const SlashCommand& c : SlashCommands()) {
    // ReplLine has no branch for /init, so line mode leaves it out of the help; typed here, it
    // would go to the model as plain text.
    if (std::string_view(c.name) == "/init") continue;
    out += c.name;
    if (*c.alias) out += std::string(" ") + c.alias;
    out += std::string("  ") + c.description + "\n";
  }
  out += "!cmd    行首感叹号直接执行 shell 命令（如 !git status，不经模型）\n";
  out += "（会话在每轮回复后自动保存）\n";
  return out;
}

std::string SessionTime(const store::SessionInfo& info) {
  if (!info.HasTime()) return "更早";
  std::time_t t = std::chrono::system_clock::to_time_t(info.when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m-%d %H:%M", &tm);
  return buf;
}

// "/name rest": the rest, trimmed, when text is that command.
bool Command(std::string_view text, std::string_view name, std::string& rest) {
  if (!text.starts_with(name)) return false;
  std::string_view after = text.substr(name.size());
  // Requires a blank or the end after the name, so "/models" is not taken for "/model". "/goal
  // ship it" gives "ship it", and rest is left alone when there is no match.
  if (!after.empty() && after[0] != ' ' && after[0] != '\t') return false;
  rest = std::string(base::TrimSpace(after));
  return true;
}

}  // namespace

// Expects trimmed, non-empty text, which PlainREPL ensures; the '!' test reads text[0]. Commands
// compared with == take no arguments, so "/new x" falls through and becomes a turn.
void App::ReplLine(const base::ContextPtr& ctx, const std::string& text, bool& quit) {
  std::string rest;
  if (text == "/new" || text == "/clear") {
    NewSession();
    Out("已保存当前会话并开启新会话\n");
    return;
  }
  if (text == "/help") {
    Out(HelpText());
    return;
  }
  if (text == "/plan") {
    bool on = !Root().InPlanMode();
    Root().SetPlanMode(on);
    Out(fmt::format("计划模式: {}\n", on ? "true" : "false"));
    return;
  }
  if (text == "/exit" || text == "/quit") {
    Out("再见！\n");
    quit = true;
    return;
  }
  if (Command(text, "/goal", rest)) {
    if (rest.empty()) {
      std::string goal = harness_->Goals().Marshal();
      Out(goal.empty() ? "（当前无 goal）\n" : goal + "\n");
      return;
    }
    // "/goal <objective>" sets the goal and starts working on it at once.
    auto set = SetGoal(rest);
    if (!set) {
      Err(fmt::format("设定失败：{}\n", set.error().Message()));
      return;
    }
    Out(*set + "\n");
    // The objective doubles as the first message of the turn.
    RunLine(ctx, rest);
    return;
  }
  if (text == "/compact") {
    // The limit sits under the turn's context, so compaction ends after 120 seconds or at an
    // interrupt, whichever comes first.
    auto [cctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(120));
    auto summary = Root().Compact(cctx);
    cancel();
    if (summary) {
      Out("已压缩会话: " + term::FirstLine(*summary, 0) + "\n");
    } else {
      Out("压缩失败: " + summary.error().Message() + "\n");
    }
    return;
  }
  if (Command(text, "/model", rest)) {
    auto r = ModelCmd(rest);
    if (r) {
      Out(*r + "\n");
    } else {
      Err(fmt::format("错误: {}\n", r.error().Message()));
    }
    return;
  }
  if (Command(text, "/resume", rest)) {
    if (!rest.empty()) {
      auto n = base::ParseInt(rest);
      if (!n || *n < 1) {
        Err("用法: /resume N\n");
        return;
      }
      // Clamped before narrowing to int: 4294967297 would otherwise turn into 1 and resume the
      // wrong session. The clamped value is then refused as out of range.
      auto title = ResumeByIndex(static_cast<int>(std::min<long long>(*n, INT32_MAX)));
      if (title) {
        Out("已恢复会话: " + *title + "\n");
      } else {
        Err(fmt::format("错误: {}\n", title.error().Message()));
      }
      return;
    }
    auto list = harness_->Store().ListSessions(20);
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].error.empty()) {
        // Listed so the numbers match the files, but marked: resuming it
        // would only fail.
        Out(fmt::format("{:2d}. {} · {}（无法读取: {}）\n", i + 1, SessionTime(list[i]),
                        list[i].name, list[i].error));
        continue;
      }
      Out(fmt::format("{:2d}. {} · {}\n", i + 1, SessionTime(list[i]), list[i].title));
    }
    Out("恢复: /resume N\n");
    return;
  }
  if (text[0] == '!') {
    std::string cmd(base::TrimSpace(std::string_view(text).substr(1)));
    if (cmd.empty()) {
      Err("用法: !<命令>\n");
      return;
    }
    auto out = RunBang(ctx, cmd);
    if (!out) {
      Err(fmt::format("错误: {}\n", out.error().Message()));
    } else if (!out->empty()) {
      // A command that printed nothing shows nothing, not even a blank line.
      Out(*out + "\n");
    }
    return;
  }
  // Anything else, unknown slash commands included, is a turn.
  RunLine(ctx, text);
}

void App::RunLine(const base::ContextPtr& ctx, const std::string& text) {
  auto r = RunHumanTurn(ctx, text);
  if (!r) {
    // An interrupt is the user's own doing, so it gets a short note and not an error.
    if (base::Is(r.error(), base::kCanceled)) {
      Out("(已中断)\n");
    } else {
      Err(fmt::format("错误: {}\n", r.error().Message()));
    }
  } else {
    if (auto st = CollectBackground(ctx, std::chrono::seconds(3), /*event_lines=*/false); !st) {
      Err(fmt::format("错误: {}\n", st.error().Message()));
    }
  }
  // Runs after failed and interrupted turns as well, so what was said up to then is kept.
  AutoSave();
}

}  // namespace qx::app
