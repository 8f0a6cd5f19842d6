// POST /v1/responses, retrieval, cancellation and the turn webhook.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/server/api.h"
#include "harness/server/bridge.h"
#include "harness/server/server.h"
#include "harness/server/slash.h"

namespace qx::server {

// The decoded body of a create request. Json fields are null when the body lacks them, and the
// has_ flags tell a list that was given but empty from one that was not given. Turn keeps a plain
// pointer to this object, so it must live until the turn ends.
struct CreateRequest {
  std::string model;
  base::Json input;  // null when absent
  base::Json instructions;
  std::string previous_response_id;
  bool has_tools = false;
  base::Json tools;
  bool has_tool_choice = false;
  base::Json tool_choice;
  base::Json metadata;
  base::Json temperature, top_p, parallel_tool_calls, max_output_tokens, max_tool_calls;
  std::string safety_identifier, service_tier, prompt_cache_key, truncation;
  base::Json reasoning;
  std::string effort;
  bool stream = false;
  bool background = false;
  // Unset when the body omits it or sends null; HandleCreate then uses true.
  std::optional<bool> store;
  base::Json session;
  bool has_history = false;
  base::Json history;
};

namespace {

using base::Json;

// The request's fields; a wrong type fails like a body that does not
// decode.
base::Result<CreateRequest> ParseCreate(const Json& body) {
  if (!body.is_object()) return base::Fail("request body must be an object");
  CreateRequest r;
  auto get = [&](const char* key) -> const Json* {
    const Json* v = base::JsonFind(body, key);
    return v;
  };
  // Makes an absent key and an explicit null look the same, so the checks below need only one
  // test.
  auto raw = [&](const char* key) -> Json {
    const Json* v = get(key);
    return v ? *v : Json(nullptr);
  };
  bool store = true;
  // Every read in the list happens before the loop starts; the loop then reports the first failure
  // in the order written here.
  for (auto st : {base::JsonGet(body, "model", r.model),
                  base::JsonGet(body, "previous_response_id", r.previous_response_id),
                  base::JsonGet(body, "safety_identifier", r.safety_identifier),
                  base::JsonGet(body, "service_tier", r.service_tier),
                  base::JsonGet(body, "prompt_cache_key", r.prompt_cache_key),
                  base::JsonGet(body, "truncation", r.truncation),
                  base::JsonGet(body, "stream", r.stream),
                  base::JsonGet(body, "background", r.background),
                  base::JsonGet(body, "store", store)}) {
    if (!st) return base::Fail(st.error());
  }
  // The value was read into a plain bool above, which cannot express absence, so presence is
  // tested separately.
  if (const Json* s = get("store"); s && !s->is_null()) r.store = store;
  r.input = raw("input");
  r.instructions = raw("instructions");
  if (!r.instructions.is_null() && !r.instructions.is_string()) {
    return base::Fail("instructions must be a string");
  }
  // A null counts as not given, but an empty list sets has_tools and so reaches ApplyTools as a
  // list.
  if (const Json* t = get("tools"); t && !t->is_null()) {
    if (!t->is_array()) return base::Fail("tools must be a list");
    r.has_tools = true;
    r.tools = *t;
  }
  if (const Json* t = get("tool_choice"); t && !t->is_null()) {
    r.has_tool_choice = true;
    r.tool_choice = *t;
  }
  r.metadata = raw("metadata");
  if (!r.metadata.is_null() && !r.metadata.is_object()) return base::Fail("metadata must be an object");
  r.temperature = raw("temperature");
  r.top_p = raw("top_p");
  r.parallel_tool_calls = raw("parallel_tool_calls");
  r.max_output_tokens = raw("max_output_tokens");
  r.max_tool_calls = raw("max_tool_calls");
  for (const auto* num : {&r.temperature, &r.top_p}) {
    if (!num->is_null() && !num->is_number()) return base::Fail("temperature and top_p must be numbers");
  }
  for (const auto* num : {&r.max_output_tokens, &r.max_tool_calls}) {
    // A fraction such as 1.5 is refused here rather than cut to 1 later on.
    if (!num->is_null() && !num->is_number_integer()) {
      return base::Fail("max_output_tokens and max_tool_calls must be integers");
    }
  }
  if (!r.parallel_tool_calls.is_null() && !r.parallel_tool_calls.is_boolean()) {
    return base::Fail("parallel_tool_calls must be a bool");
  }
  r.reasoning = raw("reasoning");
  if (!r.reasoning.is_null()) {
    if (!r.reasoning.is_object()) return base::Fail("reasoning must be an object");
    // The effort is copied out for the agent, while the whole reasoning object is kept because the
    // record returns it unchanged.
    if (auto st = base::JsonGet(r.reasoning, "effort", r.effort); !st) return base::Fail(st.error());
  }
  // Passed on unchecked; only NewSession uses it, when the request starts a conversation.
  r.session = raw("kiv:session");
  if (const Json* h = get("kiv:history"); h && !h->is_null()) {
    if (!h->is_array()) return base::Fail("kiv:history must be a list");
    r.has_history = true;
    r.history = *h;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Input

struct ParsedInput {
  // Non-empty texts of the user messages, joined by newlines.
  std::string text;
  std::vector<tools::Image> images;
  // Answers to calls on which the session is paused; HandleCreate accepts them only in that state.
  std::vector<agent::ResumeInput> resume;
  // Assistant messages, reasoning and function calls given as input, which are added to the
  // history before the run.
  std::vector<llm::Message> prior;
};

// Checks form only and decodes nothing. The length must be a multiple of four, the alphabet is the
// standard one with plus and slash, and the empty string passes.
bool ValidBase64(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '=') {
      // Padding may stand only in the last two places. In "AB==" the first sign is at 2, and 2 + 2
      // < 4 is false, so it passes; in "A===" it is at 1, and 1 + 2 < 4 refuses it.
      if (i + 2 < s.size()) return false;
      ++pad;
      continue;
    }
    // Catches a letter after padding, as in "AB=A".
    if (pad > 0) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '+' || c == '/')) {
      return false;
    }
  }
  return pad <= 2;
}

