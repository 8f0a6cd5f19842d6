/*
 * Turns the agent's stream of reasoning, answer text and events into console output. Reasoning is
 * counted and later folded into one summary line, and answer text passes through with its trailing
 * newlines held back. Events first close whatever is open, then print their own line. One mutex
 * guards this shared state, and the methods ending in Locked expect the caller to hold it.
 */
#include "harness/app/printer.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "harness/agent/agent.h"

namespace qx::app {
namespace {

// Null means the kind is not shown. The result prefix is padded to six characters so details line
// up.
const char* EventPrefix(std::string_view kind) {
  if (kind == "tool") return "[tool]";
  if (kind == "goal") return "[goal]";
  if (kind == "phase") return "[flow]";
  if (kind == "todos") return "[todo]";
  if (kind == "notice") return "[info]";
  if (kind == "result") return "[->]  ";
  return nullptr;
}

}  // namespace

void WriteFlush(std::FILE* out, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

void StdoutUI::OnReasoning(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!reasoning_) {
    reasoning_ = true;
    reason_start_ = std::chrono::steady_clock::now();
    reason_chars_ = 0;
  }
  reason_chars_ += base::RuneCount(text);
  // Without a terminal, nothing is printed until the fold.
  if (!tty_) return;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               reason_start_)
                  .count();
  Write(fmt::format("\r\33[2K\33[2m💭 思考中… {}s · {} 字\33[0m", secs, reason_chars_));
}

void StdoutUI::FoldLocked() {
  if (!reasoning_) return;
  reasoning_ = false;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                               reason_start_)
                  .count();
  std::string line = fmt::format("💭 已深度思考 {}s，{} 字", secs, reason_chars_);
  if (tty_) {
    Write(fmt::format("\r\33[2K\33[2m{}\33[0m\n", line));
  } else {
    Write(line + "\n");
  }
}

void StdoutUI::CloseBodyLocked() {
  held_newlines_ = 0;
  if (body_open_) {
    Write("\n");
    body_open_ = false;
  }
}

void StdoutUI::OnContent(std::string_view text) {
  // An empty chunk must not end the reasoning phase.
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  FoldLocked();
  body_open_ = true;
  size_t end = text.size();
  size_t trailing = 0;
  while (end > 0 && text[end - 1] == '\n') {
    --end;
    ++trailing;
  }
  if (end == 0) {
    // Newline-only chunks add up; the assignment below replaces the count because the held ones
    // were just written.
    held_newlines_ += trailing;
    return;
  }
  std::string out(held_newlines_, '\n');
  out.append(text.substr(0, end));
  Write(out);
  held_newlines_ = trailing;
}

void StdoutUI::OnEvent(std::string_view kind, std::string_view detail) {
  std::lock_guard lock(mu_);
  if (kind == "done") {
    FoldLocked();
    CloseBodyLocked();
    return;
  }
  const char* prefix = EventPrefix(kind);
  // Returns before closing anything, so a hidden event does not split the answer.
  if (!prefix) return;
  FoldLocked();
  CloseBodyLocked();
  if (tty_) {
    Write(fmt::format("\33[2m{} {}\33[0m\n", prefix, detail));
  } else {
    Write(fmt::format("{} {}\n", prefix, detail));
  }
}

bool StdoutUI::BodyOpen() const {
  std::lock_guard lock(mu_);
  return body_open_;
}

// The callbacks keep a raw pointer to this printer, so they must be replaced before it is
// destroyed.
void StdoutUI::Install(agent::Agent& agent) {
  agent.SetOnContent([this](std::string_view t) { OnContent(t); });
  agent.SetOnReason([this](std::string_view t) { OnReasoning(t); });
  agent.SetOnEvent([this](std::string_view k, std::string_view d) { OnEvent(k, d); });
}

}  // namespace qx::app
