/*
 * Serves canned search results over loopback HTTP from three routes, each backed by its own map
 * from query to reply. Handlers run on the server's side while tests fill the maps and read the
 * request log, so mu_ guards both.
 */
#include "testing/fakesearch/fake_search.h"

#include <utility>

#include "base/http_parser.h"

namespace qx::fake {

FakeSearch::FakeSearch() {
  // Builds one route's handler. It keeps this and a pointer to a member map, so both must outlive
  // the server's handlers.
  auto page = [this](std::string endpoint, std::map<std::string, std::string>* pages) {
    return [this, endpoint, pages](base::ServerRequest& req, base::ResponseWriter& w) {
      std::string query;
      if (endpoint == "answer") {
        query = req.Query("q");
      } else {
        // The form body has query-string syntax. If reading it fails, the query stays empty and
        // the request is still logged and answered.
        auto body = req.ReadBody(1 << 20);
        if (body) base::http::FindQuery(*body, "q", &query);
      }
      // An unknown query still gets status 200, with this empty reply.
      std::string reply = endpoint == "answer" ? "{}" : "";
      {
        std::lock_guard lock(mu_);
        requests_.push_back(Request{endpoint, query, std::string(req.Header("User-Agent")),
                                    std::string(req.Header("Content-Type"))});
        if (auto it = pages->find(query); it != pages->end()) reply = it->second;
      }
      (void)w.Write(200, endpoint == "answer" ? "application/json" : "text/html", reply);
    };
  };
  server_.Handle("GET /", page("answer", &answers_));
  server_.Handle("POST /lite/", page("lite", &lite_));
  server_.Handle("POST /html/", page("html", &html_));
}

// Waits for the server to finish before the members its handlers use are destroyed.
FakeSearch::~FakeSearch() {
  (void)server_.Shutdown(base::Background());
  server_.Wait();
}

base::Status FakeSearch::Start() { return server_.Start("127.0.0.1:0"); }

std::string FakeSearch::Base() const { return "http://" + server_.Addr(); }

void FakeSearch::SetAnswer(const std::string& query, std::string json) {
  std::lock_guard lock(mu_);
  answers_[query] = std::move(json);
}

void FakeSearch::SetLite(const std::string& query, std::string html) {
  std::lock_guard lock(mu_);
  lite_[query] = std::move(html);
}

void FakeSearch::SetHtml(const std::string& query, std::string html) {
  std::lock_guard lock(mu_);
  html_[query] = std::move(html);
}

std::vector<FakeSearch::Request> FakeSearch::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace qx::fake
