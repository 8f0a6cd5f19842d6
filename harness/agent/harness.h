// The Harness: everything one front end needs to talk to the model about a
// workspace. Build assembles the root Agent with every built-in tool, the
// file-system policy, the artifacts folder and the session store around one
// model client; the terminal front ends, the service and the WeChat daemon
// all build theirs here.
//
// Thread safety: every method may be called from any thread. SwitchClient
// is meant for moments when no turn runs; the managed environment of shell
// commands reads the current client at each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/agent/agent.h"
#include "harness/agent/goals.h"
#include "harness/agent/subagents.h"
#include "harness/config/config.h"
#include "harness/llm/client.h"
#include "harness/plugin/plugin.h"
#include "harness/store/store.h"
#include "harness/tools/artifacts.h"
#include "harness/tools/fspolicy.h"
#include "harness/tools/jobs.h"
#include "harness/tools/host.h"
#include "harness/tools/skills.h"
#include "harness/tools/todo.h"

namespace qx::agent {

inline constexpr int kDefaultDepthLimit = 3;
// From SIGTERM to SIGKILL for what commands left running at Close.
inline constexpr std::chrono::seconds kDescendantGrace{2};

// The text a sub-agent's ask_user_question answers with.
inline constexpr std::string_view kSubagentAskRefusal =
    "ask_user_question is only available to the agent talking directly with the human; as a "
    "subagent, proceed without asking and state assumptions in your result";

struct Options {
  // Empty: the current directory.
  std::string workspace;
  // Absent: the agents have no client until SwitchClient.
  std::shared_ptr<llm::Client> client;
  // Absent: loaded from the settings file.
  std::optional<config::Settings> settings;
  // Absent: a NoopHost following the settings' auto_approve.
  std::shared_ptr<tools::Host> host;
  int max_steps = 0;
  // The custom identity section of the system prompt.
  std::string system_prompt;
  // The host briefing.
  std::string host_context;
  // Sub-agent nesting; below 1 means 3.
  int depth_limit = 0;
  std::vector<std::string> disabled_tools;
  // Absent: loaded from the harness home and the workspace.
  std::shared_ptr<const tools::SkillCatalog> skills;
  // The skill whose full text goes into the prompt.
  std::string default_skill;
  bool no_plugins = false;
  // Empty: the workspace.
  std::string store_root;
  // Close is the end of the program: it also ends every process qx started
  // that still runs, including those that left their process group (the
  // program made itself their subreaper at start). Off for a harness that
  // shares its process with others.
  bool end_descendants_on_close = false;
};

class Harness {
 public:
  static base::Result<std::unique_ptr<Harness>> Build(Options opts);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Agent& Root() { return *root_; }
  const std::shared_ptr<Agent>& RootPtr() const { return root_; }
  const std::shared_ptr<tools::FsPolicy>& Fs() const { return fs_; }
  const std::shared_ptr<tools::Artifacts>& Artifacts() const { return artifacts_; }
  store::Store& Store() { return *store_; }
  // The process's plugin manager, or null with no_plugins.
  const std::shared_ptr<plugin::Manager>& Plugins() const { return plugins_; }
  // The plugin warnings taken at build time.
  const std::vector<std::string>& PluginWarnings() const { return plugin_warnings_; }
  const std::string& Workspace() const { return workspace_; }
  // The task list of the root agent and every sub-agent.
  const std::shared_ptr<tools::TodoState>& Todos() const { return todos_; }
  const std::shared_ptr<const tools::SkillCatalog>& Skills() const { return skills_; }
  int DepthLimit() const { return depth_limit_; }
  // The tree of sub-agents under the root.
  Manager& Subagents() { return *manager_; }
  // The session goal of the root agent.
  GoalState& Goals() { return *goals_; }

  // A copy of the settings the harness runs with.
  config::Settings Settings() const;

