#include "harness/agent/harness.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "base/files.h"
#include "base/process.h"
#include "harness/agent/plan_tools.h"
#include "harness/agent/prompt.h"
#include "harness/agent/workflow.h"
#include "harness/tools/file_tools.h"
#include "harness/tools/image.h"
#include "harness/tools/job_tools.h"
#include "harness/tools/memory.h"
#include "harness/tools/question.h"
#include "harness/tools/set_policy.h"
#include "harness/tools/shell.h"
#include "harness/tools/web_search.h"

namespace qx::agent {

std::string NewCacheKey() { return "kiv-" + base::RandomHex(16); }

// ---------------------------------------------------------------------------
// ForwardingHost

tools::EscalationDecision ForwardingHost::ApproveEscalation(const base::ContextPtr& ctx,
                                                            std::string_view tool,
                                                            std::string_view path,
                                                            std::string_view permission,
                                                            std::string_view justification) {
  // The host is looked up anew for each question, and the local pointer keeps it alive until the
  // answer is in, even if the agent's host is replaced meanwhile. Without a host the default
  // decision is returned.
  auto h = current_();
  if (!h) return {};
  return h->ApproveEscalation(ctx, tool, path, permission, justification);
}

tools::PlanDecision ForwardingHost::ApprovePlan(const base::ContextPtr& ctx,
                                                std::string_view plan) {
  auto h = current_();
  if (!h) return {};
  return h->ApprovePlan(ctx, plan);
}

tools::ApproveDecision ForwardingHost::ApproveTool(const base::ContextPtr& ctx,
                                                   std::string_view tool, std::string_view args) {
  auto h = current_();
  if (!h) return {};
  return h->ApproveTool(ctx, tool, args);
}

base::Result<tools::Answers> ForwardingHost::AskUser(
    const base::ContextPtr& ctx, const std::vector<tools::Question>& questions) {
  auto h = current_();
  // An error, not an empty answer set, so the asking tool can tell the model that nobody was there
  // to reply.
  if (!h) return base::Fail("no interactive user is available");
  return h->AskUser(ctx, questions);
}

void ForwardingHost::NotifyEvent(std::string_view kind, std::string_view detail) {
  // With no host the event is dropped.
  if (auto h = current_()) h->NotifyEvent(kind, detail);
}

// ---------------------------------------------------------------------------
// Build

namespace {

std::shared_ptr<tools::FsPolicy> NewPolicy(const std::string& workspace, std::string_view policy,
                                           std::shared_ptr<tools::Host> host) {
  // One policy text yields both limits, the one for writing and the one for reading.
  auto limits = config::ParsePolicy(policy);
  return std::make_shared<tools::FsPolicy>(workspace, limits.write, limits.read, std::move(host));
}

}  // namespace

base::Result<std::unique_ptr<Harness>> Harness::Build(Options opts) {
  // An early return below destroys this half-built harness, whose destructor runs Close; that is
  // why Close checks manager and artifacts for null.
  std::unique_ptr<Harness> h(new Harness());

  // The workspace.
  if (opts.workspace.empty()) {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return base::Fail(base::ErrnoError("getwd", errno));
    opts.workspace = buf;
  }
  h->workspace_ = opts.workspace;
  h->end_descendants_on_close_ = opts.end_descendants_on_close;

  // The settings.
  if (opts.settings) {
    // Settings passed in replace the file altogether; the two are not merged.
    h->settings_ = std::move(*opts.settings);
  } else {
    auto s = config::LoadFileForUpdate();
    if (!s) return base::Fail(base::Wrap(s.error(), "加载配置"));
    h->settings_ = std::move(*s);
  }
  // A reference into the harness, read without settings_mu_. That holds only during Build, before
  // anyone else has the harness.
  const config::Settings& settings = h->settings_;

  std::shared_ptr<tools::Host> host = opts.host;
  if (!host) host = std::make_shared<tools::NoopHost>(settings.auto_approve);

  h->host_context_ = std::move(opts.host_context);
  h->default_skill_ = std::move(opts.default_skill);
  h->disabled_tools_ = std::move(opts.disabled_tools);
  // Zero and negative values select the default, so there is always at least one level.
  h->depth_limit_ = opts.depth_limit < 1 ? kDefaultDepthLimit : opts.depth_limit;

  auto artifacts = tools::Artifacts::New();
  if (!artifacts) return base::Fail(artifacts.error());
  h->artifacts_ = std::move(*artifacts);

  // Plugins connect once per process; every harness registers their tools.
  if (!opts.no_plugins) {
    h->plugins_ = plugin::Manager::Shared(settings);
    h->plugin_warnings_ = h->plugins_->Warnings();
  }

  h->skills_ = opts.skills ? std::move(opts.skills)
                           : tools::LoadSkills(h->workspace_, config::Home());

  h->store_ =
      std::make_unique<store::Store>(opts.store_root.empty() ? h->workspace_ : opts.store_root);

  // The cache key, shared by every model call of this harness.
  h->cache_key_ = NewCacheKey();
  h->client_ = std::move(opts.client);
  // A harness can be built without a client. The prompt then names no model, and SwitchClient
  // supplies a client later.
  if (h->client_) h->client_->SetCacheKey(h->cache_key_);

  // The policy asks whatever host the root agent has at that moment, so a
  // front end that installs its own host after the build is asked too.
  auto root_ref = std::make_shared<std::weak_ptr<Agent>>();
  // The root does not exist yet, so the host gets a shared cell that is filled right after the
  // agent is made. The cell holds a weak pointer because the agent's tools own the policy and the
  // policy owns this host; a strong one would close the circle and keep the agent alive for good.
  auto policy_host = std::make_shared<ForwardingHost>([root_ref]() -> std::shared_ptr<tools::Host> {
    auto root = root_ref->lock();
    return root ? root->Host() : nullptr;
  });
  h->fs_ = NewPolicy(h->workspace_, settings.policy, policy_host);

  AgentOptions ao;
  ao.id = kRootID;
  ao.label = kRootLabel;
  ao.client = h->client_;
  ao.host = host;
  ao.max_steps = kDefaultMaxSteps;
  // A positive option wins over a positive setting, and the default covers the rest: option 0 with
  // setting 40 gives 40.
  if (opts.max_steps > 0) {
    ao.max_steps = opts.max_steps;
  } else if (settings.max_steps > 0) {
    ao.max_steps = settings.max_steps;
  }
  ao.max_parallel = kDefaultMaxParallel;
  ao.human_turn = true;
  h->root_ = std::make_shared<Agent>(std::move(ao));
  *root_ref = h->root_;

  h->custom_prompt_ = std::move(opts.system_prompt);
  // A plain pointer is enough, since the harness owns the manager that keeps the callback.
  Harness* self = h.get();
  h->manager_ = std::make_unique<Manager>(
      h->root_, h->depth_limit_,
      [self](Agent& parent, std::string label, const std::vector<llm::Message>& seed) {
        return self->NewChild(parent, std::move(label), seed);
      });
  h->root_->SetGoals(h->goals_);
  // Must follow the creation of the manager, which RegisterTools dereferences for the sub-agent
  // tools.
  h->RegisterTools(*h->root_, /*root=*/true, h->fs_, h->NewJobManager());
  // Built after registration because the prompt takes its tool names from the agent's registry.
  h->root_->SetSystemText(h->SystemPromptFor(*h->root_, /*subagent=*/false, ""));
  h->root_->SetCompactThreshold(settings.compact_threshold);
  // Front ends learn the task list only from the root agent's events,
  // whichever agent changed it; a reset of the root clears it.
  std::weak_ptr<Agent> root = h->root_;
  h->todos_->SetOnChange([root](const std::vector<tools::Todo>& items, bool is_null) {
    if (auto r = root.lock()) r->Emit("todos", tools::TodosJson(items, is_null));
  });
  // The root holds the list strongly here, while the list's own callback above holds the root
  // weakly, so neither keeps the other alive in a circle.
  h->root_->SetOnReset([todos = h->todos_] { todos->Clear(); });
  // The sub-agent manager and goals join here as they are built.
  return h;
}

Harness::~Harness() { Close(); }

void Harness::Close() {
  // Runs once however often it is called, so an explicit Close followed by the destructor is fine.
  // A second thread calling meanwhile waits until the first has finished.
  std::call_once(close_once_, [this] {
    // Background children must not outlive the harness: their turns stop
    // before their jobs are ended below.
    if (manager_) manager_->Close();
    // Live managers are collected under the lock and closed after it is released, so that ending
    // jobs, which may take time, does not hold up NewJobManager.
    std::vector<std::shared_ptr<tools::JobManager>> managers;
    {
      std::lock_guard lock(jobs_mu_);
      for (auto& w : job_managers_) {
        if (auto m = w.lock()) managers.push_back(std::move(m));
      }
      job_managers_.clear();
    }
    for (auto& m : managers) m->Close();
    if (end_descendants_on_close_) {
      // The plugin manager is shared by the whole process, so this also cuts off other harnesses.
      // Set the option only where the process is finished with them all.
      plugin::Manager::CloseShared();
      (void)base::EndDescendants(kDescendantGrace);
    }
    // Comes last, after the children and jobs that may still use the artifacts have been stopped.
    if (artifacts_) artifacts_->Close();
  });
}

std::shared_ptr<tools::JobManager> Harness::NewJobManager() {
  auto jobs = std::make_shared<tools::JobManager>();
  std::lock_guard lock(jobs_mu_);
  // The list holds weak pointers, as the agents' tools own the managers. Dropping dead entries
  // here keeps it from growing with each sub-agent that comes and goes.
  std::erase_if(job_managers_, [](const auto& w) { return w.expired(); });
  job_managers_.push_back(jobs);
  return jobs;
}

// ---------------------------------------------------------------------------
// Tools and prompt

void Harness::RegisterTools(Agent& agent, bool root, const std::shared_ptr<tools::FsPolicy>& fs,
                            const std::shared_ptr<tools::JobManager>& jobs) {
  tools::Registry& reg = agent.registry();
  // The tools live in the agent's own registry, so they never outlive it.
  Agent* a = &agent;
  auto host_of = [a]() { return a->Host(); };

  tools::RegisterFileTools(reg, tools::FileToolDeps{workspace_, fs, artifacts_});
  tools::RegisterReadImage(reg, fs);
  // Host, environment and keys are passed as functions, so a later change of host, model or
  // settings is picked up without registering the tool again.
  tools::BashDeps bash{workspace_, fs, jobs, artifacts_, host_of, [this] { return ManagedEnv(); }};
  bash.secrets = [this] { return ProviderKeys(); };
  tools::RegisterBash(reg, std::move(bash));
  tools::RegisterJobTools(reg, jobs);
  agent.SetUnreadJobsProbe([jobs] { return jobs->NeedsAttention(); });
  Manager* mgr = manager_.get();
  // Busy means an active job of its own or a running descendant. The id is read when the probe
  // runs, because a child still carries the id "pending" while its tools are being registered.
  agent.SetBackgroundBusyProbe(
      [jobs, mgr, a] { return jobs->ActiveCount() > 0 || mgr->HasRunningDescendants(a->ID()); });
  RegisterSubagentTools(reg, *mgr, agent);
  RegisterWorkflowTool(reg, *mgr, agent);
  tools::RegisterWebSearch(reg, tools::ProcessSearchEndpoints());
  tools::RegisterSkill(reg, skills_);
  tools::RegisterTodoWrite(reg, todos_);
  tools::RegisterMemory(reg, tools::MemoryDepsFor(workspace_, config::Home()));

  if (root) {
    tools::RegisterAskUserQuestion(reg, host_of);
    // Changes made through this tool go by way of SetPolicy, so the stored settings and the live
    // file policy move together.
    tools::RegisterSetPolicy(
        reg, tools::SetPolicyDeps{fs_, host_of,
                                  [this](const std::string& policy) { SetPolicy(policy); }});
    RegisterGoalTools(reg, agent, goals_);
    RegisterRalph(reg, agent, *mgr);
    RegisterEnterPlanMode(reg, agent);
  } else {
    // The tool exists for sub-agents too, but answers with a refusal, so a model that calls it
    // anyway learns why instead of hitting an unknown name.
    tools::RegisterRefusingAskUserQuestion(reg, std::string(kSubagentAskRefusal));
  }
  RegisterExitPlanMode(reg, agent);
  // Plugin tools that may change things are refused while planning.
  if (plugins_) agent.SetPlanExtra(plugins_->RegisterInto(reg));
  // Comes after all registrations, so plugin tools can be disabled by name as well.
  if (!disabled_tools_.empty()) reg.Disable(disabled_tools_);
}

std::string Harness::SystemPromptFor(const Agent& agent, bool subagent,
                                     std::string_view label) const {
  PromptFacts f;
  f.custom = custom_prompt_;
  f.host_briefing = host_context_;
  std::vector<std::string> names = agent.registry().Registered();
  // A sub-agent has only the refusing form of this tool, so the prompt does not offer it.
  if (subagent) std::erase(names, std::string("ask_user_question"));
  f.tools = std::move(names);
  if (skills_) {
    // A skill whose text cannot be loaded stays in the list with an empty body and does not fail
    // the prompt.
    for (const std::string& name : skills_->Names()) {
      f.skills.push_back(
          PromptSkill{name, skills_->Summary(name), skills_->Load(name).value_or("")});
    }
  }
  f.default_skill = default_skill_;
  f.workspace = workspace_;
  if (tools::ShellName() != "bash") {
    f.platform_note =
        "The bash tool found no bash on this system and runs commands through PowerShell: write "
        "PowerShell syntax (single-quoted strings, backtick escapes, $env:NAME), not POSIX forms "
        "such as $(...), 2>/dev/null or && chains.\n";
  }
  f.plugin_warnings = plugin_warnings_;
  f.subagent = subagent;
  f.label = std::string(label);
  auto c = agent.Client();
  f.model = c ? c->Model() : std::string();
  return BuildSystemPrompt(f);
}

// ---------------------------------------------------------------------------
// Client, cache key, policy

config::Settings Harness::Settings() const {
  // Returns a copy, so callers such as NewChild work on a consistent snapshot while SetPolicy may
  // be changing the original.
  std::lock_guard lock(settings_mu_);
  return settings_;
}

std::shared_ptr<llm::Client> Harness::Client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

void Harness::SwitchClient(std::shared_ptr<llm::Client> client) {
  {
    std::lock_guard lock(client_mu_);
    client_ = client;
    // The new client takes over the session's cache key, so the key stays the same across a model
    // switch.
    if (client_) client_->SetCacheKey(cache_key_);
  }
  // Done outside the lock. Only the root is switched here; children made later get the new client
  // through Client(), and a null client leaves the root with an empty model name.
  root_->SetClient(client);
  root_->UpdateModelIdentity(client ? client->Model() : std::string());
}

std::string Harness::CacheKey() const {
  std::lock_guard lock(client_mu_);
  return cache_key_;
}

void Harness::SetCacheKey(std::string key) {
  // An empty key is ignored and the current one stays in force.
  if (key.empty()) return;
  std::lock_guard lock(client_mu_);
  cache_key_ = std::move(key);
  if (client_) client_->SetCacheKey(cache_key_);
}

std::string Harness::Policy() const {
  std::lock_guard lock(settings_mu_);
  return settings_.policy;
}

std::string Harness::SetPolicy(std::string_view text) {
  // The normalised text is what gets stored, applied and returned, so Policy() may differ in form
  // from what the caller passed in.
  std::string canonical = config::NormalizePolicy(text);
  {
    std::lock_guard lock(settings_mu_);
    settings_.policy = canonical;
  }
  auto limits = config::ParsePolicy(canonical);
  // Reaches the root's policy object only. Children have their own, built in NewChild from the
  // policy text in force at that moment.
  fs_->SetPolicy(limits.write, limits.read);
  return canonical;
}

std::vector<std::string> Harness::ManagedEnv() const {
  // Asks for the client on each call, so the variables name the model in use after a switch.
  // Without a client the model variables are set but empty.
  auto c = Client();
  std::string model = c ? c->Model() : std::string();
  return {"VEL_WORKSPACE=" + workspace_, "VEL_MODEL=" + model, "KIV_WORKSPACE=" + workspace_,
          "KIV_MODEL=" + model};
}

std::vector<std::string> Harness::ProviderKeys() const {
  // Every configured provider's key, not only the active one's: a model
  // switch may bring another into use. The bash tool adds OPENAI_API_KEY.
  std::vector<std::string> keys;
  std::lock_guard lock(settings_mu_);
  for (const auto& [name, p] : settings_.providers) keys.push_back(p.api_key);
  return keys;
}

// ---------------------------------------------------------------------------
// Sub-agents

std::shared_ptr<Agent> Harness::NewChild(Agent& parent, std::string label,
                                         const std::vector<llm::Message>& seed) {
  config::Settings settings = Settings();
  // A sub-agent does not get the front end's host: its approvals go to a NoopHost driven by the
  // auto-approve setting.
  auto host = std::make_shared<tools::NoopHost>(settings.auto_approve);
  AgentOptions ao;
  ao.id = "pending";
  ao.label = kRootLabel;
  ao.client = Client();
  ao.host = host;
  // The step limit comes from the parent, so one set through the options carries down to nested
  // children.
  ao.max_steps = parent.MaxSteps();
  ao.max_parallel = kDefaultMaxParallel;
  ao.human_turn = true;
  auto child = std::make_shared<Agent>(std::move(ao));
  // Tools come before the prompt, as for the root. The child gets its own policy and job manager,
  // so its limits and jobs are separate from the parent's.
  RegisterTools(*child, /*root=*/false, NewPolicy(workspace_, settings.policy, host),
                NewJobManager());
  std::string system = SystemPromptFor(*child, /*subagent=*/true, label);
  child->SetSystemText(system);
  if (!seed.empty()) {
    // The first seed message is left out because the child's own system text takes its place: a
    // seed of five messages restores four. The check for an empty seed is essential, since begin()
    // + 1 on an empty vector is undefined.
    std::vector<llm::Message> rest(seed.begin() + 1, seed.end());
    child->RestoreFull(std::move(rest), system);
  }
  std::weak_ptr<Agent> root = root_;
  // Plan mode is read from the root at each check, so switching it there also affects children
  // already running. If the root is gone, the guard reports no plan mode.
  child->SetPlanGuard([root] {
    auto r = root.lock();
    return r && r->InPlanMode();
  });
  return child;
}

}  // namespace qx::agent
