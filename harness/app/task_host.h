// The host of the console front ends: questions and approvals are asked on
// the terminal. Without a terminal (or with auto-approve set) approvals are
// answered at once from the auto-approve setting and nothing blocks.
//
// Thread safety: one question or approval at a time; concurrent callers
// wait their turn.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_reader.h"
#include "harness/app/printer.h"
#include "harness/tools/host.h"

namespace qx::app {

class TaskHost : public tools::Host {
 public:
  // `in` is read for answers; `stdin_tty`/`stdout_tty` say whether the
  // user is on a terminal.
  TaskHost(bool auto_approve, std::shared_ptr<base::LineReader> in, std::FILE* out, bool stdin_tty,
           bool stdout_tty);

  tools::EscalationDecision ApproveEscalation(const base::ContextPtr& ctx, std::string_view tool,
                                              std::string_view path, std::string_view permission,
                                              std::string_view justification) override;
  tools::PlanDecision ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                     std::string_view args) override;
  base::Result<tools::Answers> AskUser(const base::ContextPtr& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view, std::string_view) override {}

  bool auto_approve() const { return auto_approve_; }

 private:
  bool NonInteractive() const { return auto_approve_ || !stdin_tty_ || !stdout_tty_; }
  void Print(std::string_view s) { WriteFlush(out_, s); }
  // One answer line; fails at the end of input or when ctx ends.
  base::Result<std::string> ReadAnswer(const base::ContextPtr& ctx);

  const bool auto_approve_;
  std::shared_ptr<base::LineReader> in_;
  std::FILE* const out_;
  const bool stdin_tty_;
  const bool stdout_tty_;
  std::mutex mu_;
};

// The answer to one question from the typed line: the trimmed line without
// options; a label or the text itself for a single choice; a list of labels
// and free pieces for a multiple choice.
base::Json ParseAnswer(const tools::Question& q, std::string_view line);

// The process's standard input, shared by everything that reads it.
std::shared_ptr<base::LineReader> StdinReader();

}  // namespace qx::app
