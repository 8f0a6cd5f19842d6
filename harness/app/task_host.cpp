/*
 * Puts approvals and questions to the user on the console and turns each typed line into a
 * decision or an answer. The three approval methods first let NonInteractive() settle the matter
 * from auto_approve_; otherwise they take mu_, print a prompt and read one line through
 * ReadAnswer. AskUser does the same for a list of questions, with ParseAnswer mapping each line to
 * option labels or free text. The lock is held from prompt to answer, so a second caller's prompt
 * cannot slip in between.
 */
#include "harness/app/task_host.h"

#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"

namespace qx::app {
namespace {

// 1..n when the text is such a number, else 0.
size_t OptionNumber(std::string_view s, size_t n) {
  // The lower bound is tested before the cast, or a negative number would become a huge size_t.
  // With n = 3, "2" gives 2, while "0", "4" and "-1" give 0.
  auto v = base::ParseInt(s);
  return v && *v >= 1 && static_cast<size_t>(*v) <= n ? static_cast<size_t>(*v) : 0;
}

// Splits at spaces, commas (ASCII and full-width) and newlines.
std::vector<std::string> SplitPieces(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ' || s[i] == ',' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t') {
      flush();
      ++i;
    } else if (s.substr(i, 3) == "，") {
      flush();
      // The full-width comma is three bytes long in UTF-8. Near the end of the text substr returns
      // fewer bytes, so the comparison fails without reading past it.
      i += 3;
    } else {
      cur.push_back(s[i]);
      ++i;
    }
  }
  // The last piece has no separator after it; flush drops it when empty.
  flush();
  return out;
}

}  // namespace

std::shared_ptr<base::LineReader> StdinReader() {
  // Built on the first call and then shared by later ones.
  static auto reader = std::make_shared<base::LineReader>(STDIN_FILENO);
  return reader;
}

base::Json ParseAnswer(const tools::Question& q, std::string_view line) {
  std::string trimmed(base::TrimSpace(line));
  const auto& opts = q.options;
  if (opts.empty()) return trimmed;
  if (!q.multi_select) {
    // With three options "2" gives the second label, "7" or "maybe" stays as typed, and an empty
    // line picks the first option.
    if (size_t k = OptionNumber(trimmed, opts.size())) return opts[k - 1].label;
    if (!trimmed.empty()) return trimmed;
    return opts[0].label;
  }
  if (trimmed.empty()) return base::Json::array({opts[0].label});
  base::Json list = base::Json::array();
  bool matched = false;
  for (const std::string& piece : SplitPieces(trimmed)) {
    if (size_t k = OptionNumber(piece, opts.size())) {
      list.push_back(opts[k - 1].label);
      matched = true;
    } else {
      list.push_back(piece);
    }
  }
  // Without a single option number the line is one free answer: "not sure yet" stays whole instead
  // of becoming three pieces. "1, other" does match and gives the first label and "other".
  if (!matched) return base::Json::array({trimmed});
  return list;
}

TaskHost::TaskHost(bool auto_approve, std::shared_ptr<base::LineReader> in, std::FILE* out,
                   bool stdin_tty, bool stdout_tty)
    : auto_approve_(auto_approve),
      in_(std::move(in)),
      out_(out),
      stdin_tty_(stdin_tty),
      stdout_tty_(stdout_tty) {}

base::Result<std::string> TaskHost::ReadAnswer(const base::ContextPtr& ctx) {
  for (;;) {
    auto line = in_->ReadLine(ctx);
    if (line) return line;
    // An over-long line is not an answer; the next one is read without printing the prompt again.
    if (base::Is(line.error(), base::kLineTooLong)) continue;
    return line;
  }
}