// Splits a data URL into media type and payload: "data:image/png;base64,AAAA" gives "image/png"
// and "AAAA". The payload stays encoded, as tools::Image holds base64 text.
base::Result<tools::Image> ImageDataURL(std::string_view url) {
  if (url.substr(0, 5) != "data:") {
    std::string shown(url);
    // Keeps a very long URL from filling the error message.
    if (shown.size() > 64) shown = shown.substr(0, 64) + "…";
    return base::Fail(
        fmt::format("input_image only supports data URLs (got {})", base::Quote(shown)));
  }
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return base::Fail("malformed data URL");
  std::string media(url.substr(5, comma - 5));
  constexpr std::string_view kB64 = ";base64";
  // The suffix is cut from the media type when present. Without it the payload must still pass as
  // base64.
  if (media.size() >= kB64.size() && media.substr(media.size() - kB64.size()) == kB64) {
    media.resize(media.size() - kB64.size());
  }
  std::string_view data = url.substr(comma + 1);
  if (!ValidBase64(data)) return base::Fail("decode image: illegal base64 data");
  return tools::Image{media, std::string(data)};
}

// Texts of the parts joined without separator, and the images.
base::Status ParseContent(const Json* content, std::string* text,
                          std::vector<tools::Image>* images) {
  // Missing content is no error; the caller's text stays as it was.
  if (content == nullptr || content->is_null()) return base::Ok();
  if (content->is_string()) {
    *text = content->get<std::string>();
    return base::Ok();
  }
  if (!content->is_array()) return base::Fail("content must be a string or a list of parts");
  for (const auto& p : *content) {
    if (!p.is_object()) return base::Fail("content part must be an object");
    std::string type, t, url;
    for (auto st : {base::JsonGet(p, "type", type), base::JsonGet(p, "text", t)}) {
      if (!st) return base::Fail(st.error());
    }
    // The three type names are treated alike, so output from an earlier response can be sent back
    // as input. Part types matched by no branch are skipped.
    if (type == "text" || type == "input_text" || type == "output_text") {
      *text += t;
    } else if (type == "input_image") {
      // The URL may be a plain string or an object with a url key. If neither is there, url stays
      // empty and ImageDataURL refuses it.
      const Json* u = base::JsonFind(p, "image_url");
      if (u != nullptr && u->is_string()) url = u->get<std::string>();
      if (u != nullptr && u->is_object()) (void)base::JsonGet(*u, "url", url);
      auto img = ImageDataURL(url);
      if (!img) return base::Fail(img.error());
      // With a null list the image is still checked, then dropped.
      if (images) images->push_back(std::move(*img));
    }
  }
  return base::Ok();
}

