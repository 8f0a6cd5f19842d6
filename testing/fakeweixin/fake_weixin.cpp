/*
 * Registers one handler per route in the constructor, each turning state set by the test into a
 * reply. Setters, handlers and readers share that state under mu_, and cv_ wakes a held long-poll
 * or a WaitSent call when a queue grows. Each handler calls Record before it locks mu_ itself,
 * because Record takes the same non-recursive mutex. The port is picked in Start, so Base is
 * meaningful only after it.
 */
#include "testing/fakeweixin/fake_weixin.h"

#include <utility>

#include "base/json.h"

namespace qx::fake {
namespace {

using base::Json;

// Protocol errors also go out with HTTP status 200; clients tell them apart by the "ret" field.
void Reply(base::ResponseWriter& w, const Json& j) { (void)w.WriteJson(200, j); }

}  // namespace

FakeWeixin::FakeWeixin() {
  server_.Handle("POST /ilink/bot/get_bot_qrcode", [this](base::ServerRequest& req,
                                                         base::ResponseWriter& w) {
    auto body = req.ReadBody(1 << 20);
    Record(req, body ? *body : "");
    Json j = Json::object();
    {
      std::lock_guard lock(mu_);
      std::string code = "qr-" + std::to_string(++next_qr_);
      j["qrcode"] = code;
      if (!no_link_) j["qrcode_img_content"] = "https://qr.invalid/" + code;
    }
    Reply(w, j);
  });
  server_.Handle("GET /ilink/bot/get_qrcode_status", [this](base::ServerRequest& req,
                                                           base::ResponseWriter& w) {
    Record(req, "");
    std::string reply = R"({"status":"wait"})";
    {
      std::lock_guard lock(mu_);
      // Indexing creates an empty queue for a code with no script, which then keeps the default
      // reply.
      auto& q = statuses_[req.Query("qrcode")];
      if (!q.empty()) {
        reply = std::move(q.front());
        q.pop_front();
      }
    }
    (void)w.Write(200, "application/json", reply);
  });
  server_.Handle("POST /ilink/bot/getupdates", [this](base::ServerRequest& req,
                                                     base::ResponseWriter& w) {
    auto body = req.ReadBody(1 << 20);
    Record(req, body ? *body : "");
    std::string auth(req.Header("Authorization"));
    std::unique_lock lock(mu_);
    // The prefix test runs first, so substr(7) is reached only with at least seven characters and
    // cannot throw; "Bearer abc" looks up "abc". The token is checked once, so revoking it does
    // not end a poll already held.
    if (auth.rfind("Bearer ", 0) != 0 || !tokens_.count(auth.substr(7))) {
      lock.unlock();
      Reply(w, Json{{"ret", -14}, {"errmsg", "session timeout"}});
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + hold_;
    while (inbox_.empty() && !req.Context()->Done() &&
           std::chrono::steady_clock::now() < deadline) {
      // Nothing signals cv_ when the request is cancelled, so the wait is cut into 50 ms slices to
      // notice it. The loop rechecks the inbox because sendmessage wakes this wait too.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    Json j = Json::object();
    j["ret"] = 0;
    Json msgs = Json::array();
    // One poll drains the whole inbox. The cursor advances only when something is delivered, so an
    // empty poll carries no "get_updates_buf".
    if (!inbox_.empty()) {
      while (!inbox_.empty()) {
        msgs.push_back(std::move(inbox_.front()));
        inbox_.pop_front();
      }
      j["get_updates_buf"] = "c" + std::to_string(++next_cursor_);
    }
    j["msgs"] = std::move(msgs);
    lock.unlock();
    Reply(w, j);
  });
  server_.Handle("POST /ilink/bot/sendmessage", [this](base::ServerRequest& req,
                                                      base::ResponseWriter& w) {
    auto body = req.ReadBody(1 << 20);
    Record(req, body ? *body : "");
    auto j = base::JsonParse(body ? *body : "");
    {
      std::lock_guard lock(mu_);
      // A body that does not parse is stored as a default Json, so each request still counts
      // towards WaitSent.
      sent_.push_back(j ? std::move(*j) : Json());
    }
    cv_.notify_all();
    Reply(w, Json{{"ret", 0}});
  });
  for (const char* p : {"POST /ilink/bot/msg/notifystart", "POST /ilink/bot/msg/notifystop"}) {
    server_.Handle(p, [this](base::ServerRequest& req, base::ResponseWriter& w) {
      auto body = req.ReadBody(1 << 20);
      Record(req, body ? *body : "");
      Reply(w, Json{{"ret", 0}});
    });
  }
  // Both media routes copy this lambda, since the local is gone once the constructor returns. The
  // found flag keeps an empty blob (200) apart from an unknown key (404).
  auto blob = [this](const std::string& key, base::ServerRequest& req, base::ResponseWriter& w) {
    Record(req, "");
    std::string data;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = blobs_.find(key); it != blobs_.end()) {
        data = it->second;
        found = true;
      }
    }
    (void)w.Write(found ? 200 : 404, "application/octet-stream", data);
  };
  server_.Handle("GET /c2c/download", [blob](base::ServerRequest& req, base::ResponseWriter& w) {
    blob(req.Query("encrypted_query_param"), req, w);
  });
  server_.Handle("GET /media/{name}", [blob](base::ServerRequest& req, base::ResponseWriter& w) {
    blob(req.Param("name"), req, w);
  });
}

// The handlers capture this, so the server is shut down while the mutex and queues still exist.
FakeWeixin::~FakeWeixin() {
  (void)server_.Shutdown(base::Background());
  server_.Wait();
}

base::Status FakeWeixin::Start() { return server_.Start("127.0.0.1:0"); }

std::string FakeWeixin::Base() const { return "http://" + server_.Addr(); }

void FakeWeixin::Record(base::ServerRequest& req, const std::string& body) {
  std::lock_guard lock(mu_);
  requests_.push_back(
      Request{req.Method(), req.Path(), std::string(req.RawQuery()), req.Headers(), body});
}

void FakeWeixin::SetNoLink(bool no_link) {
  std::lock_guard lock(mu_);
  no_link_ = no_link;
}

void FakeWeixin::ScriptStatus(const std::string& qrcode, std::vector<std::string> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) statuses_[qrcode].push_back(std::move(r));
}

void FakeWeixin::AddToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.insert(token);
}

void FakeWeixin::RevokeToken(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.erase(token);
}

void FakeWeixin::PushMessage(Json msg) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(msg));
  }
  cv_.notify_all();
}

void FakeWeixin::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

void FakeWeixin::SetBlob(const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  blobs_[key] = std::move(data);
}

std::vector<FakeWeixin::Request> FakeWeixin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeWeixin::Request> FakeWeixin::RequestsTo(const std::string& suffix) const {
  std::lock_guard lock(mu_);
  std::vector<Request> out;
  // The size check comes first because the unsigned subtraction would wrap for a path shorter than
  // the suffix. For "/ilink/bot/sendmessage" and "/sendmessage", the comparison starts at 22 - 12
  // = 10.
  for (const auto& r : requests_)
    if (r.path.size() >= suffix.size() &&
        r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(r);
  return out;
}

std::vector<Json> FakeWeixin::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<Json> FakeWeixin::WaitSent(size_t n, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // A timeout is not reported: the result may hold fewer than n messages, so callers check its
  // size.
  cv_.wait_for(lock, wait, [&] { return sent_.size() >= n; });
  return sent_;
}

}  // namespace qx::fake
