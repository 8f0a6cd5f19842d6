// The streaming printer of the console front ends: the answer as it
// arrives, a reasoning progress line on a terminal (a summary line
// elsewhere), and one line per agent event worth showing.
//
// Thread safety: the hooks may be called from the agent's streaming and
// tool threads; a lock keeps lines whole.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace qx::agent {
class Agent;
}

namespace qx::app {

// Writes `s` to `out` and flushes, so a prompt or a partial answer shows at
// once.
void WriteFlush(std::FILE* out, std::string_view s);

class StdoutUI {
 public:
  // `tty`: whether `out` is a terminal (progress lines and dim colours).
  StdoutUI(std::FILE* out, bool tty) : out_(out), tty_(tty) {}

  void OnReasoning(std::string_view text);
  void OnContent(std::string_view text);
  void OnEvent(std::string_view kind, std::string_view detail);
  // Prints a notice as an "[info]" event line.
  void Info(std::string_view text) { OnEvent("notice", text); }
  bool BodyOpen() const;

  // Installs the three hooks on the agent; the printer must outlive its use.
  void Install(agent::Agent& agent);

 private:
  void FoldLocked();
  void CloseBodyLocked();
  void Write(std::string_view s) { WriteFlush(out_, s); }

  std::FILE* const out_;
  const bool tty_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point reason_start_;
  size_t reason_chars_ = 0;
  bool reasoning_ = false;
  bool body_open_ = false;
  size_t held_newlines_ = 0;
};

}  // namespace qx::app
