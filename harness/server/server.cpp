/*
 * Runs an HTTP server for conversations, each kept in its own directory on disk and, once used, as
 * a live session in memory. New settles the configuration, Register puts the bearer token check in
 * front of the handlers, and handlers that need a conversation go through GetSession, which
 * returns the live session or rebuilds it from meta.json. The session map, the per-ID load locks
 * and the closed flag are guarded by mu_, which is released before slow work such as disk reads,
 * waiting on turns or closing a session. Archiving marks the conversation on disk first and then
 * drops it from memory. RunCommand ties these together: start listening, block until SIGINT or
 * SIGTERM, then cancel turns, stop HTTP and close the sessions, in that order.
 */
#include "harness/server/server.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_value.h"
#include "base/signals.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/llm/wire.h"
#include "harness/server/agent_config.h"
#include "harness/server/api.h"

namespace qx::server {

// ---------------------------------------------------------------------------
// Creation

base::Result<std::string> LoadOrCreateToken(const std::string& path) {
  // A missing, unreadable or blank file falls through to generating a new token. Trimming lets a
  // hand-edited file work: "abc\n" yields "abc".
  if (auto text = base::ReadFile(path)) {
    std::string_view t = base::TrimSpace(*text);
    if (!t.empty()) return std::string(t);
  }
  std::string token = base::RandomHex(24);
  // The token is returned only once it has been stored, so the caller never runs with one that
  // clients cannot read from the file. Mode 0600 limits the file to its owner.
  if (auto st = base::WriteFileAtomic(path, token, 0600); !st) {
    return base::Fail(base::Wrap(st.error(), "写入令牌文件"));
  }
  return token;
}

namespace {

base::Result<std::shared_ptr<llm::Client>> DefaultClient() {
  auto r = config::Load();
  if (!r) return base::Fail(r.error());
  return llm::NewClient(r->provider_name, r->base_url, r->api_key, r->model);
}

// Maps an unset variable to an empty string, since building a std::string from a null pointer is
// undefined. Callers therefore cannot tell unset from set but empty.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::New(Options opts) {
  std::unique_ptr<Server> s(new Server());
  s->data_dir_ = opts.data_dir;
  // Must come before the token step: creating the nested conversations directory also creates
  // data_dir_, where the token file is written.
  if (auto st = base::MkdirAll(s->ConversationsDir(), 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "创建数据目录"));
  }
  if (!opts.token.empty()) {
    s->token_ = opts.token;
  } else {
    auto t = LoadOrCreateToken(base::JoinPath(s->data_dir_, "token"));
    if (!t) return base::Fail(t.error());
    s->token_ = std::move(*t);
  }
  // The environment is used only when both options are empty. Passing just a URL leaves the secret
  // empty instead of pairing that URL with a secret from the environment.
  if (opts.webhook_url.empty() && opts.webhook_secret.empty()) {
    s->hook_url_ = EnvOr("KIV_TURN_WEBHOOK_URL");
    s->hook_secret_ = EnvOr("KIV_TURN_WEBHOOK_SECRET");
  } else {
    s->hook_url_ = opts.webhook_url;
    s->hook_secret_ = opts.webhook_secret;
  }
  s->factory_ = opts.client_factory ? opts.client_factory : ClientFactory(DefaultClient);
  s->stream_queue_limit_ = opts.stream_queue_limit;
  // An explicit option wins even when it is false; the environment is read only when the option is
  // absent.
  if (opts.approve_each) {
    s->approve_each_ = *opts.approve_each;
  } else {
    std::string each = EnvOr("KIV_SERVER_APPROVE_EACH");
    // Only unset, empty, "0" and "false" turn this off. The match is exact, so "no" or "False"
    // turns it on.
    s->approve_each_ = !each.empty() && each != "0" && each != "false";
  }
  return s;
}

Server::~Server() { Close(); }

// Stops the turns, waits for the tasks, then closes what the sessions own. The destructor calls
// this too, and the closed_ check makes a repeated call return at once.
void Server::Close() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the same lock that GetSession and NewSession hold when they insert, so no session
    // can enter the map after the copy below is taken.
    closed_ = true;
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  // Cancelling every session before waiting lets the turns wind down side by side. The sessions
  // are closed only after tasks_ has drained, because a task may still be using one.
  for (auto& s : all) s->CancelTurn();
  tasks_.Wait();
  for (auto& s : all) s->H().Close();
}