// Sorts the input items into user text, images, answers to paused calls and prior assistant
// messages. Order is kept within each group but not between groups: an assistant item listed after
// a user message still ends up before it in the history.
base::Result<ParsedInput> ParseInput(const Json& input) {
  ParsedInput out;
  if (input.is_null() || (input.is_string() && input.get<std::string>().empty())) {
    return base::Fail("input is required");
  }
  if (input.is_string()) {
    out.text = input.get<std::string>();
    return out;
  }
  if (!input.is_array()) return base::Fail("input: input must be a string or a list of items");
  std::vector<std::string> texts;
  for (const auto& item : input) {
    // Puts the "input" context on each item's error, so all of them read alike.
    auto fail = [](const base::Error& e) { return base::Fail(base::Wrap(e, "input")); };
    if (!item.is_object()) return fail(base::Error("item must be an object"));
    std::string type, role, call_id, name, arguments, feedback;
    bool approved = false, dismiss = false;
    for (auto st : {base::JsonGet(item, "type", type), base::JsonGet(item, "role", role),
                    base::JsonGet(item, "call_id", call_id), base::JsonGet(item, "name", name),
                    base::JsonGet(item, "arguments", arguments),
                    base::JsonGet(item, "feedback", feedback),
                    base::JsonGet(item, "approved", approved),
                    base::JsonGet(item, "dismiss", dismiss)}) {
      if (!st) return fail(st.error());
    }
    // Accepts the short form of a message that has a role but no type.
    if (type.empty() && !role.empty()) type = "message";
    if (type == "message") {
      std::string text;
      std::vector<tools::Image> images;
      // Only user messages collect images; for other roles a null list makes ParseContent discard
      // them.
      if (auto st = ParseContent(base::JsonFind(item, "content"), &text,
                                 role == "user" ? &images : nullptr);
          !st) {
        return fail(st.error());
      }
      // Messages of a role other than user or assistant are checked for errors but add nothing.
      if (role == "user") {
        // Skipping empty texts keeps Join from adding blank lines.
        if (!text.empty()) texts.push_back(std::move(text));
        for (auto& img : images) out.images.push_back(std::move(img));
      } else if (role == "assistant") {
        llm::Message m;
        m.role = "assistant";
        m.content = std::move(text);
        out.prior.push_back(std::move(m));
      }
    } else if (type == "reasoning") {
      // The summary parts are joined into one reasoning text, carried by an assistant message
      // without content.
      llm::Message m;
      m.role = "assistant";
      if (const Json* sum = base::JsonFind(item, "summary"); sum && sum->is_array()) {
        for (const auto& p : *sum) {
          std::string t;
          (void)base::JsonGet(p, "text", t);
          m.reasoning += t;
        }
      }
      out.prior.push_back(std::move(m));
    } else if (type == "function_call") {
      // Each call becomes an assistant message of its own, even when several calls follow one
      // another.
      llm::Message m;
      m.role = "assistant";
      llm::ToolCall c;
      c.id = call_id;
      c.function.name = name;
      c.function.arguments = arguments;
      m.tool_calls.push_back(std::move(c));
      out.prior.push_back(std::move(m));
    } else if (type == "function_call_output" || type == "kiv:input_result") {
      agent::ResumeInput r;
      r.call_id = call_id;
      const Json* o = base::JsonFind(item, "output");
      if (o != nullptr && !o->is_null()) {
        // The output may be a string or a list of parts; its texts are kept and its images are
        // only checked.
        if (auto st = ParseContent(o, &r.output, nullptr); !st) return fail(st.error());
      }
      // Answers, approval, feedback and dismissal are read only from kiv:input_result; a
      // function_call_output that carries them has them ignored.
      if (type == "kiv:input_result") {
        if (const Json* a = base::JsonFind(item, "answers"); a && !a->is_null()) {
          if (!a->is_object()) return fail(base::Error("answers must be an object"));
          for (auto it = a->begin(); it != a->end(); ++it) r.answers[it.key()] = it.value();
        }
        r.approved = approved;
        r.feedback = feedback;
        r.dismiss = dismiss;
      }
      out.resume.push_back(std::move(r));
    }
  }
  out.text = base::Join(texts, "\n");
  return out;
}

// ---------------------------------------------------------------------------
// Records

Json Or(const Json& v, Json dflt) { return v.is_null() ? std::move(dflt) : v; }
// An empty string stands for a field that was not given, so the record shows null instead.
Json OrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// Every key of the record, in its fixed order, with null or a default where
// the request gave nothing.
Json BuildRecord(const CreateRequest& r, const std::string& id, Session& s, bool store) {
  Json j = Json::object();
  j["id"] = id;
  j["object"] = "response";
  // Provisional, like the status: Execute sets both again when the turn really starts, which may
  // be later for a background request.
  j["created_at"] = UnixNow();
  j["completed_at"] = nullptr;
  j["status"] = "in_progress";
  j["incomplete_details"] = nullptr;
  // Taken from the agent rather than the request, so it names the model in use after any switch.
  j["model"] = s.Root().ModelRef();
  j["previous_response_id"] = r.previous_response_id;
  j["instructions"] = r.instructions;
  j["output"] = Json::array();
  j["error"] = nullptr;
  j["tools"] = r.has_tools ? r.tools : Json::array();
  j["tool_choice"] = r.has_tool_choice ? r.tool_choice : Json("auto");
  j["truncation"] = r.truncation.empty() ? "auto" : r.truncation;
  j["parallel_tool_calls"] = Or(r.parallel_tool_calls, true);
  j["text"] = Json{{"format", Json{{"type", "text"}}}};
  // The default replaces only null, so an explicit 0 is kept.
  j["top_p"] = Or(r.top_p, 1);
  j["temperature"] = Or(r.temperature, 1);
  j["presence_penalty"] = 0;
  j["frequency_penalty"] = 0;
  j["top_logprobs"] = 0;
  j["reasoning"] = r.reasoning;
  j["usage"] = nullptr;
  j["max_output_tokens"] = r.max_output_tokens;
  j["max_tool_calls"] = r.max_tool_calls;
  // The resolved choice, not the request's optional value.
  j["store"] = store;
  j["background"] = r.background;
  j["service_tier"] = r.service_tier.empty() ? "default" : r.service_tier;
  j["metadata"] = Or(r.metadata, Json::object());
  j["safety_identifier"] = OrNull(r.safety_identifier);
  j["prompt_cache_key"] = OrNull(r.prompt_cache_key);
  j["kiv:session_id"] = s.ID();
  return j;
}

Json ErrorEventPayload(const std::string& message) {
  return ErrorPayloadJson(kInvalidRequest, message, "input");
}

// Sends one numbered event outside a bridge (before it exists, or when the
// turn failed before it could run).
void SendEvent(EventSink* sink, std::atomic<int64_t>& seq, Json ev) {
  Json out = Json::object();
  out["type"] = ev["type"];
  // Uses the session's counter, the one the bridge also counts on, so events sent before, through
  // and after the bridge form one sequence. The number is used up even when there is no sink.
  out["sequence_number"] = seq.fetch_add(1) + 1;
  for (auto it = ev.begin(); it != ev.end(); ++it) {
    // ev must not carry a sequence_number of its own, since copying it here would overwrite the
    // number just assigned.
    if (it.key() != "type") out[it.key()] = it.value();
  }
  if (sink) sink->Send(out["type"].get<std::string>(), base::JsonWrite(out));
}

