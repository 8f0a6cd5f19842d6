/*
 * Runs a JavaScript script given in a tool call and lets it start subagents. RunWorkflow checks
 * the arguments, creates one RunCtx and hands it to the host functions; the script's agent() calls
 * then go through the cap and the gate to Manager::Subagent, and parallel and pipeline gather the
 * promises. Option objects leave the script through ToJson, and a structured answer comes back
 * through ExtractAnswer, ValidateSchema and FromJson. A failed subagent becomes null, while a
 * fatal hook error is kept in RunCtx and fails every batch that ends after it. The interpreter is
 * destroyed before the call returns, which ends unawaited work.
 */
#include "harness/agent/workflow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/json_value.h"
#include "base/strings.h"
#include "harness/js/interp.h"

namespace qx::agent {

namespace {

using js::Interp;
using js::Value;

// ---------------------------------------------------------------------------
// Values between the script and JSON

// Limits of a script value converted for the host (an agent's options): a
// value may share one array many times over, or nest a million deep. Each
// value counts 16 bytes and the bytes of its text.
constexpr int64_t kMaxJsonBytes = 1 << 20;
constexpr int kMaxJsonDepth = 128;

// Null once `budget` bytes are spent or nesting passes kMaxJsonDepth; the
// caller checks the budget.
base::Json ToJson(const Value& v, int64_t* budget, int depth = 0) {
  *budget -= 16;
  if (v.IsString()) *budget -= static_cast<int64_t>(v.AsString().size());
  // Passing the depth limit also forces the budget negative, so the caller has one sign for both
  // limits. The null result alone would not do, because null is also a proper conversion.
  if (*budget < 0 || depth > kMaxJsonDepth) {
    *budget = -1;
    return nullptr;
  }
  switch (v.kind()) {
    case js::Kind::kBool:
      return v.AsBool();
    case js::Kind::kNumber: {
      double d = v.AsNumber();
      // Whole numbers stay integers, so "integer" schemas and the result
      // text see 3, not 3.0.
      if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15) {
        return static_cast<int64_t>(d);
      }
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case js::Kind::kString:
      return std::string(v.AsString());
    case js::Kind::kArray: {
      base::Json out = base::Json::array();
      for (const Value& e : v.AsArray()) {
        out.push_back(ToJson(e, budget, depth + 1));
        // Stopping at the first overrun is what bounds the work: without it a million-element
        // array would be walked to the end after the budget was gone.
        if (*budget < 0) return nullptr;
      }
      return out;
    }
    case js::Kind::kObject: {
      base::Json out = base::Json::object();
      // Keys count too, so {a: 1} costs 33: 16 for the object, 1 for the key and 16 for the
      // number.
      for (const auto& p : v.AsObject()) {
        *budget -= static_cast<int64_t>(p.key.AsString().size());
        out[std::string(p.key.AsString())] = ToJson(p.val, budget, depth + 1);
        if (*budget < 0) return nullptr;
      }
      return out;
    }
    default:
      return nullptr;
  }
}

Value FromJson(const base::Json& j) {
  if (j.is_boolean()) return Value::Bool(j.get<bool>());
  if (j.is_number()) return Value::Number(j.get<double>());
  if (j.is_string()) return Value::String(j.get_ref<const std::string&>());
  if (j.is_array()) {
    std::vector<Value> elems;
    elems.reserve(j.size());
    for (const auto& e : j) elems.push_back(FromJson(e));
    return Value::Array(std::move(elems));
  }
  if (j.is_object()) {
    std::vector<std::pair<std::string, Value>> members;
    members.reserve(j.size());
    for (const auto& [k, e] : j.items()) members.emplace_back(k, FromJson(e));
    return Value::Object(std::move(members));
  }
  return Value();
}

// A progress line is one line on a screen: an array's text is built and
// kept only so far.
constexpr size_t kMaxEventText = 16 << 10;
std::string EventText(std::string text) {
  if (text.size() > kMaxEventText) return base::ClipRunes(text, kMaxEventText);
  return text;
}

// ---------------------------------------------------------------------------
// Schema

// Compact JSON with object keys sorted, for equality.
void Canonical(std::string& out, const base::Json& j) {
  // Sorting makes {"b":1,"a":2} and {"a":2,"b":1} the same text. Array elements keep their order,
  // since that order is part of the value.
  if (j.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : j.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    out += '{';
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      base::JsonAppendString(out, keys[i]);
      out += ':';
      Canonical(out, j.at(keys[i]));
    }
    out += '}';
  } else if (j.is_array()) {
    out += '[';
    for (size_t i = 0; i < j.size(); ++i) {
      if (i > 0) out += ',';
      Canonical(out, j[i]);
    }
    out += ']';
  } else {
    out += j.dump();
  }
}

bool SameJson(const base::Json& a, const base::Json& b) {
  std::string x, y;
  Canonical(x, a);
  Canonical(y, b);
  return x == y;
}

// ValidateSchema refuses a schema with any other key, so a new keyword needs an entry here as well
// as a check there. description is accepted and has no effect.
constexpr std::string_view kSchemaKeys[] = {"type",  "properties", "required", "additionalProperties",
                                            "items", "enum",       "const",    "oneOf",
                                            "description"};

base::Status CheckType(const base::Json& v, std::string_view type) {
  bool ok = false;
  if (type == "null") {
    ok = v.is_null();
  } else if (type == "boolean") {
    ok = v.is_boolean();
  } else if (type == "number") {
    ok = v.is_number();
  } else if (type == "integer") {
    ok = v.is_number_integer() || (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
  } else if (type == "string") {
    ok = v.is_string();
  } else if (type == "array") {
    ok = v.is_array();
  } else if (type == "object") {
    ok = v.is_object();
  } else {
    return base::Fail(fmt::format("unsupported schema type {}", base::Quote(type)));
  }
  if (!ok) return base::Fail(fmt::format("value is not of type {}", base::Quote(type)));
  return {};
}

}  // namespace

// Each keyword present is checked in turn, and the first failure is returned; a schema that is
// empty or not an object accepts any value. Recursion adds the path on the way back, so a wrong
// third element of a member "a" reads: property "a": item 2: value is not of type "string".
base::Status ValidateSchema(const base::Json& value, const base::Json& schema) {
  if (!schema.is_object() || schema.empty()) return {};
  // Done before the value is looked at, but only for this level: a nested schema has its keys
  // checked when a value reaches it, so one under an absent property is not examined.
  for (const auto& [k, _] : schema.items()) {
    if (std::find(std::begin(kSchemaKeys), std::end(kSchemaKeys), k) == std::end(kSchemaKeys)) {
      return base::Fail(fmt::format(
          "schema key {} is not allowed (only "
          "type/properties/required/additionalProperties/items/enum/const/oneOf)",
          base::Quote(k)));
    }
  }
  if (const auto* c = base::JsonFind(schema, "const")) {
    if (!SameJson(value, *c)) return base::Fail("value does not equal const");
  }
  if (const auto* e = base::JsonFind(schema, "enum"); e && e->is_array()) {
    bool found = false;
    for (const auto& opt : *e) found = found || SameJson(value, opt);
    if (!found) return base::Fail("value is not one of enum");
  }
  if (const auto* t = base::JsonFind(schema, "type"); t && t->is_string()) {
    if (auto s = CheckType(value, t->get_ref<const std::string&>()); !s) return s;
  }
  // Exactly one alternative must accept the value: 3 against {"type":"integer"} and
  // {"type":"number"} matches both and fails. An alternative with a disallowed key counts as not
  // matching, since its own error is dropped.
  if (const auto* o = base::JsonFind(schema, "oneOf"); o && o->is_array()) {
    int matched = 0;
    for (const auto& sub : *o) {
      if (sub.is_object() && ValidateSchema(value, sub)) ++matched;
    }
    if (matched != 1) return base::Fail(fmt::format("value matches {} of oneOf, not exactly one", matched));
  }
  const base::Json* props = base::JsonFind(schema, "properties");
  if (props && props->is_object()) {
    if (!value.is_object()) return base::Fail("value is not an object");
    for (const auto& [name, sub] : props->items()) {
      const base::Json* member = base::JsonFind(value, name);
      if (!member || !sub.is_object()) continue;
      if (auto s = ValidateSchema(*member, sub); !s) {
        return base::Fail(fmt::format("property {}: {}", base::Quote(name), s.error().Message()));
      }
    }
  }
  if (const auto* req = base::JsonFind(schema, "required"); req && req->is_array()) {
    if (!value.is_object()) return base::Fail("value is not an object");
    for (const auto& name : *req) {
      if (!name.is_string()) continue;
      if (!base::JsonFind(value, name.get_ref<const std::string&>())) {
        return base::Fail(fmt::format("missing required property {}",
                                      base::Quote(name.get_ref<const std::string&>())));
      }
    }
  }
  // Only a literal false has an effect. Without a properties object no name is known, so any
  // member at all is refused and just the empty object passes.
  if (const auto* ap = base::JsonFind(schema, "additionalProperties");
      ap && ap->is_boolean() && !ap->get<bool>()) {
    if (!value.is_object()) return base::Fail("value is not an object");
    for (const auto& [name, _] : value.items()) {
      if (!props || !props->is_object() || !base::JsonFind(*props, name)) {
        return base::Fail(fmt::format("property {} is not allowed", base::Quote(name)));
      }
    }
  }
  if (const auto* items = base::JsonFind(schema, "items"); items && items->is_object()) {
    if (!value.is_array()) return base::Fail("value is not an array");
    for (size_t i = 0; i < value.size(); ++i) {
      if (auto s = ValidateSchema(value[i], *items); !s) {
        return base::Fail(fmt::format("item {}: {}", i, s.error().Message()));
      }
    }
  }
  return {};
}

namespace {

// The first balanced object from the first "{", braces inside strings not
// counted; empty when it never closes.
std::string_view FirstBalancedObject(std::string_view text) {
  // In x {"a":"}"} y the brace inside the string leaves depth at 1, and the last one brings it to
  // 0, giving {"a":"}"}. Scanning starts at the first brace, so quote marks in the prose before it
  // are not taken for strings.
  size_t start = text.find('{');
  if (start == std::string_view::npos) return {};
  int depth = 0;
  bool in_string = false;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, i - start + 1);
    }
  }
  return {};
}

}  // namespace

