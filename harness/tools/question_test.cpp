/*
 * Drives AskUserQuestionTool with a recording host and compares both the text returned and the
 * questions that reached the host. Table rows cover rejected arguments and answer formatting; the
 * steps after them cover the limits, a host that fails and a lookup that finds no host. One host
 * serves the whole test, so each call that reaches it overwrites the recorded list, and the
 * failing flag is set only once the successful cases are over.
 */
#include "base/json_value.h"
#include "harness/tools/question.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::tools {
namespace {

// Records what it was asked and answers each question with its id, or fails.
class AskingHost : public NoopHost {
 public:
  base::Result<Answers> AskUser(const base::ContextPtr&,
                                const std::vector<Question>& questions) override {
    asked = questions;
    if (fail) return base::Fail("terminal closed");
    Answers a;
    for (const Question& q : questions) {
      if (q.multi_select) {
        a[q.id] = base::Json::array({"x", "y"});
      } else {
        a[q.id] = "answer " + q.id;
      }
    }
    return a;
  }
  std::vector<Question> asked;
  bool fail = false;
};

// Ids count down: Questions(2) asks q2 and then q1, so a sorted answer object can't be mistaken
// for one in asking order. With options 0 no options key is written at all.
std::string Questions(int n, int options = 0) {
  base::Json qs = base::Json::array();
  for (int i = 0; i < n; ++i) {
    base::Json q = {{"id", "q" + std::to_string(n - i)}, {"question", "why?"}};
    for (int k = 0; k < options; ++k) q["options"].push_back({{"label", std::to_string(k)}});
    qs.push_back(q);
  }
  return base::JsonWrite(base::Json{{"questions", qs}});
}

TEST(AskUserQuestionTest, LimitsRulesAndAnswers) {
  auto host = std::make_shared<AskingHost>();
  HostLookup lookup = [&] { return host; };
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{}", "error: questions array is required"},
      {R"({"questions":[]})", "error: questions array is required"},
      {R"({"questions":[{"id":"a","question":"b"},{"id":" ","question":"c"}]})",
       "error: question 1: id and question are both required"},
      {R"({"questions":[{"id":"a","question":"\n"}]})",
       "error: question 0: id and question are both required"},
      // Answers come back as one object, keys in ascending order.
      {Questions(2), R"({"q1":"answer q1","q2":"answer q2"})"},
      {R"({"questions":[{"id":"m","question":"pick","multi_select":true}]})", R"({"m":["x","y"]})"},
  };
  for (const Case& c : cases) {
    auto r = AskUserQuestionTool(lookup, base::Background(), c.args);
    EXPECT_EQ(r ? r->text : "error: " + r.error().Message(), c.want) << c.args;
  }

  // Six questions: the first four are asked; seven options: four are shown.
  ASSERT_TRUE(AskUserQuestionTool(lookup, base::Background(), Questions(6, 7)));
  ASSERT_EQ(host->asked.size(), 4u);
  // q6 is the first one built by Questions(6, 7), so the cut kept the front of the list, q6 to q3,
  // and dropped q2 and q1.
  EXPECT_EQ(host->asked[0].id, "q6");
  for (const Question& q : host->asked) EXPECT_EQ(q.options.size(), 4u);

  host->fail = true;
  auto failed = AskUserQuestionTool(lookup, base::Background(), Questions(1));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the user could not answer: terminal closed");

  // Here the lookup itself is callable and returns null, which is the second way, besides an empty
  // function, to have no host.
  auto none = AskUserQuestionTool([] { return std::shared_ptr<Host>(); }, base::Background(),
                                  Questions(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no interactive user is available in this session; proceed without asking and state "
            "assumptions");
}

}  // namespace
}  // namespace qx::tools
