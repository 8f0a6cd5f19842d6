/*
 * Drives the question form with scripted keys and checks the answers it reports, the lines it
 * draws and the decisions read from its outcome. Key names go through K into AskForm::Key, and the
 * outcome comes back through the done callback, which each test supplies or leaves null when only
 * drawing matters. The table tests build a fresh form per case, so no highlight, tick or typed
 * text carries over. The request tests run the whole path: build the questions, feed the keys,
 * then turn the outcome into a tool, plan or escalation decision.
 */
#include "harness/tui/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/utf8.h"

namespace qx::tui {
namespace {

using tools::Question;

// A token of one code point is that character typed; "space" is the space
// bar; anything else is a named key.
term::KeyEv K(const std::string& tok) {
  // Needs its own case because the token has five code points and would otherwise become a named
  // key with no character.
  if (tok == "space") return {"space", U' '};
  // Counts code points, not bytes, so a multi-byte character still counts as one typed key.
  if (base::RuneCount(tok) == 1) return {tok, base::DecodeRune(tok).first};
  return {tok, 0};
}

// Descriptions stay empty, so a drawn option is only its marker and label. The fixed text "which?"
// is what the drawing tests expect back.
Question Single(std::string id, std::vector<std::string> labels) {
  Question q;
  q.id = std::move(id);
  q.question = "which?";
  for (auto& l : labels) q.options.push_back({l, ""});
  return q;
}

Question Multi(std::string id, std::vector<std::string> labels) {
  Question q = Single(std::move(id), std::move(labels));
  q.multi_select = true;
  return q;
}

// With no options there is nothing to highlight, so the form takes typed text at once and its
// first Esc dismisses instead of going back to a list.
Question Free(std::string id) {
  Question q;
  q.id = std::move(id);
  q.question = "say?";
  return q;
}

// Holds a copy of the outcome, because the form that produced it is gone when Drive returns.
struct Driven {
  FormOutcome out;
  int calls = 0;
  bool finished = false;
};

// Feeds the keys in order and goes on even if the form finishes early, so a callback that ran
// twice would show in `calls`. The token "<paste>" stands for a paste of the last argument at that
// point in the sequence.
Driven Drive(std::vector<Question> qs, const std::vector<std::string>& keys,
             const std::string& paste_after_first = "") {
  Driven r;
  AskForm f(std::move(qs), "", [&](const FormOutcome& o) {
    r.out = o;
    ++r.calls;
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    // Must be tested before K, which would turn the token into a named key.
    if (keys[i] == "<paste>") {
      f.Paste(paste_after_first);
      continue;
    }
    f.Key(K(keys[i]));
  }
  r.finished = f.Finished();
  return r;
}

// Covers moving, ticking, typing, pasting and dismissing. For example, down twice on options A and
// B reaches the custom row at index 2, Enter starts typing, and a second Enter submits the text
// with picked = -1.
TEST(AskFormTest, Answers) {
  struct Case {
    const char* name;
    std::vector<Question> qs;
    std::vector<std::string> keys;
    std::string paste;
    // The answers as one JSON object, or "dismissed"; "" when unfinished.
    std::string want;
    std::map<std::string, int> picked;
  };
  // The ids "q" and "m" appear as the keys of the expected JSON and of `picked`, so renaming one
  // means changing the table too.
  const auto ab = Single("q", {"A", "B"});
  const auto abc = Multi("m", {"A", "B", "C"});
  const std::vector<Case> cases = {
      {"first option", {ab}, {"enter"}, "", R"({"q":"A"})", {{"q", 0}}},
      {"second option", {ab}, {"down", "enter"}, "", R"({"q":"B"})", {{"q", 1}}},
      {"up stops at the top", {ab}, {"up", "up", "enter"}, "", R"({"q":"A"})", {{"q", 0}}},
      {"down stops at the custom row",
       {ab},
       {"down", "down", "down", "down", "enter", "x", "enter"},
       "",
       R"({"q":"x"})",
       {{"q", -1}}},
      {"custom answer trimmed",
       {ab},
       {"down", "down", "enter", "space", "h", "i", "space", "!", "space", "enter"},
       "",
       R"({"q":"hi !"})",
       {{"q", -1}}},
      {"esc leaves the custom answer",
       {ab},
       {"down", "down", "enter", "z", "esc", "up", "enter"},
       "",
       R"({"q":"B"})",
       {{"q", 1}}},
      {"space on a single choice does nothing",
       {ab},
       {"space", "enter"},
       "",
       R"({"q":"A"})",
       {{"q", 0}}},
      {"letters ignored in option mode",
       {ab},
       {"x", "ctrl+u", "enter"},
       "",
       R"({"q":"A"})",
       {{"q", 0}}},
      {"multi checked in option order",
       {abc},
       {"down", "down", "space", "up", "up", "space", "enter"},
       "",
       R"({"m":["A","C"]})",
       {{"m", -1}}},
      {"multi with nothing checked takes the highlight",
       {abc},
       {"down", "enter"},
       "",
       R"({"m":["B"]})",
       {{"m", -1}}},
      {"multi unchecked again",
       {abc},
       {"space", "space", "down", "down", "enter"},
       "",
       R"({"m":["C"]})",
       {{"m", -1}}},
      {"space on the custom row does nothing",
       {abc},
       {"down", "down", "down", "space", "up", "enter"},
       "",
       R"({"m":["C"]})",
       {{"m", -1}}},
      {"free text",
       {Free("f")},
       {"o", "k", "left", "!", "enter"},
       "",
       R"({"f":"o!k"})",
       {{"f", -1}}},
      {"free text keeps no word moves",
       {Free("f")},
       {"a", "space", "b", "ctrl+b", "c", "enter"},
       "",
       R"({"f":"a bc"})",
       {{"f", -1}}},
      {"paste into free text",
       {Free("f")},
       {"<paste>", "enter"},
       "one\ntwo\r\n",
       R"({"f":"one two"})",
       {{"f", -1}}},
      {"paste dropped in option mode",
       {ab},
       {"<paste>", "down", "down", "enter", "enter"},
       "junk",
       R"({"q":""})",
       {{"q", -1}}},
      {"two questions, state reset between",
       {abc, ab},
       {"down", "space", "enter", "enter"},
       "",
       R"({"m":["B"],"q":"A"})",
       {{"m", -1}, {"q", 0}}},
      {"esc in option mode dismisses", {ab, ab}, {"down", "esc"}, "", "dismissed", {}},
      {"esc in free text dismisses", {Free("f")}, {"a", "esc"}, "", "dismissed", {}},
      {"esc on the second question dismisses all",
       {ab, Free("f")},
       {"enter", "esc"},
       "",
       "dismissed",
       {}},
      {"unfinished", {ab, ab}, {"enter"}, "", "", {}},
  };
  for (const auto& c : cases) {
    Driven r = Drive(c.qs, c.keys, c.paste);
    // A form with questions left must not have reported anything: here one Enter answers the first
    // of two questions.
    if (c.want.empty()) {
      EXPECT_FALSE(r.finished) << c.name;
      EXPECT_EQ(r.calls, 0) << c.name;
      continue;
    }
    EXPECT_TRUE(r.finished) << c.name;
    EXPECT_EQ(r.calls, 1) << c.name;
    // Answers given before the dismissal are deliberately not compared; only the flag counts here.
    if (c.want == "dismissed") {
      EXPECT_TRUE(r.out.dismissed) << c.name;
      continue;
    }
    EXPECT_FALSE(r.out.dismissed) << c.name;
    // Comparing the JSON text also pins the shape: a single choice is a string, while a
    // multi-select is an array even with one entry, as in {"m":["B"]}.
    EXPECT_EQ(*tools::MarshalAnswers(r.out.answers), c.want) << c.name;
    EXPECT_EQ(r.out.picked, c.picked) << c.name;
  }
}

// Three more ways to end the form follow the first Enter, and none may call back again. Key still
// returns true, so a caller that feeds a late key sees the form as finished.
TEST(AskFormTest, DoneRunsOnce) {
  int calls = 0;
  AskForm f({Single("q", {"A"})}, "", [&](const FormOutcome&) { ++calls; });
  EXPECT_TRUE(f.Key(K("enter")));
  EXPECT_TRUE(f.Key(K("enter")));
  f.Key(K("esc"));
  f.Dismiss();
  EXPECT_EQ(calls, 1);
}

TEST(AskFormTest, DrawOptions) {
  Question q;
  q.id = "q";
  q.header = "H";
  q.question = "Pick one";
  q.options = {{"Alpha", "first letter"}, {"Beta", ""}};
  AskForm f({q}, "", nullptr);
  // The highlighted row starts with a cyan pointer, then a reset, then bold for the label. The
  // pointer takes two columns, the same as the indent of the other rows, so labels do not shift as
  // the highlight moves.
  const std::string on = "\x1b[36m❯ \x1b[0m\x1b[1m";
  auto d = f.Draw(60);
  std::vector<std::string> want = {
      "\x1b[2m── ask_user_question · 问题 1/1 · H ──\x1b[0m",
      " Pick one",
      on + "○ Alpha\x1b[0m\x1b[2m — first letter\x1b[0m",
      "  ○ Beta",
      "  ✎ 自定义输入",
      "\x1b[2m  ↑↓ 选择 · 回车确认 · ✎ 行改手输 · Esc 取消全部提问\x1b[0m",
  };
  EXPECT_EQ(d.lines, want);
  EXPECT_EQ(d.cursor_row, -1);

  // Narrow: the title, the description and the hint are cut.
  d = f.Draw(20);
  ASSERT_EQ(d.lines.size(), 6u);
  EXPECT_EQ(d.lines[0], "\x1b[2m── ask_user_question…\x1b[0m");
  EXPECT_EQ(d.lines[2], on + "○ Alpha\x1b[0m\x1b[2m — first…\x1b[0m");
  EXPECT_EQ(d.lines[5], "\x1b[2m  ↑↓ 选择 · 回车确认…\x1b[0m");

  // The custom row highlighted.
  f.Key(K("down"));
  // Two downs go from index 0 past Beta at index 1 to the custom row, which is drawn as the entry
  // after the last option.
  f.Key(K("down"));
  d = f.Draw(40);
  EXPECT_EQ(d.lines[3], "  ○ Beta");
  EXPECT_EQ(d.lines[4], on + "✎ 自定义输入\x1b[0m");
}

TEST(AskFormTest, DrawMultiAndTyping) {
  AskForm f({Multi("m", {"A", "B"}), Free("f")}, "工具审批", nullptr);
  // Ticking leaves the highlight where it is, so after the next down A is ticked but plain while B
  // is highlighted but not ticked.
  f.Key(K("space"));
  f.Key(K("down"));
  auto d = f.Draw(70);
  std::vector<std::string> want = {
      "\x1b[2m── 工具审批 · 问题 1/2 ──\x1b[0m",
      " which?",
      "  ☑ A",
      "\x1b[36m❯ \x1b[0m\x1b[1m□ B\x1b[0m",
      "  ✎ 自定义输入",
      "\x1b[2m  空格 勾选 · ↑↓ 移动 · 回车提交 · ✎ 行改手输 · Esc 取消全部提问\x1b[0m",
  };
  EXPECT_EQ(d.lines, want);

  // Submits the ticked A and moves on to the free question, so the letters after it land in the
  // answer line.
  f.Key(K("enter"));
  f.Key(K("o"));
  f.Key(K("k"));
  d = f.Draw(70);
  want = {
      "\x1b[2m── 工具审批 · 问题 2/2 ──\x1b[0m",
      " say?",
      " 答: ok",
      "\x1b[2m  （回车提交 · Esc 取消全部提问）\x1b[0m",
  };
  EXPECT_EQ(d.lines, want);
  // Row 2 follows the title and the one-line question. Column 7 is one leading space, two columns
  // for the wide character, a colon and a space, then the two typed letters.
  EXPECT_EQ(d.cursor_row, 2);
  EXPECT_EQ(d.cursor_col, 7);
}

TEST(AskFormTest, DrawCustomTypingAndLongQuestion) {
  Question q = Single("q", {"A", "B"});
  q.question = std::string(400, 'x');
  AskForm f({q}, "", nullptr);
  auto d = f.Draw(42, 10);
  // Title, 3 question lines and the cut mark, 2 options, custom row, hint.
  ASSERT_EQ(d.lines.size(), 10u);
  EXPECT_EQ(d.lines[1], " " + std::string(40, 'x'));
  // The mark follows the title at 0 and question lines at 1 to 4. Rows 6 and 7 are then the
  // options, 8 the custom row and 9 the hint, which fills the limit of ten.
  EXPECT_EQ(d.lines[5], "\x1b[2m …\x1b[0m");
  EXPECT_EQ(d.lines[8], "  ✎ 自定义输入");
  // Without a limit, 400 characters at 40 per line give 10 lines; the title, two options, the
  // custom row and the hint make 15.
  EXPECT_EQ(f.Draw(42).lines.size(), 15u);

  f.Key(K("down"));
  f.Key(K("down"));
  f.Key(K("enter"));
  d = f.Draw(42);
  // The hint differs from a free question's because Esc here goes back to the options and does not
  // end the form.
  EXPECT_EQ(d.lines.back(), "\x1b[2m  （回车提交自定义答案 · Esc 返回选项）\x1b[0m");
  EXPECT_EQ(d.lines[d.lines.size() - 2], " 答: ");
}

// The form's own styling also uses escape sequences, so the test cannot forbid the escape
// character itself. It looks for the two sequences put into the label and the question: a title
// change and a screen erase.
TEST(AskFormTest, ModelTextIsCleaned) {
  Question q = Single("q", {"ok\x1b]0;pwned\x07"});
  q.question = "a\x1b[2Jb";
  AskForm f({q}, "", nullptr);
  for (const auto& l : f.Draw(40).lines) {
    EXPECT_EQ(l.find("\x1b]"), std::string::npos) << l;
    EXPECT_EQ(l.find("\x1b[2J"), std::string::npos) << l;
  }
}

// The request forms: keys into the form built for a request → the decision.
TEST(RequestFormsTest, ToolApproval) {
  // Only a typed answer becomes feedback: choosing the refusing option leaves it empty, and Esc
  // gives a fixed text.
  struct Case {
    std::vector<std::string> keys;
    bool approved;
    std::string feedback;
  };
  const std::vector<Case> cases = {
      {{"enter"}, true, ""},
      {{"down", "enter"}, false, ""},
      {{"down", "down", "enter", "n", "o", "enter"}, false, "no"},
      {{"esc"}, false, "（用户关闭了工具审批，未给反馈）"},
  };
  for (const auto& c : cases) {
    tools::ApproveDecision got;
    AskForm f(ToolApprovalQuestions("bash", "{}"), std::string(kToolApprovalHead),
              [&](const FormOutcome& o) { got = ToolApprovalDecision(o); });
    for (const auto& k : c.keys) f.Key(K(k));
    EXPECT_EQ(got.approved, c.approved) << c.keys.size();
    EXPECT_EQ(got.feedback, c.feedback) << c.keys.size();
  }
  // The arguments are cut to 2000 characters plus an ellipsis; the check after it shows that
  // exactly 2000 stay whole.
  auto qs = ToolApprovalQuestions("write", std::string(3000, 'a'));
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].id, "approve");
  EXPECT_EQ(qs[0].question, "工具 write · 参数:\n" + std::string(2000, 'a') + "…");
  EXPECT_EQ(ToolApprovalQuestions("t", std::string(2000, 'a'))[0].question,
            "工具 t · 参数:\n" + std::string(2000, 'a'));
  // The custom row is not among the options: the form adds it when drawing, which is why two downs
  // reach it.
  EXPECT_EQ(qs[0].options.size(), 2u);
}

// Follows the same key paths as tool approval, but the dismissal text differs and the plan itself
// is the question.
TEST(RequestFormsTest, PlanApproval) {
  struct Case {
    std::vector<std::string> keys;
    bool approved;
    std::string feedback;
  };
  const std::vector<Case> cases = {
      {{"enter"}, true, ""},
      {{"down", "enter"}, false, ""},
      {{"down", "down", "enter", "m", "o", "r", "e", "enter"}, false, "more"},
      {{"esc"}, false, "（用户关闭了计划审批，未给反馈；请继续规划或询问）"},
  };
  for (const auto& c : cases) {
    tools::PlanDecision got;
    AskForm f(PlanApprovalQuestions("1. do it"), std::string(kPlanApprovalHead),
              [&](const FormOutcome& o) { got = PlanApprovalDecision(o); });
    for (const auto& k : c.keys) f.Key(K(k));
    EXPECT_EQ(got.approved, c.approved) << c.keys.size();
    EXPECT_EQ(got.feedback, c.feedback) << c.keys.size();
  }
  auto q = PlanApprovalQuestions("1. do it")[0];
  EXPECT_EQ(q.id, "approve_plan");
  EXPECT_EQ(q.header, "计划审批");
  EXPECT_EQ(q.question, "1. do it");
}

TEST(RequestFormsTest, Escalation) {
  // `grant` is the directory the decision should hand over, empty for a one-time approval or a
  // refusal.
  struct Case {
    std::string tool;
    std::string key;
    std::vector<std::string> keys;
    bool approved;
    std::string grant;
  };
  const std::vector<Case> cases = {
      {"write", "/srv/data/f.txt", {"enter"}, true, ""},
      {"write", "/srv/data/f.txt", {"down", "enter"}, true, "/srv/data"},
      {"edit", "/srv/data/f.txt", {"down", "enter"}, true, "/srv/data"},
      // "拒绝" is the third option when the directory is offered.
      {"edit", "/srv/data/f.txt", {"down", "down", "enter"}, false, ""},
      {"bash", "rm -rf /srv", {"down", "enter"}, false, ""},
      {"bash", "rm -rf /srv", {"enter"}, true, ""},
      {"write", "/srv/f", {"down", "down", "down", "enter", "y", "enter"}, false, ""},
      {"write", "/srv/f", {"esc"}, false, ""},
  };
  for (const auto& c : cases) {
    // Starts from values that no case expects together, so a callback that never ran or left a
    // field untouched fails the comparison.
    tools::EscalationDecision got{true, "unset"};
    AskForm f(EscalationQuestions(c.tool, c.key, "write", "needed"), std::string(kEscalationHead),
              [&](const FormOutcome& o) { got = EscalationDecisionOf(o, c.tool, c.key); });
    for (const auto& k : c.keys) f.Key(K(k));
    EXPECT_TRUE(f.Finished()) << c.tool << " " << c.keys.size();
    EXPECT_EQ(got.approved, c.approved) << c.tool << " " << c.keys.size();
    EXPECT_EQ(got.grant_dir, c.grant) << c.tool << " " << c.keys.size();
  }

  auto w = EscalationQuestions("write", "/srv/data/f.txt", "write", "needed")[0];
  EXPECT_EQ(w.id, "approve_escalation");
  EXPECT_EQ(w.question, "工具 write 申请越权（模式 write）\n参数:\n/srv/data/f.txt\n理由: needed");
  ASSERT_EQ(w.options.size(), 3u);
  EXPECT_EQ(w.options[0].label, "批准，仅此一次");
  // The directory offered is the parent of the key, so /srv/data/f.txt gives /srv/data.
  EXPECT_EQ(w.options[1].label, "批准，并授权目录 /srv/data");
  EXPECT_EQ(w.options[2].label, "拒绝");
  // An empty key and an empty justification each drop their lines from the question instead of
  // leaving bare labels.
  auto b = EscalationQuestions("bash", "", "danger-full-access", "")[0];
  EXPECT_EQ(b.question, "工具 bash 申请越权（模式 danger-full-access）");
  ASSERT_EQ(b.options.size(), 2u);
  EXPECT_EQ(b.options[1].label, "拒绝");
}

}  // namespace
}  // namespace qx::tui
