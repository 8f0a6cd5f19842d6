// The App: the application object of the terminal front ends. It builds the
// harness from the settings, saves and restores sessions, switches models,
// runs shell shortcuts, and offers the two console front ends that need no
// full-screen terminal: the one-shot task and the line-mode conversation.
//
// Thread safety: an App is driven from one thread (the front end's); the
// printer and the host it installs are called from the agent's threads.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/agent/agent.h"
#include "harness/agent/harness.h"
#include "base/line_reader.h"
#include "harness/app/printer.h"
#include "harness/llm/client.h"
#include "harness/tools/host.h"
#include "harness/tools/result.h"

namespace qx::app {

struct Options {
  std::string workspace;
  std::shared_ptr<llm::Client> client;
  std::shared_ptr<tools::Host> host;
  int max_steps = 0;
  std::string system_prompt;
  int depth_limit = 0;
  std::vector<std::string> disabled_tools;
  // Absent: loaded from the harness home and the workspace.
  std::shared_ptr<const tools::SkillCatalog> skills;
  std::string default_skill;
  agent::EventHook verbose_events;
  agent::ToolEventHook on_tool_event;
  // Replaces the settings' policy (canonical form) for this run.
  std::string policy;
  std::optional<bool> auto_approve;
  bool no_plugins = false;
  // The harness's Close ends every descendant of the program (see
  // agent::Options).
  bool end_descendants_on_close = false;
};

// Where the console front ends read and write; the process's own streams
// unless a test gives others.
struct Console {
  std::shared_ptr<base::LineReader> in;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  bool stdin_tty = false;
  bool stdout_tty = false;

  static Console Std();
};

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(Options opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  agent::Harness& Harness() { return *harness_; }
  agent::Agent& Root() { return harness_->Root(); }
  void SetConsole(Console c) { console_ = std::move(c); }
  // The host of the running front end: the root agent asks it, and so does
  // the file-system policy (it follows the root's host). Replaces the one
  // given in the options.
  void SetHost(std::shared_ptr<tools::Host> host);

  void Close();

  // ---- Sessions ----
  base::Result<std::string> SaveSession();
  // Saves when the history holds more than the system message; errors are
  // ignored.
  void AutoSave();
  void NewSession();
  void Restore(std::vector<llm::Message> messages, std::string system, std::string cache_key);
  // n counts from 1 in the newest-first list; returns the title.
  base::Result<std::string> ResumeByIndex(int n);

  // ---- Models ----
  base::Status SwitchModel(std::string_view provider, std::string_view model);
  base::Result<std::string> ModelCmd(std::string_view text);
  // Every "provider/model", and the active one (empty when unknown).
  std::pair<std::vector<std::string>, std::string> ListModelChoices();

  // ---- Shell shortcut ----
  tools::Result ExecBang(const base::ContextPtr& ctx, std::string_view command);
  base::Result<std::string> RunBang(const base::ContextPtr& ctx, std::string_view command);

  // ---- Goals ----
  // Sets a session goal from the user's own objective (default round
  // limit); the text confirms it. The next human turn starts the rounds.
  base::Result<std::string> SetGoal(std::string_view objective);

  // ---- Console front ends ----
  base::Status RunTask(const base::ContextPtr& ctx, std::string_view text);
  // Reads lines until the input ends or "/exit". SIGINT ends only the turn
  // in progress.
  void PlainREPL(const base::ContextPtr& ctx);

 private:
  App() = default;
  // The printer of the running front end, installed on the root agent.
  StdoutUI& InstallPrinter();
  void RemovePrinter();
  // One human turn through the goal runner: its continuation rounds follow
  // while a goal is armed.
  base::Result<std::string> RunHumanTurn(const base::ContextPtr& ctx, const std::string& text);
  // Waits for background work, shows the settled notices and hands them
  // back to the model for one more answer.
  base::Status CollectBackground(const base::ContextPtr& ctx, std::chrono::milliseconds limit,
                                 bool event_lines);
  void ReplLine(const base::ContextPtr& ctx, const std::string& line, bool& quit);
  // One line-mode turn through the goal runner, then the background results.
  void RunLine(const base::ContextPtr& ctx, const std::string& text);
  void Out(std::string_view s) { WriteFlush(console_.out, s); }
  void Err(std::string_view s) { WriteFlush(console_.err, s); }
  // Saves the given history (a copy of the root's) under the cache key.
  base::Result<std::string> SaveHistory(const std::vector<llm::Message>& history);

  Options opts_;
  std::unique_ptr<agent::Harness> harness_;
  Console console_;
  std::unique_ptr<StdoutUI> ui_;
};

// The text every model call gets after background results are handed back.
inline constexpr std::string_view kCollectPrompt =
    "Collect the settled background results above and give the user your final consolidated "
    "answer now.";

// The slash commands shared with the full-screen chat: name, alias,
// description.
struct SlashCommand {
  const char* name;
  const char* alias;
  const char* description;
};
const std::vector<SlashCommand>& SlashCommands();

// The output of a shell result as RunBang prints it.
std::string BangOutput(std::string_view text);

}  // namespace qx::app