// Has no sequence_number yet. Events meant for SendEvent stay that way, while those for the bridge
// get a 0 that the bridge replaces.
Json Event(std::string_view type) {
  Json ev = Json::object();
  ev["type"] = type;
  return ev;
}

// A status not named here, not just "completed", gives response.completed.
const char* FinalEventType(const std::string& status) {
  if (status == "failed") return "response.failed";
  if (status == "cancelled") return "response.cancelled";
  if (status == "incomplete") return "response.incomplete";
  return "response.completed";
}

}  // namespace

// ---------------------------------------------------------------------------
// One turn

struct Turn {
  Server* srv;
  std::shared_ptr<Session> s;
  // Not owned. HandleCreate holds the request through a shared pointer, and a background task
  // captures that pointer too.
  const CreateRequest* req;
  std::string resp_id;
  // The number TryClaim gave out; EndTurn and ReleaseClaim take it to name the claim they act on.
  uint64_t gen;
  bool store;
  ParsedInput input;
  // Null when the request does not stream. Otherwise it points into the queue of HandleCreate,
  // which joins the turn's thread before the queue goes away.
  EventSink* sink = nullptr;

  // Runs the turn; the record is `record` brought to its final state. A
  // failure (resume inputs that do not fit) rolls the id back.
  base::Result<Json> Execute(const base::ContextPtr& parent, Json record);
  // The agent's part of the turn: resume the paused calls, or run the user's
  // message. Every way of running the root agent for a request (goal loops
  // among them) goes here, so the bridge, the claim and the record stay the
  // same for all of them.
  base::Result<agent::TurnOutcome> Run(const base::ContextPtr& tctx);
  // A handled slash command: the record completed with the reply, stored;
  // the turn ends before the final event so that a client reacting to it
  // finds the conversation free.
  Json Reply(Json record, Bridge& bridge, const std::string& reply,
             const llm::StatsSnapshot& before);
};

namespace {

// The goal runner's end as a turn's: a pause travels as an error there.
base::Result<agent::TurnOutcome> FromGoalRun(agent::GoalRunResult r) {
  if (r.status) return agent::TurnOutcome{std::move(r.text), std::nullopt};
  // A pause is not a failure of the turn, so it is unpacked from the error into the outcome's
  // second field.
  if (const agent::PausedTurn* p = agent::AsPausedTurn(r.status.error())) {
    return agent::TurnOutcome{{}, *p};
  }
  return base::Fail(r.status.error());
}

}  // namespace

base::Result<agent::TurnOutcome> Turn::Run(const base::ContextPtr& tctx) {
  agent::Agent& root = s->Root();
  if (!input.resume.empty()) {
    // A resumed turn that ends is where a goal's continuation rounds begin,
    // as they would have after the turn had it not paused.
    auto r = root.Resume(tctx, std::move(input.resume));
    // An error or a new pause goes straight back; goal rounds continue only after a turn that
    // ended, starting from its text.
    if (!r || r->paused) return r;
    return FromGoalRun(root.ContinueGoal(tctx, std::move(r->text)));
  }
  if (!input.images.empty()) {
    // The text part comes first, followed by the images in the order of the input.
    std::vector<llm::Part> parts{llm::Part::Text(input.text)};
    for (const auto& img : input.images) parts.push_back(llm::Part::Image(img.mime, img.b64));
    auto r = root.RunTurnParts(tctx, std::move(parts), true);
    if (!r || r->paused) return r;
    return FromGoalRun(root.ContinueGoal(tctx, std::move(r->text)));
  }
  // Plain text, including a prompt made from a slash command, goes through the goal runner from
  // the start.
  return FromGoalRun(root.RunAutoGoal(tctx, input.text));
}

Json Turn::Reply(Json record, Bridge& bridge, const std::string& reply,
                 const llm::StatsSnapshot& before) {
  record["status"] = "completed";
  record["completed_at"] = UnixNow();
  // The counters run across turns, so usage is the difference between the snapshot taken at the
  // start and now.
  record["usage"] = UsageJson(before, s->Root().LLMStats());
  // The reply becomes the final message item, so a streaming client sees a command's answer in the
  // same events as a model's.
  record["output"] = bridge.Finish(reply);
  if (store) {
    (void)s->SaveHistory();
    // The sequence part of the id is the key under which HandleRetrieve looks for the snapshot.
    if (auto id = ParseRespID(resp_id)) (void)s->SaveSnap(id->seq, record);
  }
  s->EndTurn(gen);
  if (sink) {
    Json ev = Event(FinalEventType("completed"));
    ev["sequence_number"] = 0;
    ev["response"] = record;
    // Finish has already run, so Emit would drop this event.
    bridge.EmitFinal(std::move(ev));
  }
  return record;
}

