// A local stand-in for the WeChat iLink bot API and its media CDN on one
// loopback server.
//
//   POST /ilink/bot/get_bot_qrcode     hands out "qr-1", "qr-2", ... with a
//                                      page link (unless SetNoLink)
//   GET  /ilink/bot/get_qrcode_status  answers each code's scripted status
//                                      replies in order, then {"status":"wait"}
//   POST /ilink/bot/getupdates         needs a known token (else ret -14);
//                                      returns the queued messages with a new
//                                      cursor "c<n>", or waits up to the hold
//                                      time and returns none
//   POST /ilink/bot/sendmessage        records the message
//   POST /ilink/bot/msg/notify{start,stop}
//   GET  /c2c/download?encrypted_query_param=P and GET /media/<name>
//                                      serve the blobs set for P or <name>
//
// Every request is recorded. Thread-safety: every method may be called from
// any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json_value.h"

namespace qx::fake {

class FakeWeixin {
 public:
  struct Request {
    std::string method;
    std::string path;   // decoded, without the query
    std::string query;  // raw
    base::HttpHeaders headers;
    std::string body;
  };

  FakeWeixin();
  ~FakeWeixin();

  // Listens on 127.0.0.1 at a free port.
  base::Status Start();
  // "http://127.0.0.1:<port>": the API base and the CDN base alike.
  std::string Base() const;

  void SetNoLink(bool no_link);
  // Status replies (JSON texts) for one QR code, answered in order.
  void ScriptStatus(const std::string& qrcode, std::vector<std::string> replies);
  void AddToken(const std::string& token);
  void RevokeToken(const std::string& token);
  // Queues a message object for the next long-poll.
  void PushMessage(base::Json msg);
  // How long a long-poll with nothing to deliver is held.
  void SetHold(std::chrono::milliseconds hold);
  void SetBlob(const std::string& key, std::string data);

  std::vector<Request> Requests() const;
  // Requests whose path ends with `suffix`.
  std::vector<Request> RequestsTo(const std::string& suffix) const;
  // The bodies of the sendmessage requests.
  std::vector<base::Json> Sent() const;
  // Waits until at least n messages were sent or `wait` passes.
  std::vector<base::Json> WaitSent(size_t n, std::chrono::milliseconds wait) const;

 private:
  void Record(base::ServerRequest& req, const std::string& body);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool no_link_ = false;
  int next_qr_ = 0;
  int next_cursor_ = 0;
  std::map<std::string, std::deque<std::string>> statuses_;
  std::set<std::string> tokens_;
  std::deque<base::Json> inbox_;
  std::chrono::milliseconds hold_{200};
  std::map<std::string, std::string> blobs_;
  std::vector<Request> requests_;
  std::vector<base::Json> sent_;
  base::HttpServer server_;
};

}  // namespace qx::fake