std::string Server::ConversationsDir() const { return base::JoinPath(data_dir_, "conversations"); }

void Server::CancelAll() {
  for (auto& s : Loaded()) s->CancelTurn();
}

// The timeout applies to each session in turn, not to the whole call: with 30 seconds and three
// busy sessions this can take up to 90 seconds.
void Server::WaitSettled(std::chrono::milliseconds timeout) {
  for (auto& s : Loaded()) s->WaitTurn(timeout);
}

// Copies the shared pointers so callers can cancel or wait without holding mu_. A session dropped
// in the meantime stays alive until the copy goes away.
std::vector<std::shared_ptr<Session>> Server::Loaded() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// ---------------------------------------------------------------------------
// Routes

bool Authorized(std::string_view header, std::string_view token) {
  // The whole header is compared, including the scheme and its single space, so "bearer abc" does
  // not match token abc. A constant-time comparison keeps response timing from showing how much of
  // a guess was right.
  std::string want = "Bearer ";
  want += token;
  return base::ConstantTimeEqual(header, want);
}

void Server::Register(base::HttpServer& http) {
  // Turns a member function into a route handler that checks the token first. The handler captures
  // a raw this, so the Server must outlive the HttpServer's use of its routes.
  auto guard = [this](void (Server::*fn)(base::ServerRequest&, base::ResponseWriter&)) {
    return [this, fn](base::ServerRequest& req, base::ResponseWriter& w) {
      if (!Authorized(req.Header("Authorization"), token_)) {
        WriteError(w, 401, kInvalidRequest, "missing or invalid bearer token");
        return;
      }
      (this->*fn)(req, w);
    };
  };
  base::HttpServer::RouteOptions big{.max_body_bytes = kCreateBodyLimit};
  base::HttpServer::RouteOptions small{.max_body_bytes = kPolicyBodyLimit};
  http.Handle("POST /v1/responses", guard(&Server::HandleCreate), big);
  http.Handle("POST /v1/responses/compact", guard(&Server::HandleCompact), big);
  http.Handle("GET /v1/responses/{id}", guard(&Server::HandleRetrieve));
  http.Handle("POST /v1/responses/{id}/cancel", guard(&Server::HandleCancel));
  http.Handle("GET /v1/conversations", guard(&Server::HandleList));
  http.Handle("GET /v1/conversations/{id}", guard(&Server::HandleGet));
  http.Handle("PUT /v1/conversations/{id}/policy", guard(&Server::HandlePolicy), small);
  http.Handle("DELETE /v1/conversations/{id}", guard(&Server::HandleArchive));
  http.Handle("GET /v1/conversations/{id}/items", guard(&Server::HandleItems));
  // These handlers are plain callables, not Server members, so guard cannot wrap them. This
  // wrapper gives them the same token check and 401 reply.
  RegisterAgentConfig(http, [this](base::HttpServer::Handler h) -> base::HttpServer::Handler {
    return [this, h = std::move(h)](base::ServerRequest& req, base::ResponseWriter& w) {
      if (!Authorized(req.Header("Authorization"), token_)) {
        return WriteError(w, 401, kInvalidRequest, "missing or invalid bearer token");
      }
      h(req, w);
    };
  });
  http.Handle("GET /v1/health", guard(&Server::HandleHealth));
}

void Server::HandleHealth(base::ServerRequest&, base::ResponseWriter& w) {
  WriteJSON(w, 200, base::Json{{"status", "ok"}});
}

// ---------------------------------------------------------------------------
// Sessions

