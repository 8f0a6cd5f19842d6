/*
 * Turns the model's JSON arguments into a question list, puts it to the human through the host and
 * returns the answers as JSON text. Decoding and validation come before the host lookup, so
 * malformed arguments are reported even when nobody is there to answer. Both register functions
 * bind the same tool name, so the later call on a registry replaces the earlier handler.
 */
#include "harness/tools/question.h"

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/strings.h"

namespace qx::tools {

base::Result<Result> AskUserQuestionTool(const HostLookup& host, const base::ContextPtr& ctx,
                                         std::string_view args) {
  std::vector<Question> questions;
  auto decoded = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    const base::Json* list = base::JsonFind(j, "questions");
    // Absent, null and [] all leave the list empty, and the one check after decoding rejects them
    // with the same message.
    if (!list || list->is_null()) return {};
    if (!list->is_array()) return base::Fail("questions must be an array");
    for (const base::Json& qj : *list) {
      auto q = QuestionFromJson(qj);
      if (!q) return base::Fail(q.error());
      questions.push_back(std::move(*q));
    }
    return {};
  });
  if (!decoded) return base::Fail(decoded.error());
  if (questions.empty()) return base::Fail("questions array is required");
  // Cutting comes before the blank check: a blank id in a fifth question does no harm, but a fifth
  // that QuestionFromJson rejects has already failed the call.
  if (questions.size() > kMaxQuestions) questions.resize(kMaxQuestions);
  for (size_t i = 0; i < questions.size(); ++i) {
    Question& q = questions[i];
    if (base::TrimSpace(q.id).empty() || base::TrimSpace(q.question).empty()) {
      return base::Fail(fmt::format("question {}: id and question are both required", i));
    }
    if (q.options.size() > kMaxQuestionOptions) q.options.resize(kMaxQuestionOptions);
  }
  // The shared_ptr keeps this host alive while the user is answering, even if the lookup starts to
  // return another.
  std::shared_ptr<Host> h = host ? host() : nullptr;
  if (!h) {
    return base::Fail(
        "no interactive user is available in this session; proceed without asking and state "
        "assumptions");
  }
  auto answers = h->AskUser(ctx, questions);
  if (!answers) return base::Fail("the user could not answer: " + answers.error().Message());
  auto text = MarshalAnswers(*answers);
  if (!text) return base::Fail(text.error());
  return TextResult(std::move(*text));
}

void RegisterAskUserQuestion(Registry& registry, HostLookup host) {
  registry.Register("ask_user_question",
                    [host = std::move(host)](const base::ContextPtr& ctx, std::string_view args) {
                      return AskUserQuestionTool(host, ctx, args);
                    });
}

void RegisterRefusingAskUserQuestion(Registry& registry, std::string refusal) {
  registry.Register("ask_user_question",
                    [refusal = std::move(refusal)](const base::ContextPtr&, std::string_view)
                        -> base::Result<Result> { return base::Fail(refusal); });
}

}  // namespace qx::tools