// Order matters: the opening events go out first, then the bridge is installed, then a slash
// command or the agent runs, and the record is settled last. An error is returned only for a
// failed slash command or unfit resume inputs; other failures come back as a record with their
// status.
base::Result<Json> Turn::Execute(const base::ContextPtr& parent, Json record) {
  agent::Agent& root = s->Root();
  // Done before the model is written into the record, which therefore shows the refreshed default.
  if (req->model.empty()) s->RefreshDefaultClient();
  record["status"] = "in_progress";
  record["created_at"] = UnixNow();
  record["model"] = root.ModelRef();
  if (sink) {
    Json snap = record;
    Json ev = Event("response.created");
    ev["response"] = snap;
    // The bridge does not exist yet, so the event is sent directly.
    SendEvent(sink, s->EventSeq(), std::move(ev));
    ev = Event("response.in_progress");
    ev["response"] = std::move(snap);
    SendEvent(sink, s->EventSeq(), std::move(ev));
  }
  // Taken before any slash command, so model calls made by the command count towards this turn.
  llm::StatsSnapshot before = root.LLMStats();

  // Installed before a slash command runs, so the notices it causes (a goal
  // created, plan mode switched) reach the stream too.
  auto bridge = std::make_shared<Bridge>(&s->EventSeq(), sink);
  // The callbacks share ownership of the bridge and stay installed after this method returns, when
  // the sink may be gone. Finish makes a late callback return before touching the sink, so every
  // way out below must call it.
  root.SetOnContent([bridge](std::string_view t) { bridge->OnText(t); });
  root.SetOnReason([bridge](std::string_view t) { bridge->OnReasoning(t); });
  root.SetOnToolArgs([bridge](int i, std::string_view id, std::string_view name,
                              std::string_view d) { bridge->OnToolArgs(i, id, name, d); });
  root.SetOnToolEvent([bridge](const agent::ToolEvent& ev) { bridge->OnToolEvent(ev); });
  root.SetOnEvent([bridge](std::string_view kind, std::string_view detail) {
    // Each continuation round of a goal answers in a message of its own.
    if (kind == "goal") bridge->CloseText();
    bridge->OnAgentEvent(kind, detail);
  });

  auto [tctx, tcancel] = base::WithCancel(parent);
  // Gives the session the means to cancel this turn alone; cancelling tctx leaves the parent
  // untouched.
  s->BeginTurn(tcancel);
  // A slash command is part of the turn: compaction and plugin downloads are
  // cancelled like a model call, and a command that becomes a prompt runs
  // on without letting go of the conversation.
  if (input.resume.empty() && input.images.empty() && IsSlashCommand(input.text)) {
    auto cmd = RunSlashCommand(tctx, *s, input.text, srv->factory_);
    if (!cmd) {
      bridge->Finish(std::nullopt);
      // Takes back the id HandleCreate reserved, so the conversation's tail is not a response that
      // never came about.
      s->RollbackResp(resp_id);
      s->EndTurn(gen);
      tcancel();
      return base::Fail(cmd.error());
    }
    if (cmd->kind == SlashOutcome::Kind::kReply) {
      Json done = Reply(std::move(record), *bridge, cmd->text, before);
      tcancel();
      return done;
    }
    // Any other outcome is a prompt: it replaces the user's text and runs as an ordinary message.
    input.text = std::move(cmd->text);
  }

  base::Result<agent::TurnOutcome> out = Run(tctx);
  // Both flags are read before tcancel() is called below, because after that tctx reports done
  // even for a turn that ended normally.
  bool parent_done = parent->Done();
  // The goal runner ends quietly when a continuation round is cancelled; the
  // response still says what happened.
  bool turn_cancelled = tctx->Done();
  s->EndTurn(gen);
  tcancel();

  // The answers did not fit the paused calls, so no response is recorded and the id is given back,
  // letting the client retry from the same previous response.
  if (!out && base::Is(out.error(), agent::kResumeInputError)) {
    bridge->Finish(std::nullopt);
    s->RollbackResp(resp_id);
    return base::Fail(out.error());
  }
  record["completed_at"] = UnixNow();
  record["usage"] = UsageJson(before, root.LLMStats());

  std::optional<std::string> final_text;
  if (!out) {
    const base::Error& err = out.error();
    // With the parent done, whatever error came out counts as cancelled, for example a model call
    // that broke because the client left.
    if (base::Is(err, base::kCanceled) || parent_done) {
      record["status"] = "cancelled";
    } else if (err.Message().find("max tool steps") == std::string::npos) {
      // The step limit is recognised only by the words "max tool steps" in the message, so
      // changing that text in the agent would turn incomplete responses into failed ones.
      record["status"] = "failed";
      record["error"] = ErrorPayloadJson("model_error", err.Message(), "");
    } else {
      record["status"] = "incomplete";
      record["incomplete_details"] = Json{{"reason", "max_tool_calls"}};
    }
  } else if (out->paused) {
    const auto& calls = out->paused->calls;
    bool interaction = bridge->ReportPaused(calls);
    if (interaction) {
      // Lists all paused calls, client functions included, so the client can answer them together
      // in its next request.
      Json reqs = Json::array();
      for (const auto& c : calls) {
        reqs.push_back(Json{{"call_id", c.call_id},
                            {"name", c.name},
                            {"kind", c.kind},
                            {"arguments", c.arguments}});
      }
      Json details = Json{{"reason", "kiv:input_required"}, {"kiv_requests", reqs}};
      Json ev = Event("kiv:input_required");
      ev["sequence_number"] = 0;
      ev["kiv_input"] = details;
      // Must come before Finish, after which Emit sends nothing.
      bridge->Emit(std::move(ev));
      record["status"] = "incomplete";
      record["incomplete_details"] = std::move(details);
    } else {
      // When only client functions are pending, the response counts as completed; the client runs
      // them and returns function_call_output items.
      record["status"] = "completed";
    }
  } else if (turn_cancelled) {
    // The run ended without an error but was cancelled. final_text stays unset, so only what was
    // streamed appears in the output.
    record["status"] = "cancelled";
  } else {
    record["status"] = "completed";
    final_text = out->text;
  }
  record["output"] = bridge->Finish(final_text);

  if (store) {
    (void)s->SaveHistory();
    // Saved before the final event is sent, so a client that fetches the response on seeing that
    // event finds the snapshot.
    auto id = ParseRespID(resp_id);
    if (id) (void)s->SaveSnap(id->seq, record);
  }
  if (sink) {
    Json ev = Event(FinalEventType(record["status"].get<std::string>()));
    ev["sequence_number"] = 0;
    ev["response"] = record;
    bridge->EmitFinal(std::move(ev));
  }
  return record;
}

