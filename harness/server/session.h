// One loaded conversation of the service: its metadata file, its harness,
// the one-turn claim, the chain of response ids and the snapshots of
// finished responses.
//
// A conversation folder <data>/conversations/<id> holds meta.json (mode
// 0600), responses/NNNN.json (one final record per stored response),
// workspace/ (the default workspace) and the harness's session store.
// Every file there is written atomically.
//
// Thread safety: every method may be called from any thread. `mu_` guards
// the claim, the cancel function, the turn-done signal, the response counter
// and the metadata; it is never held across a turn, a model call or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/agent/harness.h"
#include "harness/llm/client.h"
#include "harness/tools/host.h"

namespace qx::server {

struct ClientTool {
  std::string name;
  std::string description;
  std::string parameters;  // JSON schema object as text; empty when none
};

// meta.json.
struct SessionMeta {
  std::string id;
  std::chrono::system_clock::time_point created_at{};
  bool archived = false;
  std::string workspace;
  std::string system_prompt;
  std::string host_context;
  std::string default_skill;
  std::string policy;
  bool auto_approve = false;
  int max_steps = 0;
  std::vector<std::string> disabled_tools;
  std::vector<ClientTool> client_tools;
};
base::Json MetaToJson(const SessionMeta& m);
base::Result<SessionMeta> MetaFromJson(std::string_view text);

// The configuration a create request may give a new conversation
// (kiv:session).
struct SessionConfig {
  std::string policy;
  std::optional<bool> auto_approve;
  std::string system_prompt;
  std::string host_context;
  std::string default_skill;
  int max_steps = 0;
  std::vector<std::string> disabled_tools;
  std::string workspace;
};
base::Result<SessionConfig> SessionConfigFromJson(const base::Json& j);

// The service's host: interactions are deferred (questions and approve-each
// approvals pause the turn and come back to the client), escalations and
// plans follow the conversation's auto-approve flag.
class ServiceHost : public tools::DeferredHost {
 public:
  explicit ServiceHost(bool auto_approve) : auto_approve_(auto_approve) {}
  bool DeferInteractions() override { return true; }
  tools::EscalationDecision ApproveEscalation(const base::ContextPtr& ctx, std::string_view tool,
                                              std::string_view path, std::string_view permission,
                                              std::string_view justification) override;
  tools::PlanDecision ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                     std::string_view args) override;
  base::Result<tools::Answers> AskUser(const base::ContextPtr& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view kind, std::string_view detail) override;
  void SetOnEvent(std::function<void(std::string_view, std::string_view)> fn);

 private:
  const bool auto_approve_;
  std::mutex mu_;
  std::function<void(std::string_view, std::string_view)> on_event_;
};

inline constexpr char kPlanUnavailable[] =
    "plan approval is unavailable without an interactive user; continue planning or finish with "
    "a summary";

using ClientFactory = std::function<base::Result<std::shared_ptr<llm::Client>>()>;

// The settings file's modification time in nanoseconds XOR its size; 0 when
// it cannot be examined.
int64_t SettingsFingerprint();

class Session {
 public:
  // Builds the harness for `meta` in the conversation folder `dir`.
  static base::Result<std::shared_ptr<Session>> Build(SessionMeta meta, std::string dir,
                                                      const ClientFactory& factory);
  ~Session();

  agent::Harness& H() { return *h_; }
  agent::Agent& Root() { return h_->Root(); }
  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }
  SessionMeta Meta() const;
  bool Archived() const;
  std::atomic<int64_t>& EventSeq() { return seq_; }

  // Writes meta.json (mode 0600).
  base::Status SaveMeta();
  base::Status MarkArchived();

  // ---- The one-turn claim ----
  std::optional<uint64_t> TryClaim();
  void ReleaseClaim(uint64_t gen);
  void BeginTurn(base::CancelFunc cancel);
  void EndTurn(uint64_t gen);
  // Cancels the running turn and every sub-agent; whether a turn was running.
  bool CancelTurn();
  // True when no turn runs or it ended within `timeout`.
  bool WaitTurn(std::chrono::milliseconds timeout);
  bool Running() const;
  bool Claimed() const;

  // ---- Response ids ----
  std::string NextResp();
  void RollbackResp(std::string_view id);
  std::string CurRespID() const;

  // ---- Snapshots ----
  base::Status SaveSnap(int64_t seq, const base::Json& record);
  std::optional<base::Json> LoadSnap(int64_t seq) const;
  // The highest stored number; 0 when none.
  static int64_t MaxSnapSeq(const std::string& dir);

  // ---- History, tools, model ----
  // kiv:history: the messages must be a prefix of the current history.
  base::Status OverrideHistory(const base::Json& messages);
  // The request's tools and tool_choice (either may be null).
  base::Status ApplyTools(const base::Json* tools, const base::Json* tool_choice);
  void TrySwitchModel(std::string_view model);
  void RefreshDefaultClient();
  // Saves the history as the session file with the harness's cache key.
  base::Status SaveHistory();

 private:
  Session() = default;
  void RegisterClientTools();

  std::string id_;
  std::string dir_;
  std::unique_ptr<agent::Harness> h_;
  std::shared_ptr<ServiceHost> host_;
  std::atomic<int64_t> seq_{0};

  mutable std::mutex mu_;
  SessionMeta meta_;
  bool busy_ = false;
  uint64_t claim_gen_ = 0;
  base::CancelFunc cancel_;
  bool turn_running_ = false;
  std::condition_variable done_cv_;
  int64_t cur_seq_ = 0;
  std::set<std::string> dropped_client_tools_;
  int64_t client_fp_ = 0;
};

// Converts a message in the model client's wire form.
base::Result<llm::Message> WireToMessage(const base::Json& j);

}  // namespace qx::server