base::Result<std::shared_ptr<Session>> Server::GetSession(const std::string& id) {
  // The ID comes from the request and becomes part of a path below, so it is validated before
  // anything touches the disk.
  if (!ValidConversationID(id)) return base::Fail(MakeApiError(kNotFound, "unknown session " + id));
  // Held as a shared pointer so the mutex survives DropSession erasing its map entry while a
  // request is still waiting on it.
  std::shared_ptr<std::mutex> load_lock;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (it->second->Archived()) return base::Fail(MakeApiError(kNotFound, "session is archived"));
      return it->second;
    }
  }
  std::string dir = base::JoinPath(ConversationsDir(), id);
  // Checked before a load lock is created, so requests for unknown IDs do not leave entries behind
  // in load_locks_.
  if (!base::IsDir(dir)) return base::Fail(MakeApiError(kNotFound, "unknown session " + id));
  {
    std::lock_guard lock(mu_);
    auto& l = load_locks_[id];
    if (!l) l = std::make_shared<std::mutex>();
    load_lock = l;
  }
  // Held through the disk read and the build, so two requests for one conversation cannot build
  // two sessions, while other conversations load in parallel. It is taken with mu_ released; mu_
  // may be taken while holding it, never the reverse.
  std::lock_guard loading(*load_lock);
  {
    std::lock_guard lock(mu_);
    // Looks again because another request may have finished loading this conversation while this
    // one waited for the lock.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      if (it->second->Archived()) return base::Fail(MakeApiError(kNotFound, "session is archived"));
      return it->second;
    }
  }
  auto text = base::ReadFile(base::JoinPath(dir, "meta.json"));
  base::Result<SessionMeta> meta =
      text ? MetaFromJson(*text) : base::Result<SessionMeta>(base::Fail(text.error()));
  if (!meta) {
    return base::Fail(
        MakeApiError(kInvalidRequest, "corrupt session meta: " + meta.error().Message()));
  }
  if (meta->archived) return base::Fail(MakeApiError(kNotFound, "session is archived"));
  // The directory name is authoritative and replaces whatever ID the file holds.
  meta->id = id;
  auto s = Session::Build(std::move(*meta), dir, factory_);
  if (!s) return base::Fail(MakeApiError(kServerError, "load session: " + s.error().Message()));
  // Applied before the session is put in the map, so no other request can see it without the
  // approval mode.
  if (approve_each_) (*s)->Root().SetApproveMode(true);
  std::lock_guard lock(mu_);
  // Close may have taken its list of sessions during the load; one inserted now would never be
  // closed by it.
  if (closed_) return base::Fail(MakeApiError(kServerError, "server is shutting down"));
  sessions_[id] = *s;
  return *s;
}

base::Result<std::shared_ptr<Session>> Server::NewSession(const base::Json& config) {
  auto cfg = SessionConfigFromJson(config);
  if (!cfg) return base::Fail(cfg.error());
  SessionMeta meta;
  meta.id = NewConversationID();
  std::string dir = base::JoinPath(ConversationsDir(), meta.id);
  // Creating the responses subdirectory also creates the conversation directory itself, which the
  // files below need.
  if (auto st = base::MkdirAll(base::JoinPath(dir, "responses"), 0755); !st) {
    return base::Fail(st.error());
  }
  meta.workspace = base::JoinPath(dir, "workspace");
  if (!cfg->workspace.empty()) {
    std::string abs = base::AbsPath(cfg->workspace);
    // A requested workspace is used only if it already exists as a directory. Otherwise the
    // session silently gets its own workspace folder, which the next step creates.
    if (base::IsDir(abs)) meta.workspace = abs;
  }
  if (auto st = base::MkdirAll(meta.workspace, 0755); !st) return base::Fail(st.error());
  meta.created_at = std::chrono::system_clock::now();
  meta.system_prompt = cfg->system_prompt;
  meta.host_context = cfg->host_context;
  meta.default_skill = cfg->default_skill;
  meta.policy = cfg->policy;
  meta.max_steps = cfg->max_steps;
  meta.disabled_tools = cfg->disabled_tools;
  if (cfg->auto_approve) meta.auto_approve = *cfg->auto_approve;
  // Written before Build because the metadata is moved into the session there, and because
  // GetSession needs this file to reload the conversation after a restart.
  if (auto st = base::WriteFileAtomic(base::JoinPath(dir, "meta.json"),
                                      base::JsonWrite(MetaToJson(meta), 1), 0600);
      !st) {
    return base::Fail(st.error());
  }
  auto s = Session::Build(std::move(meta), dir, factory_);
  if (!s) return base::Fail(s.error());
  if (approve_each_) (*s)->Root().SetApproveMode(true);
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail("server is shutting down");
  sessions_[(*s)->ID()] = *s;
  return *s;
}

// Unknown IDs are ignored. The local pointer keeps the session alive after the erase, so it can be
// closed without holding mu_.
void Server::DropSession(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    sessions_.erase(it);
    // An archived conversation is never loaded again: its load lock goes too.
    load_locks_.erase(id);
  }
  s->H().Close();
}