tools::EscalationDecision TaskHost::ApproveEscalation(const base::ContextPtr& ctx,
                                                      std::string_view tool, std::string_view path,
                                                      std::string_view permission,
                                                      std::string_view justification) {
  // Reads only const fields, so no lock is needed. Without a terminal and with auto-approve off,
  // this refuses.
  if (NonInteractive()) return {auto_approve_, ""};
  std::lock_guard lock(mu_);
  // Only these two tools are offered the directory grant; for others "d" falls through to the
  // final return.
  const bool dir_choice = tool == "write" || tool == "edit";
  std::string dir = base::Dirname(std::string(path));
  std::string prompt = dir_choice ? "\n批准? [y]仅此一次  [d]批准并授权目录 " + dir + "  [N]拒绝: "
                                  : std::string("\n批准? [y]仅此一次  [N]拒绝: ");
  Print(fmt::format("\n⚠ 沙箱升级请求 [{} → {}]\n资源: {}\n理由: {}{}", tool, permission, path,
                    justification, prompt));
  auto line = ReadAnswer(ctx);
  if (!line) return {};
  std::string a = base::ToLowerAscii(base::TrimSpace(*line));
  if (a == "y" || a == "yes") return {true, ""};
  if (dir_choice && (a == "d" || a == "dir")) return {true, dir};
  return {};
}

tools::ApproveDecision TaskHost::ApproveTool(const base::ContextPtr& ctx, std::string_view tool,
                                             std::string_view args) {
  if (NonInteractive()) return {auto_approve_, ""};
  std::lock_guard lock(mu_);
  Print(fmt::format("\n⚠ 工具调用审批 [{}]\n参数: {}\n", tool, args));
  Print("批准? [y/N]（其他输入作为反馈拒绝并回给模型）> ");
  auto line = ReadAnswer(ctx);
  if (!line) return {};
  std::string a(base::TrimSpace(*line));
  std::string lower = base::ToLowerAscii(a);
  if (lower == "y" || lower == "yes") return {true, ""};
  // The typed text goes back in its original case, since only the copy was lowered. An empty line
  // refuses with empty feedback.
  return {false, a};
}

tools::PlanDecision TaskHost::ApprovePlan(const base::ContextPtr& ctx, std::string_view plan) {
  if (NonInteractive()) return {auto_approve_, ""};
  std::lock_guard lock(mu_);
  Print(fmt::format("\n【计划审批】\n{}\n", plan));
  Print("  1. 批准，按计划执行 — 退出计划模式并开始执行\n");
  Print("  2. 继续计划 — 不批准，重新提交\n");
  Print("序号，或其他输入作为反馈拒绝 > ");
  auto line = ReadAnswer(ctx);
  constexpr std::string_view kNoFeedback = "（用户未批准且无反馈）";
  if (!line) return {false, std::string(kNoFeedback)};
  std::string a(base::TrimSpace(*line));
  std::string lower = base::ToLowerAscii(a);
  if (a == "1" || lower == "y" || lower == "yes") return {true, ""};
  // "2" is a menu choice, not feedback, so it gets the same fixed text as an empty line.
  if (a.empty() || a == "2") return {false, std::string(kNoFeedback)};
  return {false, a};
}

base::Result<tools::Answers> TaskHost::AskUser(const base::ContextPtr& ctx,
                                               const std::vector<tools::Question>& questions) {
  // Unlike the approvals, this depends on stdin alone: auto_approve_ cannot make up an answer.
  if (!stdin_tty_) return base::Fail("stdin is not interactive");
  std::lock_guard lock(mu_);
  tools::Answers answers;
  for (const tools::Question& q : questions) {
    std::string text = "\n";
    if (!q.header.empty()) text += fmt::format("【{}】\n", q.header);
    text += q.question;
    text += "\n";
    if (!q.options.empty()) {
      for (size_t i = 0; i < q.options.size(); ++i) {
        const auto& o = q.options[i];
        text += fmt::format("  {}. {}{}\n", i + 1, o.label,
                            o.description.empty() ? "" : " — " + o.description);
      }
      text += q.multi_select ? "多选（逗号分隔序号，可附自定义文字）> " : "序号或自定义文字 > ";
    } else {
      text += "> ";
    }
    Print(text);
    auto line = ReadAnswer(ctx);
    if (!line) {
      // A failed read drops the answers gathered so far; the end of input gets its own message,
      // other errors pass through.
      if (base::Is(line.error(), base::kEOF)) return base::Fail("user input ended");
      return base::Fail(line.error());
    }
    answers[q.id] = ParseAnswer(q, *line);
  }
  return answers;
}

}  // namespace qx::app
