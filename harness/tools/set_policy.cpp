/*
 * Asks the user to choose a file-system policy for the session and applies the choice. The handler
 * decodes the reason, finds a host, puts one question, then maps the chosen label to a policy
 * text. A missing reason, a missing host or a failed question is an error, while a declined
 * request is an ordinary text result that leaves the policy alone.
 */
#include "harness/tools/set_policy.h"

#include <utility>
#include <vector>

#include "base/json_value.h"
#include "base/strings.h"
#include "harness/config/config.h"

namespace qx::tools {
namespace {

// The first text of an answer: a single text, or the first of a list.
std::string AnswerText(const Answers& answers) {
  // A missing id, an empty list and a value that is not text all give "", which the caller takes
  // as keeping the policy.
  auto it = answers.find("set_policy");
  if (it == answers.end()) return "";
  const base::Json& v = it->second;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && !v.empty() && v.front().is_string()) return v.front().get<std::string>();
  return "";
}

}  // namespace

base::Result<Result> SetPolicyTool(const SetPolicyDeps& deps, const base::ContextPtr& ctx,
                                   std::string_view args) {
  std::string reason;
  auto st =
      DecodeJSON(args, [&](const base::Json& j) { return base::JsonGet(j, "reason", reason); });
  if (!st) return base::Fail(st.error());
  if (base::TrimSpace(reason).empty()) {
    return base::Fail(
        "reason is required: one sentence for the user explaining why this session needs a "
        "policy change");
  }
  std::shared_ptr<Host> host = deps.host ? deps.host() : nullptr;
  if (!host) {
    return base::Fail(
        "no interactive user is available in this session; the policy cannot be changed");
  }

  // With the read limit on, the workspace preset becomes "write-workspace|read-workspace"; plain
  // "write-workspace" would drop the read boundary that the option text says is kept.
  const bool read_limit = deps.fs->Limits().read_limit;
  const std::string workspace_policy =
      read_limit ? "write-workspace|read-workspace" : "write-workspace";

  Question q;
  q.id = "set_policy";
  q.header = "策略变更";
  q.question =
      "模型请求变更本会话的 policy 规则，请选择要采用的规则（仅本会话生效，重启后恢复原配置）。\n"
      "模型理由：" +
      reason;
  // The answer is compared with these same label constants below, so a label changed in only one
  // place would turn that choice into free text.
  q.options = {
      {std::string(kKeepPolicyLabel), "维持当前 policy 不变（默认）"},
      {std::string(kWorkspacePolicyLabel),
       "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）"},
      {std::string(kFullAccessLabel), "本会话内解除沙箱与读写限制"},
  };
  auto answers = host->AskUser(ctx, {q});
  if (!answers) return base::Fail("the user could not answer: " + answers.error().Message());

  std::string answer(base::TrimSpace(AnswerText(*answers)));
  if (answer.empty() || answer == kKeepPolicyLabel) {
    return TextResult(
        "The user kept the current policy \xE2\x80\x94 the request was declined. Continue working "
        "under the existing policy; do not try other ways around it.");
  }
  std::string policy;
  if (answer == kWorkspacePolicyLabel) {
    policy = workspace_policy;
  } else if (answer == kFullAccessLabel) {
    policy = "off";
  } else {
    // Free text is handed to the model as feedback and never parsed as a policy, so typing "off"
    // changes nothing.
    return TextResult(
        "The user did not pick a policy \xE2\x80\x94 the request was declined. User "
        "feedback: " +
        answer);
  }
  // A given callback must set the flags itself, because SetPolicy is then not called here.
  if (deps.apply) {
    deps.apply(policy);
  } else {
    config::PolicyLimits l = config::ParsePolicy(policy);
    deps.fs->SetPolicy(l.write, l.read);
  }
  return TextResult("The user selected `" + policy +
                    "` for this session (effective immediately, this session only).");
}

void RegisterSetPolicy(Registry& registry, SetPolicyDeps deps) {
  registry.Register("set_policy",
                    [deps = std::move(deps)](const base::ContextPtr& ctx, std::string_view args) {
                      return SetPolicyTool(deps, ctx, args);
                    });
}

}  // namespace qx::tools