// Tries the whole text, then each fenced block, then the first balanced object, and returns the
// first candidate that parses as an object and satisfies the schema. Null means none did; it
// cannot be mistaken for an answer, as answers are objects.
base::Json ExtractAnswer(std::string_view text, const base::Json& schema) {
  std::vector<std::string_view> candidates;
  std::string_view whole = base::TrimSpace(text);
  if (whole.starts_with('{')) candidates.push_back(whole);
  // The pieces between ``` marks: every other piece, starting with the
  // second, is inside a fence.
  std::vector<std::string> pieces = base::Split(text, "```");
  std::vector<std::string> fenced;
  for (size_t i = 1; i < pieces.size(); i += 2) {
    std::string_view p = base::TrimSpace(pieces[i]);
    if (p.starts_with("json")) p = base::TrimSpace(p.substr(4));
    if (p.starts_with('{') && p.ends_with('}')) fenced.emplace_back(p);
  }
  // The views are taken only after fenced has stopped growing: adding to it could move its strings
  // and leave earlier views dangling.
  for (const auto& f : fenced) candidates.push_back(f);
  if (auto b = FirstBalancedObject(text); !b.empty()) candidates.push_back(b);
  for (std::string_view c : candidates) {
    auto j = base::JsonParse(c);
    if (!j || !j->is_object()) continue;
    if (!ValidateSchema(*j, schema)) continue;
    return std::move(*j);
  }
  return nullptr;
}

