// A local stand-in for the three web search endpoints on one loopback
// server: GET /?q=... (instant answers, JSON), POST /lite/ and POST
// /html/ (result pages, form field "q"). Answers are scripted per query;
// a query with no script gets "{}" and an empty page. Every request is
// recorded.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_server.h"

namespace qx::fake {

class FakeSearch {
 public:
  struct Request {
    std::string endpoint;  // "answer", "lite" or "html"
    std::string query;     // decoded
    std::string user_agent;
    std::string content_type;
  };

  FakeSearch();
  ~FakeSearch();

  // Listens on 127.0.0.1 at a free port.
  base::Status Start();
  // "http://127.0.0.1:<port>".
  std::string Base() const;

  void SetAnswer(const std::string& query, std::string json);
  void SetLite(const std::string& query, std::string html);
  void SetHtml(const std::string& query, std::string html);

  std::vector<Request> Requests() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_, lite_, html_;
  std::vector<Request> requests_;
  base::HttpServer server_;
};

}  // namespace qx::fake