// ---------------------------------------------------------------------------
// Handlers

void Server::HandleCreate(base::ServerRequest& req, base::ResponseWriter& w) {
  auto body = DecodeJSON(req, w, kCreateBodyLimit);
  if (!body) return;
  auto parsed = ParseCreate(*body);
  if (!parsed) {
    return WriteError(w, 400, kInvalidRequest, "invalid JSON body: " + parsed.error().Message());
  }
  // Shared because a background task needs the request after this handler has returned.
  auto r = std::make_shared<CreateRequest>(std::move(*parsed));

  std::shared_ptr<Session> s;
  if (!r->previous_response_id.empty()) {
    auto id = ParseRespID(r->previous_response_id);
    if (!id) {
      return WriteError(w, 400, kInvalidRequest, "malformed previous_response_id",
                        "previous_response_id");
    }
    auto got = GetSession(id->conversation);
    if (!got) return WriteJSONError(w, got.error());
    s = *got;
    std::string tail = s->CurRespID();
    // A conversation is a single chain, so only its latest response can be continued. Naming an
    // older one gets 409 along with the current tail.
    if (tail != r->previous_response_id) {
      return WriteError(w, 409, kInvalidRequest,
                        fmt::format("previous_response_id {} is not the latest response (chain "
                                    "tail is {}); forking history is not supported",
                                    r->previous_response_id, tail),
                        "previous_response_id");
    }
  } else {
    auto made = NewSession(r->session);
    if (!made) {
      return WriteError(w, 500, kServerError, "create session: " + made.error().Message());
    }
    s = *made;
  }

  constexpr std::string_view kBusy =
      "a turn is already running in this session; cancel it (POST /v1/responses/{id}/cancel) or "
      "retry later";
  if (s->Root().IsRunning()) return WriteError(w, 409, kInvalidRequest, kBusy);
  // Both tests are needed: IsRunning asks the agent itself, while the claim reserves the session
  // from here on, through the setup below and before the agent starts.
  auto gen = s->TryClaim();
  if (!gen) return WriteError(w, 409, kInvalidRequest, kBusy);
  // The claim ends with this request unless a background task takes it.
  bool handed_over = false;
  // Releases the claim on every return below, the error answers included. handed_over is read when
  // the destructor runs, so setting it late still works.
  struct Release {
    Session* s;
    uint64_t gen;
    bool* handed_over;
    ~Release() {
      if (!*handed_over) s->ReleaseClaim(gen);
    }
  } release{s.get(), *gen, &handed_over};

  // Replaced before anything reads the history, so prior messages from the input are later
  // appended to this one.
  if (r->has_history) {
    if (auto st = s->OverrideHistory(r->history); !st) {
      return WriteError(w, 409, kInvalidRequest, "kiv:history: " + st.error().Message(),
                        "kiv:history");
    }
  }
  agent::Agent& root = s->Root();
  // Absent or empty instructions leave the session's system text as it is.
  if (r->instructions.is_string() && !r->instructions.get<std::string>().empty()) {
    root.SetSystemText(r->instructions.get<std::string>());
  }
  if (r->max_tool_calls.is_number_integer() && r->max_tool_calls.get<long long>() > 0) {
    // The cap keeps the cast to int in range: 5000000000 becomes 1073741824. Zero and negative
    // values never get here and leave the limit unchanged.
    root.SetMaxSteps(static_cast<int>(std::min<long long>(r->max_tool_calls.get<long long>(), 1 << 30)));
  }
  if (!r->prompt_cache_key.empty()) s->H().SetCacheKey(r->prompt_cache_key);
  // Comes before BuildRecord, which reads the model back from the agent.
  if (!r->model.empty()) s->TrySwitchModel(r->model);
  if (!r->effort.empty()) root.SetReasoningEffort(r->effort);
  // A null pointer means the request did not give the field, which differs from a pointer to an
  // empty list.
  if (auto st = s->ApplyTools(r->has_tools ? &r->tools : nullptr,
                              r->has_tool_choice ? &r->tool_choice : nullptr);
      !st) {
    return WriteError(w, 400, kInvalidRequest, st.error().Message(), "tools");
  }
  auto input = ParseInput(r->input);
  if (!input) return WriteError(w, 400, kInvalidRequest, input.error().Message(), "input");
  bool paused = root.HasPausedCalls();
  if (paused) {
    // A paused session can only go on by answering its calls, so plain text alone is refused.
    if (input->resume.empty()) {
      return WriteError(w, 400, kInvalidRequest,
                        "this session is paused awaiting interaction; submit kiv:input_result (or "
                        "function_call_output) items as input",
                        "input");
    }
    // Answers may not be mixed with new messages: Run takes the resume path whenever there are
    // answers and would leave the rest unused.
    if (!input->text.empty() || !input->images.empty() || !input->prior.empty()) {
      return WriteError(
          w, 400, kInvalidRequest,
          "session is paused; new input must only contain kiv:input_result / function_call_output "
          "items",
          "input");
    }
  } else {
    if (!input->resume.empty()) {
      return WriteError(w, 400, kInvalidRequest,
                        "no paused tool calls in this session; kiv:input_result items are only "
                        "valid while paused",
                        "input");
    }
    if (!input->prior.empty()) {
      // The prior messages go behind the existing history and the system text is passed back
      // unchanged. The user's own text is not added here, since the run brings it in.
      std::vector<llm::Message> h = root.History();
      for (auto& m : input->prior) h.push_back(std::move(m));
      root.RestoreFull(std::move(h), root.SystemText());
    }
  }
  if (r->stream && r->background) {
    return WriteError(w, 400, kInvalidRequest,
                      "background and stream cannot be combined on this server (background "
                      "results are retrieved via GET /v1/responses/{id})",
                      "stream");
  }

  bool store = r->store.value_or(true);
  std::string resp_id = s->NextResp();
  auto turn = std::make_shared<Turn>();
  turn->srv = this;
  turn->s = s;
  // A plain pointer; the shared pointer r keeps the request alive for as long as the turn needs
  // it.
  turn->req = r.get();
  turn->resp_id = resp_id;
  turn->gen = *gen;
  turn->store = store;
  turn->input = std::move(*input);
  Json record = BuildRecord(*r, resp_id, *s, store);

  if (r->background) {
    record["status"] = "queued";
    {
      std::lock_guard lock(mu_);
      if (closed_) return WriteError(w, 500, kServerError, "server is shutting down");
    }
    // Set before the task starts, so this handler's exit leaves the claim alone and the task
    // releases it.
    handed_over = true;
    WriteJSON(w, 200, record);
    // r is captured only to keep the request that turn->req points to alive. record is copied, so
    // the original is still there if Execute fails.
    tasks_.Go([this, turn, r, record]() mutable {
      // Runs under a background context, so the end of the request does not cancel the turn.
      auto out = turn->Execute(base::Background(), record);
      turn->s->ReleaseClaim(turn->gen);
      Json final_record;
      if (out) {
        final_record = std::move(*out);
      } else {
        final_record = record;
        final_record["status"] = "failed";
        final_record["completed_at"] = UnixNow();
        final_record["output"] = Json::array();
        final_record["error"] = ErrorEventPayload(out.error().Message());
        // The client already holds this id, so the failure is stored under it for HandleRetrieve
        // to return.
        if (auto id = ParseRespID(turn->resp_id)) (void)turn->s->SaveSnap(id->seq, final_record);
      }
      PostTurn(final_record);
    });
    return;
  }

  if (!r->stream) {
    // Runs on the request's own thread, with the request's context as parent.
    auto out = turn->Execute(req.Context(), std::move(record));
    // Execute fails only on bad slash commands or unfit answers, hence the 400. A model error
    // arrives as a record with status failed and is sent with 200.
    if (!out) return WriteError(w, 400, kInvalidRequest, out.error().Message(), "input");
    return WriteJSON(w, 200, *out);
  }

  // Streaming: the turn runs on its own thread and queues its events; this
  // thread writes them, so a slow client never holds the agent. While this
  // thread is idle the turn's thread writes what the socket takes at once.
  auto [sctx, scancel] = base::WithCancel(req.Context());
  // scancel doubles as the overflow callback, so a queue that passes its limit cancels the turn
  // through sctx.
  auto queue = std::make_shared<EventQueue>(stream_queue_limit_, scancel);
  turn->sink = queue.get();
  if (auto st = w.StartEventStream(200); !st) {
    // Nothing has run yet, so giving back the id is enough; the claim is released on return.
    s->RollbackResp(resp_id);
    return;
  }
  // The lambda uses this function's locals by reference, which holds because runner is joined
  // before they go away.
  std::jthread runner([&, sctx = sctx] {
    auto out = turn->Execute(sctx, record);
    if (!out) {
      // The bridge belongs to Execute and is done by now, so both closing events are sent
      // directly: first the error, then a response.failed with the full record.
      Json ev = Event("error");
      ev["error"] = ErrorEventPayload(out.error().Message());
      SendEvent(queue.get(), s->EventSeq(), std::move(ev));
      // Execute worked on a copy, so record is still as BuildRecord made it.
      Json failed = record;
      failed["status"] = "failed";
      failed["completed_at"] = UnixNow();
      failed["error"] = ErrorEventPayload(out.error().Message());
      Json fin = Event("response.failed");
      fin["response"] = std::move(failed);
      SendEvent(queue.get(), s->EventSeq(), std::move(fin));
    }
    // The end marker must be queued before Close, since Push drops anything that comes later.
    queue->SendRaw("data: [DONE]\n\n");
    queue->Close();
  });
  // False means nobody reads the stream any more. Without the cancel, the join below would wait
  // for the turn to run to its natural end.
  if (!queue->Drain(w)) scancel();
  // Events were lost, so the connection is broken off rather than ended like a complete stream.
  if (queue->Overflowed()) w.Abort();
  runner.join();
  scancel();
}

