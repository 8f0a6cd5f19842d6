/*
 * Runs SetPolicyTool against a scripted host and a policy rooted in a temporary directory. The
 * first test follows an answer through to the result text, the limits and the applied policy; the
 * second compares the question word for word; the third checks that failures leave the limits as
 * they were. The tests call the tool function directly, so its registration is not exercised.
 */
#include "base/json_value.h"
#include "harness/tools/set_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/config/config.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using testutil::ScriptedHost;
using testutil::TempDir;

// GoogleTest builds a new fixture for each test, so no test sees another's directory or grants
// file.
class SetPolicyTest : public ::testing::Test {
 protected:
  std::shared_ptr<FsPolicy> Policy(bool observe, bool read_limit) {
    return NewFsPolicy(dir_.path(), observe, read_limit, nullptr, dir_.Join("grants.json"));
  }
  TempDir dir_;
};

TEST_F(SetPolicyTest, AnswersAndTheirEffect) {
  // Each row gives the limits before, the user's answer, and the expected text, limits and applied
  // policy. For example, limits {true, true} with the workspace label in a list must apply
  // "write-workspace|read-workspace" and stay {true, true}, while the same label from {false,
  // false} gives "write-workspace" and {true, false}. The padded label also covers trimming.
  struct Case {
    const char* name;
    FsLimits before;
    base::Json answer;
    std::string text;
    FsLimits after;
    std::string applied;
  } cases[] = {
      {"keep",
       {true, false},
       "保持当前 policy",
       "The user kept the current policy \xE2\x80\x94 the request was declined. Continue working "
       "under the existing policy; do not try other ways around it.",
       {true, false},
       ""},
      {"empty answer keeps",
       {false, false},
       "  ",
       "The user kept the current policy \xE2\x80\x94 the request was declined. Continue working "
       "under the existing policy; do not try other ways around it.",
       {false, false},
       ""},
      {"workspace preset",
       {false, false},
       " 工作区访问（write-workspace） ",
       "The user selected `write-workspace` for this session (effective immediately, this "
       "session only).",
       {true, false},
       "write-workspace"},
      {"workspace preset keeps the read limit",
       {true, true},
       base::Json::array({"工作区访问（write-workspace）"}),
       "The user selected `write-workspace|read-workspace` for this session (effective "
       "immediately, this session only).",
       {true, true},
       "write-workspace|read-workspace"},
      {"full access",
       {true, true},
       "完全访问（off）",
       "The user selected `off` for this session (effective immediately, this session only).",
       {false, false},
       "off"},
      {"free text",
       {true, false},
       "only for /opt please",
       "The user did not pick a policy \xE2\x80\x94 the request was declined. User feedback: "
       "only for /opt please",
       {true, false},
       ""},
  };
  for (const auto& c : cases) {
    // A new policy per row keeps a change made by one answer from reaching the next row's starting
    // limits.
    auto fs = Policy(c.before.observe, c.before.read_limit);
    auto host = std::make_shared<ScriptedHost>();
    // The key must equal the question's id, which is what the tool looks up; under another key the
    // answer would read as empty and count as keeping the policy.
    host->answers = Answers{{"set_policy", c.answer}};
    std::string applied;
    SetPolicyDeps deps{fs, [host] { return host; },
                       [&](const std::string& p) {
                         // Records the text and also sets the limits, since the tool leaves the
                         // policy to the callback when there is one. Without the SetPolicy call
                         // the full access row would still show {true, true}.
                         applied = p;
                         auto l = config::ParsePolicy(p);
                         fs->SetPolicy(l.write, l.read);
                       }};
    auto r = SetPolicyTool(deps, base::Background(), R"({"reason":"need to write /opt"})");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->text, c.text) << c.name;
    EXPECT_EQ(fs->Limits(), c.after) << c.name;
    // Stays empty in the rows where the request is declined, so a policy text applied by mistake
    // shows up here even if the limits happen to match.
    EXPECT_EQ(applied, c.applied) << c.name;
  }
}

TEST_F(SetPolicyTest, TheQuestion) {
  auto fs = Policy(true, false);
  auto host = std::make_shared<ScriptedHost>();
  SetPolicyDeps deps{fs, [host] { return host; }, nullptr};
  // No answer is scripted here; the call only has to succeed so that the recorded question can be
  // examined.
  ASSERT_TRUE(SetPolicyTool(deps, base::Background(), R"({"reason":"需要写 /opt"})"));
  auto asked = host->questions();
  // The outer list holds the calls to the host and the inner one the questions of a call. ASSERT
  // ends the test on a wrong size, before the indexing below could go out of range.
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0].size(), 1u);
  const Question& q = asked[0][0];
  EXPECT_EQ(q.id, "set_policy");
  EXPECT_EQ(q.header, "策略变更");
  EXPECT_EQ(q.question,
            "模型请求变更本会话的 policy 规则，请选择要采用的规则（仅本会话生效，重启后恢复原配置"
            "）。\n模型理由：需要写 /opt");
  EXPECT_FALSE(q.multi_select);
  ASSERT_EQ(q.options.size(), 3u);
  // Labels are written out instead of using the constants, so changing a constant's wording fails
  // the test.
  EXPECT_EQ(q.options[0].label, "保持当前 policy");
  EXPECT_EQ(q.options[0].description, "维持当前 policy 不变（默认）");
  EXPECT_EQ(q.options[1].label, "工作区访问（write-workspace）");
  EXPECT_EQ(q.options[1].description,
            "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）");
  EXPECT_EQ(q.options[2].label, "完全访问（off）");
  EXPECT_EQ(q.options[2].description, "本会话内解除沙箱与读写限制");
}

TEST_F(SetPolicyTest, WithoutAnswerNothingChanges) {
  auto fs = Policy(true, true);
  auto host = std::make_shared<ScriptedHost>();
  // Only the last row gets as far as this failure; the other three return before the host is
  // asked.
  host->answers = base::Fail("dismissed");
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Host>()> host;
    const char* args;
    const char* err;
  } cases[] = {
      {"blank reason", [host] { return host; }, R"({"reason":" "})",
       "reason is required: one sentence for the user explaining why this session needs a "
       "policy change"},
      {"no host", nullptr, R"({"reason":"x"})",
       "no interactive user is available in this session; the policy cannot be changed"},
      {"host gives none", [] { return std::shared_ptr<Host>(); }, R"({"reason":"x"})",
       "no interactive user is available in this session; the policy cannot be changed"},
      {"asking fails", [host] { return host; }, R"({"reason":"x"})",
       "the user could not answer: dismissed"},
  };
  for (const auto& c : cases) {
    // With no apply callback, a policy change would go straight to fs and be caught by the limits
    // check below.
    SetPolicyDeps deps{fs, c.host, nullptr};
    auto r = SetPolicyTool(deps, base::Background(), c.args);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(fs->Limits(), (FsLimits{true, true})) << c.name;
  }
}

}  // namespace
}  // namespace qx::tools
