/*
 * Leads the user through a list of questions and hands the collected answers to a callback, and
 * also phrases tool, plan and escalation approvals as such questions. Key moves the selection,
 * toggles checks or feeds the text editor; Enter leads to FinishQuestion, which stores the answer
 * and goes on to the next question or to Finish. Draw paints the current state without changing
 * it. Each approval has a builder and a reader that must agree on the question id and the order of
 * options, because the reader decides by the picked index.
 */
#include "harness/tui/form.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/term/text.h"
#include "harness/tui/view.h"
#include "harness/tui/style.h"

namespace qx::tui {
namespace {

using style::kBold;
using style::kReset;
using style::kPointer;

// Limit given to ClipRunes for the arguments or key quoted in an approval question.
constexpr size_t kArgsShown = 2000;

// A row of a list: the pointer and bold text when highlighted.
std::string Row(std::string_view text, bool on) {
  if (on) return fmt::format("{}{}{}{}", kPointer, kBold, text, kReset);
  return fmt::format("  {}", text);
}

}  // namespace

AskForm::AskForm(std::vector<tools::Question> qs, std::string head, Done done)
    : qs_(std::move(qs)), head_(std::move(head)), done_(std::move(done)) {
  // An empty list becomes one blank question, so the form has a current question for Key and Draw
  // to work on.
  if (qs_.empty()) qs_.push_back(tools::Question{});
  checked_.assign(Q().options.size(), false);
}

// A question without options takes text from the start; one with options does so only after Enter
// on the custom row sets custom_.
bool AskForm::Typing() const { return Q().options.empty() || custom_; }

// Returns whether the form is finished, and goes on returning true for keys that arrive
// afterwards.
bool AskForm::Key(const term::KeyEv& k) {
  if (finished_) return true;
  const std::string& n = k.name;
  const int rows = static_cast<int>(Q().options.size());  // the custom row's index
  if ((n == "up" || n == "down") && !Typing()) {
    // The upper bound is the custom row: with two options sel_ runs from 0 to 2, and it stops at
    // the ends instead of wrapping.
    sel_ = std::clamp(sel_ + (n == "up" ? -1 : 1), 0, rows);
  } else if (n == "enter") {
    // Enter on the custom row only opens the text field. This keeps sel_ below the option count
    // whenever FinishQuestion uses it as an index.
    if (!Typing() && sel_ == rows) {
      custom_ = true;
    } else {
      FinishQuestion();
    }
  } else if (n == "space") {
    if (Typing()) {
      text_.Key(k);
    } else if (Q().multi_select && sel_ < rows) {
      // The custom row has no entry in checked_, hence the test of sel_ against rows before this
      // index.
      checked_[static_cast<size_t>(sel_)] = !checked_[static_cast<size_t>(sel_)];
    }
  } else if (n == "esc") {
    // Esc goes back one level: from the custom field to the options, otherwise out of the whole
    // form. The typed text is kept, so opening the custom row again shows it.
    if (custom_) {
      custom_ = false;
    } else {
      Finish(true);
    }
  } else if (Typing()) {
    text_.Key(k);
  }
  return finished_;
}

void AskForm::Paste(std::string_view text) {
  if (!finished_ && Typing()) text_.Insert(text);
}

void AskForm::Dismiss() {
  if (!finished_) Finish(true);
}

void AskForm::FinishQuestion() {
  const tools::Question& q = Q();
  if (Typing()) {
    // Enter on an empty field is accepted and stores an empty answer. The -1 in picked tells
    // readers that no single option was chosen.
    out_.answers[q.id] = std::string(base::TrimSpace(text_.Value()));
    out_.picked[q.id] = -1;
  } else if (q.multi_select) {
    base::Json list = base::Json::array();
    for (size_t i = 0; i < q.options.size(); ++i) {
      if (checked_[i]) list.push_back(q.options[i].label);
    }
    // With nothing checked, the highlighted row counts as the choice: options A, B, C with sel_ at
    // 1 give a list holding just B.
    if (list.empty()) list.push_back(q.options[static_cast<size_t>(sel_)].label);
    out_.answers[q.id] = std::move(list);
    out_.picked[q.id] = -1;
  } else {
    out_.answers[q.id] = q.options[static_cast<size_t>(sel_)].label;
    out_.picked[q.id] = sel_;
  }
  // cur_ is not moved past the last question, so there is still a current question if Draw runs
  // after the form has finished.
  if (cur_ + 1 >= qs_.size()) {
    Finish(false);
    return;
  }
  ++cur_;
  sel_ = 0;
  // Must follow the step to the next question, since the flags are sized by that question's
  // options and indexed by its rows.
  checked_.assign(Q().options.size(), false);
  custom_ = false;
  text_.Reset();
}

void AskForm::Finish(bool dismissed) {
  finished_ = true;
  out_.dismissed = dismissed;
  if (dismissed) {
    // Dismissing drops the answers to earlier questions too, so an outcome never holds half a
    // form.
    out_.answers.clear();
    out_.picked.clear();
  }
  // finished_ and out_ are settled before the callback runs, so a Key, Paste or Dismiss made from
  // inside it changes nothing. An empty callback is skipped.
  if (auto done = std::move(done_)) done(out_);
}

AskForm::Drawn AskForm::Draw(int w, int max_lines) const {
  // Keeps the w - 2 passed to Wrap and Render at 2 or more.
  w = std::max(w, 4);
  const tools::Question& q = Q();
  Drawn d;
  std::string title = fmt::format("── {} · 问题 {}/{}", head_.empty() ? "ask_user_question" : head_,
                                  cur_ + 1, qs_.size());
  if (!q.header.empty()) title += " · " + Clean(q.header);
  title += " ──";
  d.lines.push_back(Dim(term::CutWidth(title, w)));

  std::vector<std::string> question;
  for (std::string& l : term::Wrap(Clean(q.question), w - 2)) {
    CloseLine(l);
    question.push_back(" " + l);
  }

  std::vector<std::string> tail;
  if (!Typing()) {
    const int rows = static_cast<int>(q.options.size());
    for (int i = 0; i < rows; ++i) {
      const tools::Option& o = q.options[static_cast<size_t>(i)];
      std::string label = Clean(o.label);
      std::string mark = !q.multi_select ? "○ " : checked_[static_cast<size_t>(i)] ? "☑ " : "□ ";
      std::string row = Row(mark + label, i == sel_);
      if (!o.description.empty()) {
        // Goes negative for a long label, for example 20 - 14 - 10 = -4, and is raised to 0 before
        // the cut.
        int room = w - term::StringWidth(label) - 10;
        row += Dim(" — " + term::CutWidth(Clean(o.description), std::max(room, 0)));
      }
      tail.push_back(term::CutWidth(row, w));
    }
    tail.push_back(Row("✎ 自定义输入", sel_ == rows));
    tail.push_back(
        Dim(term::CutWidth(std::string("  ") +
                               (q.multi_select ? "空格 勾选 · ↑↓ 移动 · 回车提交 · ✎ 行改手输"
                                               : "↑↓ 选择 · 回车确认 · ✎ 行改手输") +
                               " · Esc 取消全部提问",
                           w)));
  } else {
    auto [line, col] = text_.Render(w - 2);
    tail.push_back(" " + line);
    // The extra 1 is for the space put in front of the rendered line.
    d.cursor_col = 1 + col;
    tail.push_back(Dim(term::CutWidth(
        custom_ ? "  （回车提交自定义答案 · Esc 返回选项）" : "  （回车提交 · Esc 取消全部提问）",
        w)));
  }

  // A long question (a big argument list) gives way to the rows the user
  // must see to answer.
  if (max_lines > 0) {
    // Lines left after the title and the tail. With max_lines 10 and two options the tail has 4
    // lines, so room is 5 and a question of 8 lines becomes 4 plus the ellipsis. The title and
    // tail are kept even when they alone exceed the limit; a max_lines of 0 or less means no
    // limit.
    int room = max_lines - 1 - static_cast<int>(tail.size());
    if (static_cast<int>(question.size()) > room) {
      question.resize(static_cast<size_t>(std::max(room - 1, 0)));
      if (room >= 1) question.push_back(Dim(" …"));
    }
  }
  for (auto& l : question) d.lines.push_back(std::move(l));
  // Taken before the tail is appended, because the input line is the tail's first line.
  if (Typing()) d.cursor_row = static_cast<int>(d.lines.size());
  for (auto& l : tail) d.lines.push_back(std::move(l));
  return d;
}

// ---------------------------------------------------------------------------
// Requests as forms

std::vector<tools::Question> ToolApprovalQuestions(std::string_view name, std::string_view args) {
  tools::Question q;
  q.id = "approve";
  q.question = fmt::format("工具 {} · 参数:\n{}", name, base::ClipRunes(args, kArgsShown));
  q.options = {{"批准执行", ""}, {"拒绝", ""}};
  return {q};
}

// Only index 0 approves. A missing id reads as -1 and refuses, and so does typed text, which is
// returned as the feedback: typing "ok" in the custom row is a refusal with the message "ok".
tools::ApproveDecision ToolApprovalDecision(const FormOutcome& o) {
  if (o.dismissed) return {false, "（用户关闭了工具审批，未给反馈）"};
  auto it = o.picked.find("approve");
  int picked = it == o.picked.end() ? -1 : it->second;
  if (picked == 0) return {true, ""};
  if (picked == 1) return {false, ""};
  auto a = o.answers.find("approve");
  std::string text =
      a != o.answers.end() && a->second.is_string() ? a->second.get<std::string>() : "";
  return {false, text};
}

std::vector<tools::Question> PlanApprovalQuestions(std::string_view plan) {
  tools::Question q;
  q.id = "approve_plan";
  q.header = "计划审批";
  q.question = std::string(plan);
  q.options = {{"批准，按计划执行", "退出计划模式并开始执行"},
               {"继续计划", "不批准；用 ✎ 行输入反馈后重新提交"}};
  return {q};
}

// Reads the outcome as ToolApprovalDecision does, under the id "approve_plan": text typed in the
// custom row sends the plan back with that feedback.
tools::PlanDecision PlanApprovalDecision(const FormOutcome& o) {
  if (o.dismissed) return {false, "（用户关闭了计划审批，未给反馈；请继续规划或询问）"};
  auto it = o.picked.find("approve_plan");
  int picked = it == o.picked.end() ? -1 : it->second;
  if (picked == 0) return {true, ""};
  if (picked == 1) return {false, ""};
  auto a = o.answers.find("approve_plan");
  std::string text =
      a != o.answers.end() && a->second.is_string() ? a->second.get<std::string>() : "";
  return {false, text};
}

namespace {
// Shared by the builder and the reader of escalations, so both agree on whether index 1 is the
// directory grant or the refusal.
bool OffersDir(std::string_view tool, std::string_view key) {
  return (tool == "write" || tool == "edit") && !key.empty();
}
}  // namespace

std::vector<tools::Question> EscalationQuestions(std::string_view tool, std::string_view key,
                                                 std::string_view mode,
                                                 std::string_view justification) {
  tools::Question q;
  q.id = "approve_escalation";
  q.question = fmt::format("工具 {} 申请越权（模式 {}）", tool, mode);
  if (!key.empty()) q.question += "\n参数:\n" + base::ClipRunes(key, kArgsShown);
  if (!justification.empty()) q.question += fmt::format("\n理由: {}", justification);
  q.options.push_back({"批准，仅此一次", "放行这一次越权操作"});
  if (OffersDir(tool, key)) {
    q.options.push_back({"批准，并授权目录 " + base::Dirname(key),
                         "保存到工作区 .kiv，仅本工作区生效，之后该目录下写操作不再询问"});
  }
  q.options.push_back({"拒绝", "本次操作不放行（其他操作不受影响）"});
  return {q};
}

// tool and key must be those given to EscalationQuestions, or index 1 would be read as the wrong
// option. Index 0 approves with an empty directory; a refusal, a typed answer and a dismissal all
// return the default decision.
tools::EscalationDecision EscalationDecisionOf(const FormOutcome& o, std::string_view tool,
                                               std::string_view key) {
  if (o.dismissed) return {};
  auto it = o.picked.find("approve_escalation");
  int picked = it == o.picked.end() ? -1 : it->second;
  if (picked == 0) return {true, ""};
  if (picked == 1 && OffersDir(tool, key)) return {true, base::Dirname(key)};
  return {};
}

}  // namespace qx::tui
