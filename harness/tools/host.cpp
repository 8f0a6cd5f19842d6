/*
 * Converts questions to and from JSON and answers for a session without a user. The writer leaves
 * out empty optional fields and the reader keeps the defaults for them, so a question survives the
 * round trip. NoopHost replies at once and never waits; its refusals carry text that tells the
 * model how to go on.
 */
#include "harness/tools/host.h"

#include <utility>

#include "base/json_value.h"

namespace qx::tools {

base::Json QuestionToJson(const Question& q) {
  base::Json j = base::Json::object();
  j["id"] = q.id;
  j["question"] = q.question;
  if (!q.header.empty()) j["header"] = q.header;
  if (!q.options.empty()) {
    base::Json opts = base::Json::array();
    for (const Option& o : q.options) {
      base::Json oj = base::Json::object();
      oj["label"] = o.label;
      if (!o.description.empty()) oj["description"] = o.description;
      opts.push_back(std::move(oj));
    }
    j["options"] = std::move(opts);
  }
  if (q.multi_select) j["multi_select"] = true;
  return j;
}

base::Result<Question> QuestionFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("question must be an object");
  Question q;
  if (auto st = base::JsonGet(j, "id", q.id); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "question", q.question); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "header", q.header); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "multi_select", q.multi_select); !st) {
    return base::Fail(st.error());
  }
  // A missing or null "options" means none; another type that isn't an array is an error, and so
  // is an element that isn't an object.
  if (const base::Json* opts = base::JsonFind(j, "options"); opts && !opts->is_null()) {
    if (!opts->is_array()) return base::Fail("options must be an array");
    for (const base::Json& oj : *opts) {
      if (!oj.is_object()) return base::Fail("option must be an object");
      Option o;
      if (auto st = base::JsonGet(oj, "label", o.label); !st) return base::Fail(st.error());
      if (auto st = base::JsonGet(oj, "description", o.description); !st) {
        return base::Fail(st.error());
      }
      q.options.push_back(std::move(o));
    }
  }
  return q;
}

EscalationDecision NoopHost::ApproveEscalation(const base::ContextPtr&, std::string_view,
                                               std::string_view, std::string_view,
                                               std::string_view) {
  // The empty grant_dir means that an approval adds no folder for the rest of the session.
  return EscalationDecision{auto_approve_, ""};
}

PlanDecision NoopHost::ApprovePlan(const base::ContextPtr&, std::string_view) {
  if (auto_approve_) return PlanDecision{true, ""};
  return PlanDecision{false,
                      "plan approval is unavailable without an interactive user; continue "
                      "planning or finish with a summary"};
}

// Doesn't consult auto_approve_: the answer is yes in both settings.
ApproveDecision NoopHost::ApproveTool(const base::ContextPtr&, std::string_view, std::string_view) {
  return ApproveDecision{true, ""};
}

base::Result<Answers> NoopHost::AskUser(const base::ContextPtr&, const std::vector<Question>&) {
  // An error rather than empty Answers, so the caller can't take silence for a reply.
  return base::Fail(
      "no interactive user is available in this session; proceed without asking, state "
      "assumptions in the final answer");
}

void NoopHost::NotifyEvent(std::string_view kind, std::string_view detail) {
  // Calling an empty std::function would throw, hence the test. The callback runs on the caller's
  // thread without a lock, so it must cope with several threads at once.
  if (on_event_) on_event_(kind, detail);
}

}  // namespace qx::tools