namespace {

constexpr std::string_view kAllowedOpts[] = {"label", "phase", "schema", "provider", "model"};

// The 8-wide gate: a counting semaphore whose wait ends with the context.
class Gate {
 public:
  explicit Gate(int n) : free_(n) {}
  // True means one place was taken and the caller must call Release once; false means the context
  // ended and nothing was taken.
  bool Acquire(const base::ContextPtr& ctx) {
    // Waiters sleep until a place frees or the context ends; with 56
    // waiting that is no wake-ups at all instead of a poll each.
    uint64_t id = ctx->OnCancel([this] {
      { std::lock_guard lock(mu_); }
      // Taking and dropping the lock first closes a gap: a waiter that has just seen its context
      // alive but is not yet asleep holds the mutex, so this notification cannot fall between its
      // check and its sleep and be lost.
      cv_.notify_all();
    });
    if (id == 0) return false;
    bool got = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return free_ > 0 || ctx->Done(); });
      // Checked again because both can be true at once; an ended context leaves the free place to
      // another waiter.
      if (free_ > 0 && !ctx->Done()) {
        --free_;
        got = true;
      }
    }
    // The callback captures this, so it has to be removed before leaving. mu_ is already released
    // here, since the callback locks it too.
    ctx->RemoveOnCancel(id);
    return got;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    // All: a woken waiter whose context has ended passes the place on.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The state of one workflow call, shared by its host functions.
