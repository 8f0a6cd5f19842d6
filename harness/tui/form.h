// The chat's question form: the agent's questions asked one after another
// in a panel above the input line, answered by picking options, ticking
// them (multi-select) or typing a free answer, and the forms built from it
// for tool approval, plan review and sandbox escalation.
//
// A form takes every key while it is open. It finishes when its last
// question is answered or when the user dismisses it (Esc); its `done`
// callback then runs exactly once, on the thread that fed the key.
//
// Question texts, labels and descriptions come from the model and are
// cleaned for the terminal when drawn. An AskForm is owned by the chat's UI
// thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "harness/term/input.h"
#include "harness/tools/host.h"
#include "harness/tools/result.h"
#include "harness/tui/editor.h"

namespace qx::tui {

// How a form ended. `picked` maps each question id to the chosen option's
// index, or -1 for a typed answer or a multi-select.
struct FormOutcome {
  tools::Answers answers;
  std::map<std::string, int> picked;
  bool dismissed = false;
};

inline constexpr std::string_view kDismissedQuestions = "the user dismissed the questions";

class AskForm {
 public:
  using Done = std::function<void(const FormOutcome&)>;

  // head: the title ("" shows "ask_user_question"). qs must not be empty.
  AskForm(std::vector<tools::Question> qs, std::string head, Done done);

  // Handles a key; true once the form has finished.
  bool Key(const term::KeyEv& k);
  // A paste goes into the answer while one is being typed, else is dropped.
  void Paste(std::string_view text);
  // Ends the form as dismissed (the chat is closing); no-op once finished.
  void Dismiss();
  bool Finished() const { return finished_; }

  struct Drawn {
    std::vector<std::string> lines;
    // The caret in the answer line while typing; row -1 otherwise.
    int cursor_row = -1;
    int cursor_col = 0;
  };
  // The form's panel for width w. With max_lines > 0 a long question is cut
  // so that the options and the hint stay in view.
  Drawn Draw(int w, int max_lines = 0) const;

  // Read by tests.
  size_t Current() const { return cur_; }
  int Selected() const { return sel_; }
  bool Typing() const;

 private:
  const tools::Question& Q() const { return qs_[cur_]; }
  void FinishQuestion();
  void Finish(bool dismissed);

  std::vector<tools::Question> qs_;
  std::string head_;
  Done done_;
  size_t cur_ = 0;
  int sel_ = 0;
  std::vector<bool> checked_;
  bool custom_ = false;
  Editor text_{"答: ", Editor::Kind::kAnswer};
  FormOutcome out_;
  bool finished_ = false;
};

// The forms the host's requests become, and how their outcome reads.
std::vector<tools::Question> ToolApprovalQuestions(std::string_view name, std::string_view args);
tools::ApproveDecision ToolApprovalDecision(const FormOutcome& o);

std::vector<tools::Question> PlanApprovalQuestions(std::string_view plan);
tools::PlanDecision PlanApprovalDecision(const FormOutcome& o);

// The directory option is offered only for "write" and "edit" with a path.
std::vector<tools::Question> EscalationQuestions(std::string_view tool, std::string_view key,
                                                 std::string_view mode,
                                                 std::string_view justification);
tools::EscalationDecision EscalationDecisionOf(const FormOutcome& o, std::string_view tool,
                                               std::string_view key);

inline constexpr std::string_view kToolApprovalHead = "工具审批";
inline constexpr std::string_view kPlanApprovalHead = "计划审批";
inline constexpr std::string_view kEscalationHead = "沙箱升级审批";

}  // namespace qx::tui
