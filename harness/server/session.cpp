/*
 * Ties one conversation's folder on disk to a live harness and lets one turn at a time run on it.
 * Build makes the model client, sets up the harness with its store in that folder, then restores
 * the saved history and the response counter. A turn takes the claim with TryClaim, hands over its
 * cancel function in BeginTurn and gives both back in EndTurn, which wakes WaitTurn. Claim,
 * counter and metadata share one mutex, which is released before files are written or callbacks
 * are run. The two client methods differ in trigger: TrySwitchModel follows a requested model
 * name, RefreshDefaultClient a changed settings file.
 */
#include "harness/server/session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/llm/wire.h"
#include "harness/server/api.h"

namespace qx::server {

// ---------------------------------------------------------------------------
// Metadata

base::Json MetaToJson(const SessionMeta& m) {
  // Optional fields at their default value are left out, so a missing key and a default value mean
  // the same in the stored file.
  base::Json j = base::Json::object();
  j["id"] = m.id;
  j["created_at"] = TimeNano(m.created_at);
  if (m.archived) j["archived"] = true;
  j["workspace"] = m.workspace;
  if (!m.system_prompt.empty()) j["system_prompt"] = m.system_prompt;
  if (!m.host_context.empty()) j["host_context"] = m.host_context;
  if (!m.default_skill.empty()) j["default_skill"] = m.default_skill;
  if (!m.policy.empty()) j["policy"] = m.policy;
  if (m.auto_approve) j["auto_approve"] = true;
  if (m.max_steps != 0) j["max_steps"] = m.max_steps;
  if (!m.disabled_tools.empty()) j["disabled_tools"] = m.disabled_tools;
  if (!m.client_tools.empty()) {
    base::Json list = base::Json::array();
    for (const auto& t : m.client_tools) {
      base::Json e = base::Json::object();
      e["name"] = t.name;
      if (!t.description.empty()) e["description"] = t.description;
      if (!t.parameters.empty()) {
        // The schema is held as text but stored as nested JSON, so it is parsed first. Text that
        // does not parse is left out and the tool keeps only its name and description.
        auto p = base::JsonParse(t.parameters);
        if (p) e["parameters"] = std::move(*p);
      }
      list.push_back(std::move(e));
    }
    j["client_tools"] = std::move(list);
  }
  return j;
}

base::Result<SessionMeta> MetaFromJson(std::string_view text) {
  auto j = base::JsonParse(text);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("meta.json is not an object");
  SessionMeta m;
  std::string created;
  // The braces run all the reads before the loop starts; the loop then returns the first failure.
  // A partly filled `m` never leaves the function in that case.
  for (auto st : {base::JsonGet(*j, "id", m.id), base::JsonGet(*j, "created_at", created),
                  base::JsonGet(*j, "archived", m.archived),
                  base::JsonGet(*j, "workspace", m.workspace),
                  base::JsonGet(*j, "system_prompt", m.system_prompt),
                  base::JsonGet(*j, "host_context", m.host_context),
                  base::JsonGet(*j, "default_skill", m.default_skill),
                  base::JsonGet(*j, "policy", m.policy),
                  base::JsonGet(*j, "auto_approve", m.auto_approve),
                  base::JsonGet(*j, "max_steps", m.max_steps),
                  base::JsonGet(*j, "disabled_tools", m.disabled_tools)}) {
    if (!st) return base::Fail(st.error());
  }
  if (!created.empty()) {
    // The time is read as text first, so a missing value keeps the default time point while an
    // unreadable one fails the load.
    auto t = ParseTime(created);
    if (!t) return base::Fail("created_at: cannot parse " + base::Quote(created));
    m.created_at = *t;
  }
  if (const base::Json* tools = base::JsonFind(*j, "client_tools"); tools && !tools->is_null()) {
    if (!tools->is_array()) return base::Fail("client_tools: not a list");
    for (const auto& e : *tools) {
      ClientTool t;
      if (auto st = base::JsonGet(e, "name", t.name); !st) return base::Fail(st.error());
      if (auto st = base::JsonGet(e, "description", t.description); !st) {
        return base::Fail(st.error());
      }
      // An absent or null schema leaves the text empty, which is how ClientTool marks a tool
      // without parameters.
      if (const base::Json* p = base::JsonFind(e, "parameters"); p && !p->is_null()) {
        t.parameters = base::JsonWrite(*p);
      }
      m.client_tools.push_back(std::move(t));
    }
  }
  return m;
}

// A null value counts as "nothing configured" and gives the defaults; any other value that is not
// an object is an error.
base::Result<SessionConfig> SessionConfigFromJson(const base::Json& j) {
  SessionConfig c;
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Fail("kiv:session: not an object");
  bool auto_approve = false;
  for (auto st : {base::JsonGet(j, "policy", c.policy),
                  base::JsonGet(j, "system_prompt", c.system_prompt),
                  base::JsonGet(j, "host_context", c.host_context),
                  base::JsonGet(j, "default_skill", c.default_skill),
                  base::JsonGet(j, "max_steps", c.max_steps),
                  base::JsonGet(j, "disabled_tools", c.disabled_tools),
                  base::JsonGet(j, "workspace", c.workspace),
                  base::JsonGet(j, "auto_approve", auto_approve)}) {
    if (!st) return base::Fail(st.error());
  }
  // The plain bool cannot tell false from absent, hence the second lookup. {"auto_approve": false}
  // gives an optional holding false, while {} or a null value leaves it empty so the caller can
  // tell that nothing was chosen.
  if (const base::Json* a = base::JsonFind(j, "auto_approve"); a && !a->is_null()) {
    c.auto_approve = auto_approve;
  }
  return c;
}

// ---------------------------------------------------------------------------
// Host

tools::EscalationDecision ServiceHost::ApproveEscalation(const base::ContextPtr&, std::string_view,
                                                         std::string_view, std::string_view,
                                                         std::string_view) {
  // The answer is the flag fixed at construction, so it cannot change during the life of this
  // host.
  return {auto_approve_, ""};
}

tools::PlanDecision ServiceHost::ApprovePlan(const base::ContextPtr&, std::string_view) {
  if (auto_approve_) return {true, ""};
  // The refusal carries a text that tells the model how to go on, since no user is there to
  // approve the plan.
  return {false, kPlanUnavailable};
}

tools::ApproveDecision ServiceHost::ApproveTool(const base::ContextPtr&, std::string_view,
                                                std::string_view) {
  return {true, ""};
}

base::Result<tools::Answers> ServiceHost::AskUser(const base::ContextPtr& ctx,
                                                  const std::vector<tools::Question>& questions) {
  return tools::NoopHost().AskUser(ctx, questions);
}

// The callback is copied under the lock and called after it is released, so it may itself call
// SetOnEvent without deadlock. A callback being replaced at that moment can still receive this one
// event.
void ServiceHost::NotifyEvent(std::string_view kind, std::string_view detail) {
  std::function<void(std::string_view, std::string_view)> fn;
  {
    std::lock_guard lock(mu_);
    fn = on_event_;
  }
  if (fn) fn(kind, detail);
}

void ServiceHost::SetOnEvent(std::function<void(std::string_view, std::string_view)> fn) {
  std::lock_guard lock(mu_);
  on_event_ = std::move(fn);
}

// ---------------------------------------------------------------------------
// Building

int64_t SettingsFingerprint() {
  // Zero is the failure value, and RefreshDefaultClient reads it as "keep the current client".
  struct stat st {};
  if (::stat(config::Path().c_str(), &st) != 0) return 0;
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Mixing in the size also catches an edit that leaves the timestamp unchanged. With a time of 1
  // s and 5 ns and a size of 3 bytes, 1000000005 XOR 3 gives 1000000006.
  return ns ^ static_cast<int64_t>(st.st_size);
}

base::Result<std::shared_ptr<Session>> Session::Build(SessionMeta meta, std::string dir,
                                                      const ClientFactory& factory) {
  auto client = factory();
  if (!client) return base::Fail(base::Wrap(client.error(), "构建模型客户端"));
  // The constructor is private, so std::make_shared cannot reach it; the member function calls new
  // directly.
  std::shared_ptr<Session> s(new Session());
  s->id_ = meta.id;
  s->dir_ = dir;
  config::Settings settings;
  // An empty policy leaves the default of config::Settings in place.
  if (!meta.policy.empty()) settings.policy = config::NormalizePolicy(meta.policy);
  settings.auto_approve = meta.auto_approve;
  s->host_ = std::make_shared<ServiceHost>(meta.auto_approve);

  agent::Options o;
  o.workspace = meta.workspace;
  o.client = *client;
  o.settings = settings;
  o.host = s->host_;
  o.system_prompt = meta.system_prompt;
  o.host_context = meta.host_context;
  o.default_skill = meta.default_skill;
  o.max_steps = meta.max_steps;
  o.disabled_tools = meta.disabled_tools;
  // The store lives in the conversation folder, so the history saved there is what the restore
  // step below finds on the next load.
  o.store_root = dir;
  auto h = agent::Harness::Build(std::move(o));
  if (!h) return base::Fail(h.error());
  s->h_ = std::move(*h);
  // This is the baseline for RefreshDefaultClient: the client is rebuilt only once the settings
  // file no longer matches it.
  s->client_fp_ = SettingsFingerprint();
  s->meta_ = std::move(meta);
  // Needs both h_ and meta_, so it has to follow the two assignments above.
  s->RegisterClientTools();

  // A conversation without a saved session, or with an empty one, keeps the fresh state of the
  // harness. The cache key is replaced only by a non-empty saved one.
  if (auto latest = s->h_->Store().LatestSessionFull(); latest && !latest->messages.empty()) {
    s->Root().RestoreFull(std::move(latest->messages), std::move(latest->system));
    if (!latest->cache_key.empty()) s->h_->SetCacheKey(std::move(latest->cache_key));
  }
  // Numbering continues after the highest stored response: with 0001.json and 0003.json on disk
  // the counter starts at 3 and the next id gets 4.
  s->cur_seq_ = MaxSnapSeq(dir);
  return s;
}

Session::~Session() {
  // h_ is still null when Build gives up before the harness exists.
  if (h_) h_->Close();
}

// Called only from Build, before another thread can see the session, so it reads meta_ without the
// lock. A tool that cannot be registered does not stop the conversation from loading.
void Session::RegisterClientTools() {
  for (const auto& t : meta_.client_tools) {
    (void)Root().registry().RegisterClient(t.name, t.description, t.parameters);
  }
}

SessionMeta Session::Meta() const {
  // Returns a copy, so the caller can go on reading it after the lock is gone.
  std::lock_guard lock(mu_);
  return meta_;
}

bool Session::Archived() const {
  std::lock_guard lock(mu_);
  return meta_.archived;
}

base::Status Session::SaveMeta() {
  std::string text;
  {
    // Only the conversion to text needs the lock; the disk write happens after its release so that
    // slow storage does not block claims or status queries.
    std::lock_guard lock(mu_);
    text = base::JsonWrite(MetaToJson(meta_), 1);
  }
  return base::WriteFileAtomic(base::JoinPath(dir_, "meta.json"), text, 0600);
}

base::Status Session::MarkArchived() {
  {
    std::lock_guard lock(mu_);
    meta_.archived = true;
  }
  return SaveMeta();
}

// ---------------------------------------------------------------------------
// Claim

std::optional<uint64_t> Session::TryClaim() {
  // Never waits: a busy session gives an empty result at once. The generation tells claims apart.
  // If claim 1 is released and claim 2 taken, a late ReleaseClaim(1) does not match and leaves
  // claim 2 standing.
  std::lock_guard lock(mu_);
  if (busy_) return std::nullopt;
  busy_ = true;
  return ++claim_gen_;
}

void Session::ReleaseClaim(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (gen == claim_gen_) busy_ = false;
}

// Does not check or take the claim; the caller is expected to hold one from TryClaim.
void Session::BeginTurn(base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
  turn_running_ = true;
}

void Session::EndTurn(uint64_t gen) {
  {
    // The claim and the turn state change in one locked step, so a waiter in WaitTurn that wakes
    // up also sees the claim of this generation released.
    std::lock_guard lock(mu_);
    if (gen == claim_gen_) busy_ = false;
    cancel_ = nullptr;
    turn_running_ = false;
  }
  done_cv_.notify_all();
}

bool Session::CancelTurn() {
  // The cancel function is copied and called without the lock, because it may run code that needs
  // mu_. Cancelling does not mark the turn as ended; that happens in EndTurn, so use WaitTurn to
  // learn when it is over.
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  h_->Subagents().InterruptAll();
  return static_cast<bool>(cancel);
}

bool Session::WaitTurn(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate returns at once when no turn runs and guards against spurious wakeups. It looks
  // at turn_running_, so a claim whose turn has not begun counts as no turn.
  return done_cv_.wait_for(lock, timeout, [&] { return !turn_running_; });
}

bool Session::Running() const {
  std::lock_guard lock(mu_);
  return turn_running_;
}

bool Session::Claimed() const {
  std::lock_guard lock(mu_);
  // Between TryClaim and BeginTurn this is true while Running is still false.
  return busy_;
}

// ---------------------------------------------------------------------------
// Response ids and snapshots

std::string Session::NextResp() {
  std::lock_guard lock(mu_);
  // The counter goes up before it is used, so the first id carries 1 and a counter of 0 means that
  // no response exists yet.
  return FormatRespID(id_, ++cur_seq_);
}

void Session::RollbackResp(std::string_view id) {
  auto r = ParseRespID(id);
  if (!r || r->conversation != id_) return;
  std::lock_guard lock(mu_);
  // Only the newest id can be taken back, otherwise a number still in use would be handed out
  // again. With the counter at 5, rolling back 5 gives 4, while rolling back 4 changes nothing.
  // Malformed ids and those of other conversations are ignored above.
  if (r->seq == cur_seq_) --cur_seq_;
}

std::string Session::CurRespID() const {
  std::lock_guard lock(mu_);
  if (cur_seq_ == 0) return "";
  return FormatRespID(id_, cur_seq_);
}

base::Status Session::SaveSnap(int64_t seq, const base::Json& record) {
  // The number is padded to at least four digits: 7 becomes 0007.json and 12345 becomes
  // 12345.json. LoadSnap must build the name the same way.
  std::string path = base::JoinPath(base::JoinPath(dir_, "responses"), fmt::format("{:04d}.json", seq));
  return base::WriteFileAtomic(path, base::JsonWrite(record, 1), 0644);
}

std::optional<base::Json> Session::LoadSnap(int64_t seq) const {
  std::string path = base::JoinPath(base::JoinPath(dir_, "responses"), fmt::format("{:04d}.json", seq));
  auto text = base::ReadFile(path);
  // A missing file and one that does not parse both come back as an empty result, so callers
  // cannot tell them apart.
  if (!text) return std::nullopt;
  auto j = base::JsonParse(*text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

int64_t Session::MaxSnapSeq(const std::string& dir) {
  int64_t best = 0;
  DIR* d = ::opendir(base::JoinPath(dir, "responses").c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length test also rejects a file named just ".json", which would leave no number to
    // parse.
    if (name.size() <= 5 || name.substr(name.size() - 5) != ".json") continue;
    std::string_view num = name.substr(0, name.size() - 5);
    // Any number of up to 18 digits fits in int64_t, whose largest value has 19, so the conversion
    // cannot overflow.
    if (num.size() > 18 || !std::all_of(num.begin(), num.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      continue;
    }
    auto n = base::ParseInt(num);
    if (n && *n > best) best = *n;
  }
  ::closedir(d);
  return best;
}

// ---------------------------------------------------------------------------
// History, tools, model

base::Result<llm::Message> WireToMessage(const base::Json& j) {
  if (!j.is_object()) return base::Fail("message is not an object");
  // Array content is decoded part by part here and removed from this copy, so MessageFromJson sees
  // only the other fields; the parts are attached to its result. String, null or absent content
  // goes through unchanged.
  base::Json copy = j;
  const base::Json* content = base::JsonFind(j, "content");
  std::vector<llm::Part> parts;
  bool has_parts = false;
  if (content != nullptr && content->is_array()) {
    for (const auto& p : *content) {
      auto part = llm::PartFromJson(p);
      if (!part) return base::Fail(base::Wrap(part.error(), "content 数组"));
      parts.push_back(std::move(*part));
    }
    has_parts = true;
    copy.erase("content");
  } else if (content != nullptr && !content->is_null() && !content->is_string()) {
    return base::Fail("content 字符串: content is not a string");
  }
  auto m = llm::MessageFromJson(copy);
  if (!m) return base::Fail(m.error());
  if (has_parts) m->content_parts = std::move(parts);
  return std::move(*m);
}

base::Status Session::OverrideHistory(const base::Json& messages) {
  // Every message is checked and converted before the agent is touched, so a mismatch leaves the
  // history as it was. An empty list is a valid prefix.
  if (!messages.is_array()) return base::Fail("not a list of messages");
  // The whole history as the items endpoint shows it, system message first.
  std::vector<llm::Message> current = Root().History();
  if (messages.size() > current.size()) {
    return base::Fail(fmt::format("长度 {} 超过当前历史 {} 条", messages.size(), current.size()));
  }
  std::vector<llm::Message> kept;
  for (size_t i = 0; i < messages.size(); ++i) {
    base::Json have = llm::MessageToJson(current[i]);
    // Writing and parsing again puts the current message in the form a parser produces, so the
    // comparison with the incoming JSON does not trip over differences in internal representation.
    auto have_text = base::JsonParse(base::JsonWrite(have));
    if (!have_text) {
      return base::Fail(base::WrapWithText(have_text.error(),
                                           fmt::format("序列化当前历史第 {} 条: {}", i + 1,
                                                       have_text.error().Message())));
    }
    if (*have_text != messages[i]) {
      return base::Fail(fmt::format("第 {} 条与当前历史不一致（必须是当前历史的前缀）", i + 1));
    }
    auto m = WireToMessage(messages[i]);
    if (!m) {
      return base::Fail(base::WrapWithText(
          m.error(), fmt::format("解析第 {} 条: {}", i + 1, m.error().Message())));
    }
    kept.push_back(std::move(*m));
  }
  // The agent's present system text is passed back in, so cutting the history does not change the
  // system prompt.
  Root().RestoreFull(kept, Root().SystemText());
  // The store must have the key before SaveSession runs, so that the saved session goes with it.
  h_->Store().SetCacheKey(h_->CacheKey());
  auto saved = h_->Store().SaveSession(Root().History());
  if (!saved) return base::Fail(base::Wrap(saved.error(), "落盘截断历史"));
  return base::Ok();
}

base::Status Session::ApplyTools(const base::Json* tools, const base::Json* tool_choice) {
  tools::Registry& reg = Root().registry();
  // Undoes what an earlier request disabled, since tool_choice holds for one request only. The
  // lasting exclusions are applied again further down.
  reg.EnableAll();
  SessionMeta meta = Meta();
  // A null list keeps the client tools declared earlier, whereas an empty array declares none and
  // so drops them all.
  if (tools != nullptr && !tools->is_null()) {
    if (!tools->is_array()) return base::Fail("tools must be a list");
    std::vector<ClientTool> declared;
    for (const auto& t : *tools) {
      std::string type, name, description;
      if (auto st = base::JsonGet(t, "type", type); !st) return st;
      if (type != "function") continue;
      if (auto st = base::JsonGet(t, "name", name); !st) return st;
      if (auto st = base::JsonGet(t, "description", description); !st) return st;
      if (name.empty()) return base::Fail("function tool needs a name");
      ClientTool ct{name, description, ""};
      if (const base::Json* p = base::JsonFind(t, "parameters"); p && !p->is_null()) {
        ct.parameters = base::JsonWrite(*p);
      }
      declared.push_back(std::move(ct));
    }
    // Registration waits until the whole list has been read, so a malformed entry fails the
    // request before any of its tools is registered.
    for (const auto& ct : declared) {
      if (auto st = reg.RegisterClient(ct.name, ct.description, ct.parameters); !st) return st;
    }
    std::lock_guard lock(mu_);
    // Old names are added first and the new ones taken out afterwards. Going from {a, b} to {b, c}
    // leaves only a as dropped, and a name dropped earlier becomes usable again once it is
    // declared.
    for (const auto& old : meta_.client_tools) dropped_client_tools_.insert(old.name);
    for (const auto& ct : declared) dropped_client_tools_.erase(ct.name);
    meta_.client_tools = std::move(declared);
    meta = meta_;
  }
  // Dropped tools are still in the registry, and EnableAll has just switched them on, so they are
  // disabled on each call together with the tools the metadata excludes.
  std::vector<std::string> off = meta.disabled_tools;
  {
    std::lock_guard lock(mu_);
    off.insert(off.end(), dropped_client_tools_.begin(), dropped_client_tools_.end());
  }
  if (!off.empty()) reg.Disable(off);
  if (tools != nullptr && !tools->is_null()) (void)SaveMeta();

  // This step only disables further tools, so it cannot bring back one excluded above. Values
  // other than "none" or an object with allowed_tools change nothing.
  if (tool_choice != nullptr) {
    if (tool_choice->is_string() && tool_choice->get<std::string>() == "none") {
      reg.Disable(reg.Registered());
    } else if (tool_choice->is_object() && tool_choice->contains("allowed_tools")) {
      const base::Json& at = (*tool_choice)["allowed_tools"];
      const base::Json* list = base::JsonFind(at, "tools");
      std::set<std::string> allowed;
      if (list != nullptr && !list->is_null()) {
        if (!list->is_array()) return base::Fail("parse allowed_tools: tools is not a list");
        for (const auto& e : *list) {
          std::string name;
          if (auto st = base::JsonGet(e, "name", name); !st) {
            return base::Fail(base::Wrap(st.error(), "parse allowed_tools"));
          }
          allowed.insert(name);
        }
      }
      std::vector<std::string> drop;
      // The allowed list is turned into its complement: with a, b and c registered and only b
      // allowed, a and c are disabled. A missing list allows nothing.
      for (const auto& n : reg.Registered()) {
        if (!allowed.count(n)) drop.push_back(n);
      }
      reg.Disable(drop);
    }
  }
  return base::Ok();
}

// Works on a best-effort basis: whenever the name cannot be matched to one configured provider,
// the current client stays in use and no error is reported.
void Session::TrySwitchModel(std::string_view model) {
  auto s = config::LoadFileForUpdate();
  if (!s) return;
  std::string provider, name;
  if (model.find('/') != std::string_view::npos) {
    std::tie(provider, name) = config::SplitDefault(model);
  } else {
    name = std::string(model);
    auto lists = [&](const config::Provider& p) {
      return std::find(p.models.begin(), p.models.end(), name) != p.models.end();
    };
    // For a bare name the active provider wins if it lists the model, even when others list it
    // too.
    auto active = s->Active();
    if (active.provider != nullptr && lists(*active.provider)) {
      provider = active.provider_name;
    } else {
      int found = 0;
      for (const auto& pn : s->SortedProviderNames()) {
        if (lists(s->providers.at(pn))) {
          provider = pn;
          ++found;
        }
      }
      // Without that preference the name must be unique. If two providers list it, found is 2 and
      // the choice would be arbitrary.
      if (found != 1) return;
    }
  }
  // Also needed for names with a slash, whose provider and model have not been checked against the
  // settings yet.
  auto it = s->providers.find(provider);
  if (it == s->providers.end()) return;
  const auto& models = it->second.models;
  if (std::find(models.begin(), models.end(), name) == models.end()) return;
  h_->SwitchClient(llm::NewClient(provider, it->second.base_url, it->second.api_key, name));
  std::lock_guard lock(mu_);
  // Recording the present state of the file keeps RefreshDefaultClient from replacing the chosen
  // model until the settings change again.
  client_fp_ = SettingsFingerprint();
}

void Session::RefreshDefaultClient() {
  // Taken before the settings are loaded: if the file changes in between, the stored value is
  // already out of date and the next call reloads. The opposite order could miss that edit.
  int64_t fp = SettingsFingerprint();
  {
    std::lock_guard lock(mu_);
    if (fp == 0 || fp == client_fp_) return;
  }
  auto r = config::Load();
  // The stored fingerprint stays old when loading fails, so the next call tries again.
  if (!r) return;
  h_->SwitchClient(llm::NewClient(r->provider_name, r->base_url, r->api_key, r->model));
  std::lock_guard lock(mu_);
  client_fp_ = fp;
}

base::Status Session::SaveHistory() {
  h_->Store().SetCacheKey(h_->CacheKey());
  auto r = h_->Store().SaveSession(Root().History());
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace qx::server
