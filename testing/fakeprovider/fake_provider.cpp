/*
 * Plays a chat-completions server from a script, for tests. Replies are JSON objects, built with
 * Reply or loaded as a script, and wait in a queue in Provider::Impl. Each HTTP request passes
 * from Serve to Handle, which records it, checks the key and routes it; Chat takes the next reply
 * and sends it through Stream, WholeReply or RawReply. The "/_fake/" routes let another process
 * fill the queue and read the recorded requests. Server threads and the test's own calls share the
 * script and the request log, which the mutex in Impl guards.
 */
#include "testing/fakeprovider/fake_provider.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/http_server.h"
#include "base/strings.h"

namespace qx::fake {

using base::Json;

// ---------------------------------------------------------------------------
// Reply builder

Reply::Reply() : json_(Json::object()) {}

// Created on first use, so a reply without steps has no "steps" key at all.
Json& Reply::Steps() {
  if (!json_.contains("steps")) json_["steps"] = Json::array();
  return json_["steps"];
}

Reply Reply::Text(std::string_view text) {
  Reply r;
  r.Content(text);
  return r;
}

// The "status" key makes Chat send the body as it stands through RawReply; steps added to such a
// reply are not played.
Reply Reply::Error(int status, std::string_view body, std::string_view content_type) {
  Reply r;
  r.json_["status"] = status;
  r.json_["body"] = std::string(body);
  if (!content_type.empty()) r.json_["content_type"] = std::string(content_type);
  return r;
}

Reply& Reply::Content(std::string_view piece) {
  Steps().push_back(Json{{"text", std::string(piece)}});
  return *this;
}

// Without as_reasoning no field is stored, and the senders fall back to "reasoning_content".
Reply& Reply::Reasoning(std::string_view piece, bool as_reasoning) {
  Json step = Json{{"reasoning", std::string(piece)}};
  if (as_reasoning) step["field"] = "reasoning";
  Steps().push_back(std::move(step));
  return *this;
}

// Empty parts are left out so that one call can be split over several steps, as real streams do:
// ToolCall(0, "c1", "ls", "") followed by ToolCall(0, "", "", "{}") gives two fragments of the
// same call, joined by the index.
Reply& Reply::ToolCall(int index, std::string_view id, std::string_view name,
                       std::string_view arguments) {
  Json tool = Json{{"index", index}};
  if (!id.empty()) tool["id"] = std::string(id);
  if (!name.empty()) tool["name"] = std::string(name);
  if (!arguments.empty()) tool["arguments"] = std::string(arguments);
  Steps().push_back(Json{{"tool", std::move(tool)}});
  return *this;
}

Reply& Reply::DelayMs(int ms) {
  Steps().push_back(Json{{"delay_ms", ms}});
  return *this;
}

// Cuts the connection at this point. A stream stops after the pieces before it; a whole reply
// announces its full length and sends only half.
Reply& Reply::Break() {
  Steps().push_back(Json{{"break", true}});
  return *this;
}

// These bytes go into the stream with no event framing, which allows broken or split events. A
// whole reply ignores this step.
Reply& Reply::Raw(std::string_view bytes) {
  Steps().push_back(Json{{"raw", std::string(bytes)}});
  return *this;
}

// Copies only the steps of the argument; its usage, finish reason and other settings are dropped.
// Repeats may be nested.
Reply& Reply::Repeat(int times, const Reply& steps) {
  Json inner = steps.json_.contains("steps") ? steps.json_["steps"] : Json::array();
  Steps().push_back(Json{{"repeat", times}, {"steps", std::move(inner)}});
  return *this;
}

Reply& Reply::Usage(int64_t prompt_tokens, int64_t completion_tokens,
                    std::optional<int64_t> cached_tokens) {
  Json u = Json{{"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}};
  if (cached_tokens) u["cached_tokens"] = *cached_tokens;
  json_["usage"] = std::move(u);
  return *this;
}

// Left unset, the reason is derived from the steps. An empty text is different: a stream then
// sends no finishing event, and a whole reply carries null.
Reply& Reply::FinishReason(std::string_view reason) {
  json_["finish_reason"] = std::string(reason);
  return *this;
}

// Sends one JSON body even when the request asked for a stream.
Reply& Reply::Whole() {
  json_["whole"] = true;
  return *this;
}

// Answers 400 to a request that has stream_options and keeps this reply queued for one that does
// not.
Reply& Reply::RejectStreamOptions() {
  json_["reject_stream_options"] = true;
  return *this;
}

// A body that does not parse gives null, which Control uses to fall back to the raw text.
Json RecordedRequest::Json() const {
  auto j = base::JsonParse(body);
  return j ? std::move(*j) : base::Json();
}

// ---------------------------------------------------------------------------
// Requests and replies on base's server

namespace {

// One fixed value for the "created" fields, so replies do not vary with the clock.
constexpr int64_t kCreated = 1700000000;
// Requests carry whole conversations, images included.
constexpr size_t kMaxRequestBody = size_t{256} << 20;

std::string ErrorBody(std::string_view message) {
  return base::JsonWrite(
      Json{{"error", Json{{"message", std::string(message)}, {"type", "invalid_request_error"}}}});
}

struct HttpRequest {
  std::string method;
  std::string target;
  base::HttpHeaders headers;
  std::string body;
};

// Writes a whole response; false when the connection is gone.
bool WriteWhole(base::ResponseWriter& w, int status, std::string_view content_type,
                std::string_view body) {
  return w.Write(status, content_type, body).has_value();
}

}  // namespace

// ---------------------------------------------------------------------------
// The provider

struct Provider::Impl : std::enable_shared_from_this<Impl> {
  // Guards the script, the request log, next_id and the stopping flag. Handlers run on the
  // server's threads while the test calls Provider's methods.
  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delays on Stop
  std::deque<Json> replies;
  // Used when the queue is empty, and not used up by it.
  std::optional<Json> default_reply;
  Json models = Json::array({"fake-model"});
  // When set, it is sent for the model list in place of `models`.
  std::optional<Json> models_reply;
  // Empty means that no key is asked for.
  std::string api_key;
  std::vector<RecordedRequest> requests;
  // Goes up with each chat request, refused ones included, and appears in the reply's id.
  int64_t next_id = 1;

  std::unique_ptr<base::HttpServer> server;
  int port = 0;
  // Set by Stop and not set back, so a delay that begins afterwards ends at once.
  bool stopping = false;

  // One request; the server keeps the connection alive or closes it.
  void Serve(base::ServerRequest& r, base::ResponseWriter& w);
  // False when the connection must end.
  bool Handle(base::ResponseWriter& w, HttpRequest& req);
  bool Chat(base::ResponseWriter& w, const HttpRequest& req);
  bool Control(base::ResponseWriter& w, const HttpRequest& req, std::string_view path);
  bool Stream(base::ResponseWriter& w, const Json& reply, const std::string& model, int64_t id);
  bool WholeReply(base::ResponseWriter& w, const Json& reply, const std::string& model, int64_t id);
  bool RawReply(base::ResponseWriter& w, const Json& reply);
  // Sleeps unless the provider stops first; false when it stops.
  bool Sleep(int ms);
  base::Status LoadScript(const Json& script);
};

// Replaces the whole script under one lock, so no request sees half of it. A script that is not an
// object is refused before anything is cleared. Recorded requests and the id counter stay as they
// are.
base::Status Provider::Impl::LoadScript(const Json& script) {
  if (!script.is_object()) return base::Fail("fake provider: a script is an object");
  std::lock_guard lock(mu);
  replies.clear();
  default_reply.reset();
  models = Json::array({"fake-model"});
  models_reply.reset();
  api_key.clear();
  if (const Json* r = base::JsonFind(script, "replies"); r && r->is_array()) {
    for (const Json& x : *r) replies.push_back(x);
  }
  if (const Json* d = base::JsonFind(script, "default"); d && !d->is_null()) default_reply = *d;
  if (const Json* m = base::JsonFind(script, "models"); m && !m->is_null()) {
    // An array is a list of model ids. Another value is taken as a complete reply, for example
    // {"status": 500, "body": "down"}, to test a failing model list.
    if (m->is_array()) {
      models = *m;
    } else {
      models_reply = *m;
    }
  }
  if (const Json* k = base::JsonFind(script, "api_key"); k && k->is_string())
    api_key = k->get<std::string>();
  return base::Ok();
}

bool Provider::Impl::Sleep(int ms) {
  std::unique_lock lock(mu);
  // wait_for returns the predicate, so true means the provider is stopping. The mutex is released
  // while waiting, and other requests go on meanwhile.
  return !cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping; });
}

void Provider::Impl::Serve(base::ServerRequest& r, base::ResponseWriter& w) {
  auto body = r.ReadBody(kMaxRequestBody);
  if (!body) {
    // A body that broke off or is too large: nothing to record or answer.
    w.Abort();
    return;
  }
  HttpRequest req{r.Method(), r.Target(), r.Headers(), std::move(*body)};
  (void)Handle(w, req);
}

bool Provider::Impl::Handle(base::ResponseWriter& c, HttpRequest& req) {
  // Routes are matched without the query, while the recorded request keeps the full target.
  std::string path = req.target.substr(0, req.target.find('?'));
  // Control calls are handled before the recording and the key check, so they do not show up among
  // the requests and need no key.
  if (path.rfind("/_fake/", 0) == 0) return Control(c, req, path);
  {
    // Recorded before the key check, so a test can also inspect the requests that were refused.
    std::lock_guard lock(mu);
    requests.push_back(RecordedRequest{req.method, req.target, req.headers, req.body});
  }
  std::string key;
  {
    // Copied under the lock so that the answer is written without holding it.
    std::lock_guard lock(mu);
    key = api_key;
  }
  if (!key.empty() && base::HeaderValue(req.headers, "Authorization") != "Bearer " + key) {
    return WriteWhole(c, 401, "application/json", ErrorBody("Incorrect API key provided"));
  }
  // Only the end of the path counts, so "/v1/chat/completions" and "/chat/completions" reach the
  // same route.
  auto ends_with = [&](std::string_view s) {
    return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
  };
  if (ends_with("/chat/completions")) {
    if (req.method != "POST") return WriteWhole(c, 405, "text/plain", "Method Not Allowed\n");
    return Chat(c, req);
  }
  if (ends_with("/models") && req.method == "GET") {
    // Built under the lock and sent after it is released, by the same path as a scripted reply.
    Json reply;
    {
      std::lock_guard lock(mu);
      if (models_reply) {
        reply = *models_reply;
      } else {
        Json data = Json::array();
        for (const Json& id : models) {
          data.push_back(
              Json{{"id", id}, {"object", "model"}, {"created", kCreated}, {"owned_by", "fake"}});
        }
        reply = Json{{"status", 200},
                     {"body", base::JsonWrite(Json{{"object", "list"}, {"data", data}})}};
      }
    }
    return RawReply(c, reply);
  }
  return WriteWhole(c, 404, "application/json", ErrorBody("fake provider: no route " + path));
}

bool Provider::Impl::Control(base::ResponseWriter& c, const HttpRequest& req,
                             std::string_view path) {
  auto ok = [&] { return WriteWhole(c, 200, "application/json", "{}\n"); };
  auto bad = [&](std::string_view msg) {
    return WriteWhole(c, 400, "application/json", ErrorBody(msg));
  };
  if (path == "/_fake/requests" && req.method == "GET") {
    Json all = Json::array();
    {
      std::lock_guard lock(mu);
      for (const RecordedRequest& r : requests) {
        Json headers = Json::object();
        for (const auto& [k, v] : r.headers) headers[k] = v;
        Json body = r.Json();
        // A body that is JSON is shown as JSON, anything else as a string. The headers become an
        // object, so if a name repeats, its later value wins.
        all.push_back(Json{{"method", r.method},
                           {"path", r.path},
                           {"headers", std::move(headers)},
                           {"body", body.is_null() ? Json(r.body) : std::move(body)}});
      }
    }
    return WriteWhole(c, 200, "application/json", base::JsonWrite(all, 2) + "\n");
  }
  if (path == "/_fake/pending" && req.method == "GET") {
    std::lock_guard lock(mu);
    return WriteWhole(c, 200, "application/json",
                      base::JsonWrite(Json{{"pending", replies.size()}}) + "\n");
  }
  // The GET routes are done at this point; what remains changes something and must be a POST.
  if (req.method != "POST") return bad("fake provider: unknown control route");
  if (path == "/_fake/reset") {
    std::lock_guard lock(mu);
    // Only the log is emptied; queued replies and the id counter stay.
    requests.clear();
  } else if (path == "/_fake/script" || path == "/_fake/replies") {
    auto body = base::JsonParse(req.body);
    if (!body) return bad("fake provider: " + body.error().Message());
    // "/_fake/script" replaces the whole script, while "/_fake/replies" appends to the queue.
    // LoadScript takes the lock itself, so it must not be held here.
    if (path == "/_fake/script") {
      if (auto st = LoadScript(*body); !st) return bad(st.error().Message());
    } else {
      std::lock_guard lock(mu);
      // An array is appended item by item, so three items make three replies. Another value counts
      // as one reply.
      if (body->is_array()) {
        for (const Json& x : *body) replies.push_back(x);
      } else {
        replies.push_back(*body);
      }
    }
  } else {
    return bad("fake provider: unknown control route");
  }
  return ok();
}

bool Provider::Impl::Chat(base::ResponseWriter& c, const HttpRequest& req) {
  // A body that does not parse is not refused: the defaults below stand and the next reply is sent
  // as a whole body.
  auto body = base::JsonParse(req.body);
  bool stream = false;
  bool has_stream_options = false;
  std::string model = "fake-model";
  if (body && body->is_object()) {
    if (auto it = body->find("stream"); it != body->end() && it->is_boolean())
      stream = it->get<bool>();
    has_stream_options = body->contains("stream_options");
    if (auto it = body->find("model"); it != body->end() && it->is_string())
      model = it->get<std::string>();
  }
  Json reply;
  int64_t id;
  {
    // Taking the id and the reply under one lock gives each request its own, even when several
    // arrive together.
    std::lock_guard lock(mu);
    id = next_id++;
    if (!replies.empty()) {
      const Json& front = replies.front();
      if (front.is_object() && front.value("reject_stream_options", false) && has_stream_options) {
        // The reply stays at the front. With one such reply queued, a request with stream_options
        // gets 400 and one is still pending; the retry without the option gets the reply and the
        // queue is empty.
        reply = Json{{"status", 400},
                     {"body", ErrorBody("Unrecognized request argument supplied: stream_options")}};
      } else {
        reply = front;
        replies.pop_front();
      }
    } else if (default_reply) {
      reply = *default_reply;
    } else {
      reply = Json{{"status", 400}, {"body", ErrorBody("fake provider: no scripted reply left")}};
    }
  }
  // A plain string is short for a text reply: "hi" becomes {"steps": [{"text": "hi"}]}.
  if (reply.is_string()) reply = Json{{"steps", Json::array({Json{{"text", reply}}})}};
  if (!reply.is_object())
    reply = Json{{"status", 500}, {"body", ErrorBody("fake provider: bad reply")}};
  // A model named in the reply overrides the one from the request, as when a server answers under
  // another name.
  if (reply.contains("model") && reply["model"].is_string())
    model = reply["model"].get<std::string>();
  // Tested before the stream flag, so an error goes out as a plain response even to a streaming
  // request.
  if (reply.contains("status")) return RawReply(c, reply);
  if (stream && !reply.value("whole", false)) return Stream(c, reply, model, id);
  return WholeReply(c, reply, model, id);
}

bool Provider::Impl::RawReply(base::ResponseWriter& c, const Json& reply) {
  int status = reply.value("status", 200);
  std::string body = reply.value("body", std::string());
  std::string type = reply.value("content_type", std::string("application/json"));
  return WriteWhole(c, status, type, body);
}

namespace {

// Looks into nested steps too, because a tool call may sit inside a repeat.
bool HasTool(const Json& steps) {
  for (const Json& s : steps) {
    if (s.contains("tool")) return true;
    if (s.contains("steps") && HasTool(s["steps"])) return true;
  }
  return false;
}

// An explicit reason wins, even an empty one. Otherwise a tool step gives "tool_calls" and
// anything else "stop".
std::string FinishReasonOf(const Json& reply) {
  if (auto it = reply.find("finish_reason"); it != reply.end() && it->is_string())
    return it->get<std::string>();
  return reply.contains("steps") && HasTool(reply["steps"]) ? "tool_calls" : "stop";
}

// The total is computed, so prompt 10 and completion 5 give 15. The cached count moves into
// prompt_tokens_details and is left out when the script has none.
Json UsageOf(const Json& u) {
  Json out = Json{{"prompt_tokens", u.value("prompt_tokens", 0)},
                  {"completion_tokens", u.value("completion_tokens", 0)},
                  {"total_tokens", u.value("prompt_tokens", 0) + u.value("completion_tokens", 0)}};
  if (u.contains("cached_tokens"))
    out["prompt_tokens_details"] = Json{{"cached_tokens", u["cached_tokens"]}};
  return out;
}

}  // namespace

// Sends the role, then one event per piece, then the finish reason, the usage and the end marker.
// False means that the connection failed, was cut or the provider is stopping; nothing more is
// sent after that.
bool Provider::Impl::Stream(base::ResponseWriter& c, const Json& reply, const std::string& model,
                            int64_t id) {
  if (!c.StartEventStream(200)) return false;
  // An unfinished JSON object that ends in a comma: each event adds its "choices" and the closing
  // brace. The doubled braces are fmt's escape for single ones.
  const std::string prefix = fmt::format(
      "{{\"id\":\"chatcmpl-fake-{}\",\"object\":\"chat.completion.chunk\",\"created\":{},\"model\":"
      "{},",
      id, kCreated, base::JsonQuote(model));
  auto send_body = [&](std::string_view bytes) {
    // An empty piece counts as sent, so the steps after it still run.
    if (bytes.empty()) return true;
    return c.WriteChunk(bytes).has_value();
  };
  auto send_event = [&](std::string_view json) {
    return send_body("data: " + std::string(json) + "\n\n");
  };
  // `finish` is pasted in as JSON text: the word null, or a string that is already quoted.
  auto send_delta = [&](const Json& delta, const char* finish) {
    std::string ev = prefix + "\"choices\":[{\"index\":0,\"delta\":" + base::JsonWrite(delta) +
                     ",\"logprobs\":null,\"finish_reason\":" + finish + "}]}";
    return send_event(ev);
  };
  if (!send_delta(Json{{"role", "assistant"}, {"content", ""}}, "null")) return false;
  bool cut = false;
  // A std::function, because a repeat step calls it again for its inner steps. The first key that
  // matches decides the kind of step, and a step with none of the keys is skipped.
  std::function<bool(const Json&)> run = [&](const Json& steps) {
    for (const Json& s : steps) {
      if (auto t = s.find("text"); t != s.end()) {
        if (!send_delta(Json{{"content", *t}}, "null")) return false;
      } else if (auto r = s.find("reasoning"); r != s.end()) {
        std::string field = s.value("field", std::string("reasoning_content"));
        if (!send_delta(Json{{field, *r}}, "null")) return false;
      } else if (auto tool = s.find("tool"); tool != s.end()) {
        Json call = Json{{"index", tool->value("index", 0)}};
        Json fn = Json::object();
        // The type goes with the id, so a later fragment without an id carries only the index and
        // its piece of name or arguments.
        if (tool->contains("id")) {
          call["id"] = (*tool)["id"];
          call["type"] = "function";
        }
        if (tool->contains("name")) fn["name"] = (*tool)["name"];
        if (tool->contains("arguments")) fn["arguments"] = (*tool)["arguments"];
        call["function"] = std::move(fn);
        if (!send_delta(Json{{"tool_calls", Json::array({std::move(call)})}}, "null")) return false;
      } else if (auto d = s.find("delay_ms"); d != s.end()) {
        if (!Sleep(d->get<int>())) return false;
      } else if (s.contains("break")) {
        cut = true;
        c.Abort();
        // Returning false also unwinds enclosing repeats, so neither finish reason nor end marker
        // follows the cut.
        return false;
      } else if (auto raw = s.find("raw"); raw != s.end()) {
        if (!send_body(raw->get<std::string>())) return false;
      } else if (auto rep = s.find("repeat"); rep != s.end()) {
        // A repeat of 3 around a repeat of 2 plays the inner steps six times.
        for (int i = 0; i < rep->get<int>(); i++) {
          if (!run(s["steps"])) return false;
        }
      }
    }
    return true;
  };
  if (reply.contains("steps") && !run(reply["steps"])) return false;
  (void)cut;
  std::string finish = FinishReasonOf(reply);
  if (!finish.empty() && !send_delta(Json::object(), base::JsonQuote(finish).c_str())) return false;
  // Usage follows the finish reason in an event of its own with an empty choices list. It depends
  // on the script alone, not on the stream_options of the request.
  if (auto u = reply.find("usage"); u != reply.end() && u->is_object()) {
    if (!send_event(prefix + "\"choices\":[],\"usage\":" + base::JsonWrite(UsageOf(*u)) + "}"))
      return false;
  }
  return send_body("data: [DONE]\n\n");
}

// Plays the same steps as Stream but collects them into one message, which goes out when the last
// step is done. Delays therefore hold up the whole answer.
bool Provider::Impl::WholeReply(base::ResponseWriter& c, const Json& reply,
                                const std::string& model, int64_t id) {
  std::string content, reasoning_content, reasoning;
  // Keyed by the tool index, so the calls come out in index order however their fragments were
  // mixed.
  std::map<int, Json> calls;
  bool cut = false;
  std::function<bool(const Json&)> run = [&](const Json& steps) {
    for (const Json& s : steps) {
      if (auto t = s.find("text"); t != s.end()) {
        content += t->get<std::string>();
      } else if (auto r = s.find("reasoning"); r != s.end()) {
        (s.value("field", std::string()) == "reasoning" ? reasoning : reasoning_content) +=
            r->get<std::string>();
      } else if (auto tool = s.find("tool"); tool != s.end()) {
        int index = tool->value("index", 0);
        Json& call = calls[index];
        // The map has just created this entry as null; it gets its empty strings here so that the
        // fragments can be appended below.
        if (call.is_null()) {
          call = Json{{"id", ""},
                      {"type", "function"},
                      {"function", Json{{"name", ""}, {"arguments", ""}}}};
        }
        // An id replaces the earlier one, while name and arguments grow: the pieces {"a" and :1}
        // join to {"a":1}.
        if (tool->contains("id")) call["id"] = (*tool)["id"];
        call["function"]["name"] =
            call["function"]["name"].get<std::string>() + tool->value("name", std::string());
        call["function"]["arguments"] = call["function"]["arguments"].get<std::string>() +
                                        tool->value("arguments", std::string());
      } else if (auto d = s.find("delay_ms"); d != s.end()) {
        if (!Sleep(d->get<int>())) return false;
      } else if (s.contains("break")) {
        // The run also returns false when Stop ends a delay. This flag tells the two apart: after
        // a break the half body is still sent, after a stop nothing is.
        cut = true;
        return false;
      } else if (auto rep = s.find("repeat"); rep != s.end()) {
        for (int i = 0; i < rep->get<int>(); i++) {
          if (!run(s["steps"])) return false;
        }
      }
    }
    return true;
  };
  if (reply.contains("steps") && !run(reply["steps"]) && !cut) return false;
  Json message = Json{{"role", "assistant"}, {"content", content}};
  if (!reasoning_content.empty()) message["reasoning_content"] = reasoning_content;
  if (!reasoning.empty()) message["reasoning"] = reasoning;
  if (!calls.empty()) {
    Json list = Json::array();
    for (auto& [i, call] : calls) list.push_back(call);
    message["tool_calls"] = std::move(list);
  }
  std::string finish = FinishReasonOf(reply);
  Json body = Json{
      {"id", fmt::format("chatcmpl-fake-{}", id)},
      {"object", "chat.completion"},
      {"created", kCreated},
      {"model", model},
      {"choices", Json::array({Json{{"index", 0},
                                    {"message", std::move(message)},
                                    {"finish_reason", finish.empty() ? Json() : Json(finish)}}})}};
  if (auto u = reply.find("usage"); u != reply.end() && u->is_object()) body["usage"] = UsageOf(*u);
  std::string text = base::JsonWrite(body);
  // For a body of 301 bytes the header announces 301 and 150 follow before the abort, so the
  // client sees a truncated response.
  if (cut) {
    // Promise the whole body, send half of it.
    if (c.StartStream(200, "application/json", static_cast<long long>(text.size()))) {
      (void)c.WriteChunk(std::string_view(text).substr(0, text.size() / 2));
    }
    c.Abort();
    return false;
  }
  return WriteWhole(c, 200, "application/json", text);
}

Provider::Provider() : impl_(std::make_shared<Impl>()) {}

// Stopping first joins the server's threads while impl_ is still alive; their handler holds only a
// raw pointer to it.
Provider::~Provider() { Stop(); }

base::Status Provider::Start(std::string_view addr) {
  std::string where(addr);
  if (where.empty() || where[0] == ':')
    where = "127.0.0.1" + where;  // loopback unless told otherwise
  base::HttpServer::Options opts;
  opts.max_body_bytes = kMaxRequestBody;
  auto server = std::make_unique<base::HttpServer>(opts);
  server->SetFallback(
      [impl = impl_.get()](base::ServerRequest& r, base::ResponseWriter& w) { impl->Serve(r, w); });
  if (auto st = server->Start(where); !st)
    return base::Fail(base::Wrap(st.error(), "fake provider"));
  // The port and the server are stored only after the start succeeded; a failed start leaves
  // nothing for Stop to shut down.
  std::lock_guard lock(impl_->mu);
  impl_->port = server->Port();
  impl_->server = std::move(server);
  return base::Ok();
}

void Provider::Stop() {
  Impl& m = *impl_;
  std::unique_ptr<base::HttpServer> server;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    // Taken out under the lock but shut down outside it: handlers need the same mutex to finish,
    // and joining them while holding it would deadlock. A second Stop finds no server and returns
    // early.
    server = std::move(m.server);
  }
  m.cv.notify_all();  // ends the delays
  if (!server) return;
  // Cuts what is still open and joins every thread.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  (void)server->Shutdown(ctx);
}

