// `qx server`: the harness as a local HTTP service shaped like the
// Responses API, with kiv: extensions and conversation endpoints.
//
// The Server owns the data folder (<data>/token, <data>/conversations/), the
// table of loaded conversations and the background turns. Register installs
// its routes on a base::HttpServer, each behind the bearer-token guard.
// Documented for users in docs/server.md.
//
// Thread safety: every method may be called from any thread. The table lock
// guards only the two tables and is never held while a conversation loads
// or a turn runs.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "harness/agent/tasks.h"
#include "harness/server/session.h"

namespace qx::server {

struct Options {
  std::string data_dir;
  // Empty: read or create <data>/token.
  std::string token;
  // Empty: a client from the settings file and the environment.
  ClientFactory client_factory;
  // The turn webhook; read from KIV_TURN_WEBHOOK_URL and
  // KIV_TURN_WEBHOOK_SECRET when both are empty.
  std::string webhook_url;
  std::string webhook_secret;
  // The byte limit of a stream's queue of unsent events.
  size_t stream_queue_limit = size_t{64} << 20;
  // Every conversation's root agent asks before each tool call (the
  // approvals pause the turn as "tool_approval" requests). Unset: on when
  // KIV_SERVER_APPROVE_EACH is set to anything but "", "0" or "false".
  std::optional<bool> approve_each;
};

// Reads the token file (trimmed) or creates one with 48 hex digits (0600).
base::Result<std::string> LoadOrCreateToken(const std::string& path);

// Whether an Authorization header value is exactly "Bearer " + token
// (compared in constant time). HTTP itself drops white space around field
// values on the wire; a value that still carries any is refused.
bool Authorized(std::string_view header, std::string_view token);

struct CreateRequest;

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  // Close.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Installs the route table on `http` (before it starts).
  void Register(base::HttpServer& http);
  const std::string& Token() const { return token_; }
  const std::string& DataDir() const { return data_dir_; }
  // For each loaded conversation in turn, waits until its turn has ended or
  // `timeout` has passed.
  void WaitSettled(std::chrono::milliseconds timeout);
  // Cancels the running turn of every loaded conversation.
  void CancelAll();
  // Cancels every turn, waits for background turns and webhooks, and closes
  // every harness. Idempotent.
  void Close();

 private:
  friend struct Turn;
  Server() = default;

  std::string ConversationsDir() const;
  base::Result<std::shared_ptr<Session>> GetSession(const std::string& id);
  base::Result<std::shared_ptr<Session>> NewSession(const base::Json& config);
  void DropSession(const std::string& id);
  std::vector<std::shared_ptr<Session>> Loaded();

  void HandleHealth(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleCreate(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleRetrieve(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleCancel(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleCompact(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleList(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleGet(base::ServerRequest& req, base::ResponseWriter& w);
  void HandlePolicy(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleArchive(base::ServerRequest& req, base::ResponseWriter& w);
  void HandleItems(base::ServerRequest& req, base::ResponseWriter& w);

  void PostTurn(const base::Json& record);

  std::string data_dir_;
  std::string token_;
  ClientFactory factory_;
  std::string hook_url_;
  std::string hook_secret_;
  size_t stream_queue_limit_ = 0;
  bool approve_each_ = false;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::shared_ptr<std::mutex>> load_locks_;
  bool closed_ = false;

  // Background turns and webhook posts; joined by Close.
  agent::TaskGroup tasks_;
};

// The whole command: serves until SIGINT or SIGTERM; returns the exit
// status (fatal errors exit through the command line's fatal path).
int RunCommand(const std::string& addr, const std::string& data_dir, const std::string& token);

}  // namespace qx::server