struct RunCtx {
  Manager* mgr = nullptr;
  Agent* caller = nullptr;
  std::string name;
  Gate gate{kWorkflowGate};

  std::mutex mu;
  int used = 0;     // sub-agents started; never goes down
  int pending = 0;  // agent() promises whose work has not ended
  std::optional<base::Error> fail_err;  // the first fatal hook error

  // Keeps only the first error for the batches but returns the one just made, so each call still
  // reports its own cause.
  base::Error Fatal(std::string msg) {
    base::Error err(std::move(msg));
    std::lock_guard lock(mu);
    if (!fail_err) fail_err = err;
    return err;
  }
  std::optional<base::Error> FailErr() {
    std::lock_guard lock(mu);
    return fail_err;
  }
  // Emits a "phase" event on the calling agent, outside the script lock.
  void Phase(Interp& in, const std::string& text) {
    in.Unlocked([&] { caller->Emit("phase", text); });
  }
};

// An exceeded cap, an ended context or a refused option comes back as an error. A subagent that
// fails, or whose answer does not fit the schema, gives null instead, so the script can carry on.
base::Result<Value> RunAgent(Interp& in, RunCtx& rc, std::string prompt, const base::Json& opts) {
  {
    // The check and the increment share one lock, so two agents cannot both take the last slot.
    // The slot is counted before the gate, so waiting agents count as well.
    std::lock_guard lock(rc.mu);
    if (rc.used >= kWorkflowCap) {
      base::Error err(fmt::format(
          "workflow agent cap reached ({} concurrent agents total); refusing to start more",
          kWorkflowCap));
      // Set directly rather than through Fatal, which would lock rc.mu a second time on this
      // thread.
      if (!rc.fail_err) rc.fail_err = err;
      return base::Fail(err);
    }
    ++rc.used;
  }
  // The wait must not hold the script lock: an agent inside the gate needs that lock to finish and
  // free its place, so a waiter holding it would block both.
  if (!in.Unlocked([&] { return rc.gate.Acquire(in.Context()); })) {
    return base::Fail(in.Context()->Err());
  }
  struct Release {
    Gate* g;
    ~Release() { g->Release(); }
  } release{&rc.gate};

  std::string label = "workflow-agent";
  std::optional<std::string> phase;
  const base::Json* schema = nullptr;
  if (opts.is_object()) {
    for (const auto& [key, val] : opts.items()) {
      if (std::find(std::begin(kAllowedOpts), std::end(kAllowedOpts), key) ==
          std::end(kAllowedOpts)) {
        return base::Fail(rc.Fatal(fmt::format(
            "agent() opts.{} is rejected (allowed: label, phase, schema, provider, model)", key)));
      }
    }
    if (const auto* l = base::JsonFind(opts, "label"); l && l->is_string() && !l->empty()) {
      label = l->get<std::string>();
    }
    if (const auto* p = base::JsonFind(opts, "phase"); p && p->is_string()) {
      phase = p->get<std::string>();
    }
    if (const auto* s = base::JsonFind(opts, "schema"); s && s->is_object()) schema = s;
  }
  std::string shown = phase ? "[" + *phase + "] " + label : label;
  if (phase) rc.Phase(in, shown);
  if (schema) prompt += kSchemaPromptSuffix;

  // The sub-agent thinks with the script lock released, so the script and
  // the other sub-agents go on meanwhile.
  auto r = in.Unlocked([&] {
    return rc.mgr->Subagent(in.Context(), *rc.caller, label, std::move(prompt), /*background=*/false);
  });
  if (!r) {
    rc.Phase(in, shown + " ✗ 子代理失败: " + r.error().Message());
    return Value();
  }
  if (!schema) return Value::String(std::move(r->text));
  base::Json answer = ExtractAnswer(r->text, *schema);
  if (answer.is_null()) {
    rc.Phase(in, shown + " ✗ 最终消息未含符合 schema 的 JSON 对象（详见上方输出或重试该子任务）");
    return Value();
  }
  return FromJson(answer);
}

// Awaits each promise in order; a failure gives null in its place. Then
// the fatal-error rule: a batch that ends after a fatal hook error fails
// with it.
base::Result<Value> Gather(Interp& in, RunCtx& rc, const std::vector<Value>& promises) {
  // Every promise is awaited even after one fails, so three of which the second fails give [a,
  // null, c], and the batch is over when the error check runs.
  std::vector<Value> out;
  out.reserve(promises.size());
  for (const Value& p : promises) {
    auto r = in.Await(p);
    out.push_back(r ? std::move(*r) : Value());
  }
  if (auto err = rc.FailErr()) return base::Fail(*err);
  return Value::Array(std::move(out));
}