void Server::HandleRetrieve(base::ServerRequest& req, base::ResponseWriter& w) {
  std::string id = req.Param("id");
  auto rid = ParseRespID(id);
  if (!rid) return WriteError(w, 400, kInvalidRequest, "malformed response id");
  auto s = GetSession(rid->conversation);
  if (!s) return WriteJSONError(w, s.error());
  // The snapshot is tried first, because a turn stores it before its claim is released and may
  // still look like it is running.
  if (auto snap = (*s)->LoadSnap(rid->seq)) return WriteJSON(w, 200, *snap);
  if ((*s)->Running() && (*s)->CurRespID() == id) {
    Json j = Json::object();
    j["id"] = id;
    j["object"] = "response";
    j["created_at"] = UnixNow();
    j["status"] = "in_progress";
    j["output"] = Json::array();
    j["kiv:session_id"] = (*s)->ID();
    return WriteJSON(w, 200, j);
  }
  // A turn that completed with store set to false also ends up here, since no snapshot was written
  // for it.
  WriteError(w, 404, kNotFound,
             "response not found (it was never completed, or the server restarted while it was "
             "running)");
}

void Server::HandleCancel(base::ServerRequest& req, base::ResponseWriter& w) {
  std::string id = req.Param("id");
  auto rid = ParseRespID(id);
  if (!rid) return WriteError(w, 400, kInvalidRequest, "malformed response id");
  auto got = GetSession(rid->conversation);
  if (!got) return WriteJSONError(w, got.error());
  Session& s = **got;
  // Only the latest response can be cancelled; an older one has ended, and cancelling by its id
  // would hit a different turn.
  if (s.CurRespID() != id) {
    return WriteError(w, 404, kNotFound, "response id is not the current turn of this session");
  }
  constexpr auto kWait = std::chrono::seconds(5);
  // Waits only if there was a turn to cancel, and at most five seconds, so the answer usually
  // shows the settled state.
  if (s.CancelTurn()) s.WaitTurn(kWait);
  // A stored result wins, whatever its status: the turn may have completed just before the cancel
  // arrived.
  if (auto snap = s.LoadSnap(rid->seq)) return WriteJSON(w, 200, *snap);
  // Either sign means the session is still held, so the client is told the turn goes on rather
  // than given a cancelled status.
  if (s.Root().IsRunning() || s.Claimed()) {
    return WriteError(w, 409, kInvalidRequest,
                      "turn is still running " + base::FormatDuration(kWait) +
                          " after cancel (blocked in a slow or non-interruptible operation); it "
                          "was NOT stopped — retry cancel after it settles, or wait for the turn "
                          "to finish");
  }
  // Nothing runs and nothing was stored, as with store set to false, so a minimal cancelled
  // response is made up here.
  Json j = Json::object();
  j["id"] = id;
  j["object"] = "response";
  j["created_at"] = UnixNow();
  j["completed_at"] = UnixNow();
  j["status"] = "cancelled";
  j["output"] = Json::array();
  j["kiv:session_id"] = s.ID();
  WriteJSON(w, 200, j);
}