  std::shared_ptr<llm::Client> Client() const;
  // Takes a new client: it gets the cache key, the root agent uses it from
  // now on and the model sentence of the root's system text names its model.
  void SwitchClient(std::shared_ptr<llm::Client> client);

  std::string CacheKey() const;
  // Ignored when empty; otherwise kept and copied into the current client.
  void SetCacheKey(std::string key);

  // The settings' policy string.
  std::string Policy() const;
  // Normalises the text, keeps it in the in-memory settings and applies its
  // limits to the file-system policy. The settings file is not written.
  std::string SetPolicy(std::string_view text);

  // The entries added to every shell command's environment.
  std::vector<std::string> ManagedEnv() const;
  // The api_key of every provider in the settings (never given to commands).
  std::vector<std::string> ProviderKeys() const;

  // A sub-agent: fresh tools and policy, the current client, the
  // sub-agent prompt with `label`, and the seed messages (without their
  // first, the parent's system message) after its own system message.
  std::shared_ptr<Agent> NewChild(Agent& parent, std::string label,
                                  const std::vector<llm::Message>& seed);

  // Cancels every sub-agent's turn and waits for the background ones, then
  // ends every agent's background jobs (their whole process groups) and
  // removes the artifacts folder. With end_descendants_on_close it closes the
  // process's plugin manager (ending its stdio plugins) and then ends
  // every descendant of the process that still runs (what commands left
  // behind: `nohup server &`, setsid, double forks) with SIGTERM and, after
  // kDescendantGrace, SIGKILL, and reaps them. Idempotent.
  void Close();

  // The system text for the root (subagent false) or a sub-agent.
  std::string SystemPromptFor(const Agent& agent, bool subagent, std::string_view label) const;

 private:
  Harness() = default;
  // The built-in tools of one agent, bound to its policy.
  void RegisterTools(Agent& agent, bool root, const std::shared_ptr<tools::FsPolicy>& fs,
                     const std::shared_ptr<tools::JobManager>& jobs);
  // A job manager for one agent, ended by Close.
  std::shared_ptr<tools::JobManager> NewJobManager();

  std::string workspace_;
  std::string custom_prompt_;
  std::string host_context_;
  std::string default_skill_;
  std::vector<std::string> disabled_tools_;
  std::vector<std::string> plugin_warnings_;
  int depth_limit_ = kDefaultDepthLimit;

  mutable std::mutex settings_mu_;
  config::Settings settings_;

  mutable std::mutex client_mu_;
  std::shared_ptr<llm::Client> client_;
  std::string cache_key_;

  std::shared_ptr<tools::FsPolicy> fs_;
  std::shared_ptr<tools::Artifacts> artifacts_;
  std::shared_ptr<tools::TodoState> todos_ = std::make_shared<tools::TodoState>();
  std::shared_ptr<const tools::SkillCatalog> skills_;
  std::mutex jobs_mu_;
  std::vector<std::weak_ptr<tools::JobManager>> job_managers_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<plugin::Manager> plugins_;
  std::shared_ptr<Agent> root_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<GoalState> goals_ = std::make_shared<GoalState>();
  std::once_flag close_once_;
  bool end_descendants_on_close_ = false;
};

// A new cache key: "kiv-" and 32 lower-case hexadecimal digits.
std::string NewCacheKey();

// A host that hands every call to whatever host `current` returns at that
// moment (none: nothing can be asked, approvals are refused).
class ForwardingHost : public tools::Host {
 public:
  explicit ForwardingHost(std::function<std::shared_ptr<tools::Host>()> current)
      : current_(std::move(current)) {}

  tools::EscalationDecision ApproveEscalation(const base::ContextPtr& ctx, std::string_view tool,
                                              std::string_view path, std::string_view permission,
                                              std::string_view justification) override;
  tools::PlanDecision ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                     std::string_view args) override;
  base::Result<tools::Answers> AskUser(const base::ContextPtr& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view kind, std::string_view detail) override;

 private:
  std::function<std::shared_ptr<tools::Host>()> current_;
};

}  // namespace qx::agent