// Each function holds its own reference to rc, so the state lives as long as any of them or a task
// they started.
js::HostTable WorkflowHost(const std::shared_ptr<RunCtx>& rc) {
  js::HostTable host;
  host["agent"] = [rc](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    Value p = js::Arg(args, 0);
    if (!p.IsString() || base::TrimSpace(p.AsString()).empty()) {
      return base::Fail(js::MakeRuntimeError("agent(prompt, opts?) expects a non-empty string prompt"));
    }
    std::string prompt(p.AsString());
    base::Json opts;
    if (Value o = js::Arg(args, 1); o.IsObject()) {
      int64_t budget = kMaxJsonBytes;
      opts = ToJson(o, &budget);
      if (budget < 0) {
        return base::Fail(js::MakeRuntimeError(
            fmt::format("agent() opts too large (at most {} KiB, nested at most {} deep)",
                        kMaxJsonBytes >> 10, kMaxJsonDepth)));
      }
    }
    {
      // Counted before the task exists, so a call whose task has not begun is already visible as
      // unawaited work.
      std::lock_guard lock(rc->mu);
      ++rc->pending;
    }
    return in.Go([rc, prompt = std::move(prompt), opts = std::move(opts)](Interp& in) mutable {
      struct Done {
        RunCtx* rc;
        ~Done() {
          std::lock_guard lock(rc->mu);
          --rc->pending;
        }
      } done{rc.get()};
      return RunAgent(in, *rc, std::move(prompt), opts);
    });
  };
  host["parallel"] = [rc](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    Value thunks = js::Arg(args, 0);
    if (!thunks.IsArray()) {
      return base::Fail(js::MakeRuntimeError("parallel(thunks) expects an array of zero-argument functions"));
    }
    auto items = thunks.AsArray();
    // All items are checked before the first is started, so one bad entry starts nothing.
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].IsFunction()) {
        return base::Fail(js::MakeRuntimeError(fmt::format("parallel item {} is not a function", i)));
      }
    }
    return in.Go([rc, thunks](Interp& in) -> base::Result<Value> {
      std::vector<Value> promises;
      for (const Value& f : thunks.AsArray()) {
        promises.push_back(in.Go([f](Interp& in) { return in.CallValue(f, {}); }));
      }
      return Gather(in, *rc, promises);
    });
  };
  host["pipeline"] = [rc](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    Value items = js::Arg(args, 0);
    if (!items.IsArray()) {
      return base::Fail(js::MakeRuntimeError("pipeline(items, ...stages) expects an array as its first argument"));
    }
    std::vector<Value> stages;
    for (size_t i = 1; i < args.size(); ++i) {
      if (!args[i].IsFunction()) {
        return base::Fail(js::MakeRuntimeError(fmt::format("pipeline stage {} is not a function", i - 1)));
      }
      stages.push_back(args[i]);
    }
    return in.Go([rc, items, stages = std::move(stages)](Interp& in) -> base::Result<Value> {
      std::vector<Value> promises;
      auto list = items.AsArray();
      for (size_t i = 0; i < list.size(); ++i) {
        Value item = list[i];
        // Each item runs through the stages in a task of its own, with no barrier between stages:
        // one item may be in stage 1 while another is still in stage 0.
        promises.push_back(in.Go([item, i, stages](Interp& in) -> base::Result<Value> {
          Value cur = item;
          for (const Value& stage : stages) {
            // For items [10] and stages x => x + 1 and (x, item) => x * item, cur goes 10, 11,
            // 110. The original item and its index are passed to each stage alongside cur.
            auto r = in.CallValue(stage, {cur, item, Value::Number(static_cast<double>(i))});
            // Skips the item's remaining stages; Gather then puts null in its place.
            if (!r) return base::Fail(r.error());
            cur = std::move(*r);
          }
          return cur;
        }));
      }
      return Gather(in, *rc, promises);
    });
  };
  host["phase"] = [rc](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    if (args.empty()) return Value();
    rc->Phase(in, EventText(js::ToString(args[0], kMaxEventText)));
    return Value();
  };
  host["log"] = [rc](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    std::string text = "[" + rc->name + "]";
    for (const Value& v : args) {
      // Stops adding arguments once past the limit; EventText trims what is over. log("a", 2) in a
      // workflow named docs gives "[docs] a 2".
      if (text.size() > kMaxEventText) break;
      text += " " + js::ToString(v, kMaxEventText);
    }
    if (args.empty()) text += " ";
    rc->Phase(in, EventText(std::move(text)));
    return Value();
  };
  return host;
}

}  // namespace