// ---------------------------------------------------------------------------
// Webhook

void Server::PostTurn(const Json& record) {
  // Without a hook address no notice is sent.
  if (hook_url_.empty()) return;
  auto num = [&](const char* key) -> int64_t {
    // The conditional yields a temporary, which the const reference keeps alive until the lambda
    // returns. A missing or null usage, as in a failed record, reports 0.
    const Json& u = record.contains("usage") ? record["usage"] : Json(nullptr);
    if (!u.is_object() || !u.contains(key) || !u[key].is_number_integer()) return 0;
    return u[key].get<int64_t>();
  };
  auto str = [&](const char* key) -> std::string {
    // The record is const, so indexing cannot create a missing key; contains must be asked first.
    if (!record.contains(key) || !record[key].is_string()) return "";
    return record[key].get<std::string>();
  };
  Json body = Json::object();
  body["type"] = "turn.settled";
  body["session_id"] = str("kiv:session_id");
  body["response_id"] = str("id");
  body["status"] = str("status");
  body["model"] = str("model");
  body["usage"] = Json{{"input_tokens", num("input_tokens")},
                       {"output_tokens", num("output_tokens")},
                       {"total_tokens", num("total_tokens")}};
  body["ts"] = TimeSeconds(std::chrono::system_clock::now());
  base::HttpRequest hr;
  hr.method = "POST";
  hr.url = hook_url_;
  // Serialised once, so the signature below covers exactly the bytes that are sent.
  hr.body = base::JsonWrite(body);
  hr.headers.emplace_back("Content-Type", "application/json");
  if (!hook_secret_.empty()) {
    // A receiver has to compute the HMAC over the raw body, before parsing it. Without a secret
    // the header is left out.
    hr.headers.emplace_back("X-KIV-Signature", "sha256=" + base::HmacSha256Hex(hook_secret_, hr.body));
  }
  hr.total_timeout = std::chrono::seconds(5);
  hr.connect_timeout = std::chrono::seconds(5);
  // Redirects are not followed, so the signed body goes only to the configured address.
  hr.max_redirects = 0;
  std::string resp_id = str("id");
  // Sent as a separate task, so a slow receiver does not hold up the caller. The request and the
  // id are captured by value because record may be gone by then.
  tasks_.Go([hr = std::move(hr), resp_id] {
    auto r = base::DefaultHttpClient().Do(base::Background(), hr);
    // There is one attempt; a failure is only logged and does not change the stored response.
    if (!r) {
      std::fprintf(stderr, "turn webhook 投递失败(%s): %s\n", resp_id.c_str(),
                   r.error().Message().c_str());
    }
  });
}

}  // namespace qx::server