// ---------------------------------------------------------------------------
// Conversation endpoints

void Server::HandleList(base::ServerRequest&, base::ResponseWriter& w) {
  struct Entry {
    SessionMeta meta;
    int64_t last = 0;
  };
  std::vector<Entry> entries;
  // Reads the disk instead of the session map, so conversations that are not loaded, and archived
  // ones, are listed too. Entries with unreadable or invalid metadata are skipped rather than
  // failing the whole list.
  if (DIR* d = ::opendir(ConversationsDir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!ValidConversationID(name)) continue;
      std::string dir = base::JoinPath(ConversationsDir(), name);
      auto text = base::ReadFile(base::JoinPath(dir, "meta.json"));
      if (!text) continue;
      auto meta = MetaFromJson(*text);
      if (!meta) continue;
      meta->id = name;
      entries.push_back({std::move(*meta), Session::MaxSnapSeq(dir)});
    }
    ::closedir(d);
  }
  // Newest first; entries with equal creation times keep the order in which the directory returned
  // them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.meta.created_at > b.meta.created_at;
  });
  base::Json data = base::Json::array();
  for (const auto& e : entries) {
    base::Json j = base::Json::object();
    j["id"] = e.meta.id;
    j["object"] = "conversation";
    j["created_at"] = TimeNano(e.meta.created_at);
    if (e.meta.archived) j["archived"] = true;
    if (!e.meta.workspace.empty()) j["workspace"] = e.meta.workspace;
    // A conversation without snapshots has last at 0, and the key is left out instead of naming a
    // response that does not exist.
    if (e.last > 0) j["last_response_id"] = FormatRespID(e.meta.id, e.last);
    data.push_back(std::move(j));
  }
  WriteJSON(w, 200, base::Json{{"object", "list"}, {"data", std::move(data)}});
}