// The port is 0 until Start succeeds, so ask for the address after that.
std::string Provider::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", impl_->port); }

int Provider::Port() const { return impl_->port; }

base::Status Provider::LoadScript(const Json& script) { return impl_->LoadScript(script); }

void Provider::Enqueue(const Reply& reply) { Enqueue(reply.json()); }

void Provider::Enqueue(const Json& reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.push_back(reply);
}

// Stays in force until it is replaced or a script is loaded, however many requests use it.
void Provider::SetDefault(const Reply& reply) {
  std::lock_guard lock(impl_->mu);
  impl_->default_reply = reply.json();
}

void Provider::SetModels(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->mu);
  impl_->models = Json::array();
  for (auto& id : ids) impl_->models.push_back(std::move(id));
  // Cleared because it would otherwise still be sent instead of the new list.
  impl_->models_reply.reset();
}

// An empty key turns the check off again.
void Provider::RequireKey(std::string key) {
  std::lock_guard lock(impl_->mu);
  impl_->api_key = std::move(key);
}

// Counts queued replies only; the default is not included. Zero at the end of a test shows that
// the queue was used up.
size_t Provider::Pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->replies.size();
}

// Returns a copy, so the caller can look through it while the server keeps recording.
std::vector<RecordedRequest> Provider::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> Provider::ChatRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : Requests()) {
    std::string_view p = r.path;
    p = p.substr(0, p.find('?'));
    // 17 is the length of "/chat/completions". The recorded path may carry a query, which is cut
    // off first. Requests refused for their key or method are included too.
    if (p.size() >= 17 && p.substr(p.size() - 17) == "/chat/completions")
      out.push_back(std::move(r));
  }
  return out;
}

void Provider::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace qx::fake