base::Result<tools::Result> RunWorkflow(Manager& mgr, Agent& caller, const base::ContextPtr& ctx,
                                        std::string_view args) {
  auto decoded = tools::DecodeJSON(args);
  if (!decoded) return base::Fail(decoded.error());
  const base::Json& a = *decoded;
  std::string script;
  if (const auto* s = base::JsonFind(a, "script"); s && s->is_string()) script = s->get<std::string>();
  if (base::TrimSpace(script).empty()) {
    return base::Fail("script is required (plain JavaScript body, ends with return <json-value>)");
  }
  const base::Json* meta = base::JsonFind(a, "meta");
  if (!meta || meta->is_null()) return base::Fail("meta is required (name + description)");
  const base::Json* name = meta->is_object() ? base::JsonFind(*meta, "name") : nullptr;
  const base::Json* desc = meta->is_object() ? base::JsonFind(*meta, "description") : nullptr;
  if (!name || !name->is_string() || base::TrimSpace(name->get_ref<const std::string&>()).empty() ||
      !desc || !desc->is_string() || base::TrimSpace(desc->get_ref<const std::string&>()).empty()) {
    return base::Fail("meta requires non-empty name and description strings");
  }
  if (name->get_ref<const std::string&>().find(' ') != std::string::npos) {
    return base::Fail("meta.name must be short kebab-case (no spaces)");
  }

  auto rc = std::make_shared<RunCtx>();
  rc->mgr = &mgr;
  rc->caller = &caller;
  rc->name = name->get<std::string>();

  js::Options opts;
  opts.max_steps = kWorkflowMaxSteps;
  opts.max_alloc_bytes = kWorkflowMaxAllocBytes;
  auto in = Interp::New(WorkflowHost(rc), ctx, opts);
  const base::Json* script_args = base::JsonFind(a, "args");
  // args is always an object in the script, so reading a member when none were passed gives
  // undefined instead of throwing.
  in->Global().Declare("args", script_args && script_args->is_object() ? FromJson(*script_args)
                                                                       : Value::Object({}));
  std::string text;
  std::optional<base::Error> failure;
  {
    auto r = in->RunEval(script);
    if (r) {
      // The result may share one array many times over; its text stops
      // where the run's allocation budget would have.
      text = r->IsUndefined() ? "null" : js::JSONStringify(*r, kWorkflowMaxAllocBytes);
      // A text longer than the limit may have been cut off by JSONStringify and no longer be whole
      // JSON, so it is dropped and reported as a failure.
      if (text.size() > kWorkflowMaxAllocBytes) {
        text.clear();
        failure = js::MakeRuntimeError("result too large");
      }
    } else {
      failure = r.error();
    }
  }
  int unawaited = 0;
  {
    // Read before the interpreter is destroyed: cancelled tasks lower pending as they end, so
    // afterwards the count would be lost.
    std::lock_guard lock(rc->mu);
    unawaited = rc->pending;
  }
  // Cancels what the script left running and waits for it: no sub-agent of
  // this call goes on spending after it returns.
  in.reset();
  // A cancelled call reports the cancellation, whatever the script made of
  // its failed sub-agents.
  if (ctx->Done()) return base::Fail(ctx->Err());
  // Comes after the cancellation check, so a script error caused by cancelling is not reported as
  // a script failure.
  if (failure) return base::Fail(base::Wrap(*failure, "workflow script failed"));
  if (unawaited > 0) text += fmt::format("\n({} unawaited agents were cancelled)", unawaited);
  return tools::TextResult(std::move(text));
}

void RegisterWorkflowTool(tools::Registry& reg, Manager& mgr, Agent& agent) {
  // The handler keeps raw pointers, so the manager and the agent must outlive the registry entry.
  Manager* m = &mgr;
  Agent* a = &agent;
  reg.Register("workflow", [m, a](const base::ContextPtr& ctx, std::string_view args) {
    return RunWorkflow(*m, *a, ctx, args);
  });
}

}  // namespace qx::agent