void Server::HandleGet(base::ServerRequest& req, base::ResponseWriter& w) {
  auto s = GetSession(req.Param("id"));
  if (!s) return WriteJSONError(w, s.error());
  Session& ss = **s;
  SessionMeta meta = ss.Meta();
  llm::StatsSnapshot st = ss.Root().LLMStats();
  agent::ToolStatsSnapshot ts = ss.Root().ToolStats();
  base::Json llm = base::Json::object();
  llm["Rounds"] = st.rounds;
  llm["LLMTime"] = st.llm_time.count();
  llm["FirstTokenAvg"] = st.first_token_avg.count();
  llm["GenerationTime"] = st.generation_time.count();
  llm["PromptTokens"] = st.prompt_tokens;
  llm["CompletionTokens"] = st.completion_tokens;
  llm["CachedTokens"] = st.cached_tokens;
  llm["UsageSeen"] = st.usage_seen;
  llm["CachePct"] = st.cache_pct;
  llm["LastPromptTokens"] = st.last_prompt_tokens;
  llm["LastCompletionTokens"] = st.last_completion_tokens;
  base::Json tools = base::Json::object();
  tools["calls"] = ts.calls;
  // Converted explicitly to milliseconds, dropping the remainder: 2999 microseconds gives 2. The
  // LLM durations above are raw counts in their own types' units.
  tools["time_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(ts.time).count();
  base::Json j = base::Json::object();
  j["id"] = ss.ID();
  j["object"] = "conversation";
  j["created_at"] = TimeNano(meta.created_at);
  j["workspace"] = meta.workspace;
  j["last_response_id"] = ss.CurRespID();
  j["paused"] = ss.Root().HasPausedCalls();
  j["running"] = ss.Running();
  j["policy"] = ss.H().Policy();
  j["host_context"] = meta.host_context;
  j["stats"] = base::Json{{"llm", std::move(llm)}, {"tools", std::move(tools)}};
  WriteJSON(w, 200, j);
}

void Server::HandlePolicy(base::ServerRequest& req, base::ResponseWriter& w) {
  auto s = GetSession(req.Param("id"));
  if (!s) return WriteJSONError(w, s.error());
  auto body = DecodeJSON(req, w, kPolicyBodyLimit);
  if (!body) return;
  std::string policy;
  if (auto st = base::JsonGet(*body, "policy", policy); !st) {
    return WriteError(w, 400, kInvalidRequest, "invalid JSON body: " + st.error().Message());
  }
  if (policy != "write-workspace" && policy != "off") {
    return WriteError(w, 400, kInvalidRequest, "policy must be one of: write-workspace, off",
                      "policy");
  }
  // The reply carries the value SetPolicy returns, not an echo of the request.
  std::string now = (*s)->H().SetPolicy(policy);
  WriteJSON(w, 200, base::Json{{"policy", now}});
}

void Server::HandleArchive(base::ServerRequest& req, base::ResponseWriter& w) {
  auto s = GetSession(req.Param("id"));
  if (!s) return WriteJSONError(w, s.error());
  Session& ss = **s;
  // A turn in progress gets five seconds to stop after being cancelled. On timeout the session
  // stays loaded and unarchived, so the client can simply retry.
  if (ss.Running() || ss.Claimed()) {
    ss.CancelTurn();
    if (!ss.WaitTurn(std::chrono::seconds(5))) {
      return WriteError(w, 409, kInvalidRequest,
                        "turn did not settle in time; cancel it and retry archive shortly");
    }
  }
  (void)ss.SaveHistory();
  // Marking must precede dropping. If the session left the map first, a concurrent GetSession
  // could reload it from metadata that does not yet say archived. A failed mark also leaves the
  // session in place.
  if (auto st = ss.MarkArchived(); !st) return WriteJSONError(w, st.error());
  DropSession(ss.ID());
  (void)w.Write(204, "", "");
}

void Server::HandleItems(base::ServerRequest& req, base::ResponseWriter& w) {
  auto s = GetSession(req.Param("id"));
  if (!s) return WriteJSONError(w, s.error());
  base::Json data = base::Json::array();
  for (const auto& m : (*s)->Root().History()) data.push_back(llm::MessageToJson(m));
  WriteJSON(w, 200, base::Json{{"object", "list"}, {"data", std::move(data)}});
}

// ---------------------------------------------------------------------------
// The command

int RunCommand(const std::string& addr, const std::string& data_dir, const std::string& token) {
  // Flushes stdout first so earlier output appears ahead of the error, and returns 1 so callers
  // can return its result as the exit code.
  auto fatal = [](const std::string& msg) {
    std::fflush(stdout);
    std::fprintf(stderr, "错误: %s\n", msg.c_str());
    return 1;
  };
  Options opts;
  opts.data_dir = data_dir;
  opts.token = token;
  // Declared before the HTTP server so that it is destroyed after it; the registered handlers
  // point back into this object.
  auto srv = Server::New(std::move(opts));
  if (!srv) return fatal(srv.error().Message());

  base::HttpServer::Options ho;
  ho.read_header_timeout = std::chrono::seconds(10);
  ho.read_timeout = base::Clock::duration::zero();
  base::HttpServer http(ho);
  (*srv)->Register(http);

  // Set up before listening starts, so a signal that arrives during startup is already directed to
  // this context.
  auto sig = base::NotifyContext(base::Background(), {SIGINT, SIGTERM});
  if (!sig) return fatal(sig.error().Message());
  auto [sig_ctx, release] = std::move(*sig);

  if (auto st = http.Start(addr); !st) return fatal(st.error().Message());
  std::printf("🚀 qx server 已启动: http://%s/v1/responses\n", http.Addr().c_str());
  if (token.empty()) {
    // Shown only when the token came from the file, and prints the file's path rather than the
    // token.
    std::printf("   令牌: %s\n", base::JoinPath(data_dir, "token").c_str());
  }
  std::printf("   数据: %s(会话/存档/快照)\n", data_dir.c_str());
  std::printf("   接入: OpenAI Responses 形状,ORS 2026-04-24 合规;qx 扩展见 docs/server.md\n");
  std::fflush(stdout);

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  sig_ctx->OnCancel([&] {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    // The predicate covers a signal that sets stop before this wait begins, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return stop; });
  }
  // Running turns are cancelled first so their handlers return within the
  // shutdown's deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (*srv)->CancelAll();
  (void)http.Shutdown(ctx);
  cancel();
  (*srv)->WaitSettled(std::chrono::seconds(30));
  (*srv)->Close();
  // Released last, so the signal context stays in place until the sessions are closed.
  release();
  std::printf("qx server 已停止\n");
  return 0;
}

}  // namespace qx::server
