// History compaction: a long conversation is replaced by a summary the
// model writes of it, so the agent can go on within the model's context.
// Agent::Compact and the automatic check at the start of a turn use these
// pieces; the texts here are what the model is sent.
//
// Pure functions and a plain value type; HistoryTokens is guarded by its
// owner (the agent's main lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/message.h"

namespace qx::agent {

// The threshold that a configured value of 0 stands for.
inline constexpr int kDefaultCompactThreshold = 100000;

inline constexpr std::string_view kCompactInstruction =
    "You compact conversation transcripts. Produce a faithful, information-dense summary in the "
    "original language, preserving: task state, decisions made, file paths, commands run and their "
    "outcomes, open questions, and the next step. Output only the summary.";

// The summary message of a compacted history begins with this.
inline constexpr std::string_view kSummaryPrefix = "[conversation summary] ";

// Notice of an automatic compaction that failed; the error text follows.
inline constexpr std::string_view kAutoCompactFailed =
    "auto-compact failed (continuing uncompacted): ";

// The threshold in effect for a configured value: a positive value as it
// is, 0 the default of 100000, a negative value 0 (automatic compaction off).
int EffectiveCompactThreshold(int configured);

// What the model is asked to summarise: for every message that is not a
// system message, "role: content\n", with "<role parts=N>" for the content
// of a message that has none as text. Empty when there is nothing but
// system messages.
std::string CompactTranscript(const std::vector<llm::Message>& history);

// The summary in a reply: trimmed; a leading "<summary>" taken off (and the
// text cut at the last "</summary>"); then the first of the prefixes
// "summary:", "Summary:", "SUMMARY:", "总结：", "总结:", "摘要：", "摘要:"
// that begins it taken off. Empty when nothing is left.
std::string NormalizeSummary(std::string_view reply);

// The token estimate of a history (llm::EstimateMessageTokens) kept up to
// date as the history grows, so that a check before every turn counts only
// the messages added since the last one. Changes anywhere but the end are
// reported with Forget; as a safety net, a message whose sizes no longer
// match what was counted is counted again (a look at the sizes, not the
// text, of each message).
class HistoryTokens {
 public:
  // The estimate of `history`.
  int64_t Count(const std::vector<llm::Message>& history);
  // Messages from index `from` on were changed, replaced or removed.
  void Forget(size_t from);

 private:
  struct Counted {
    int64_t tokens;
    size_t content_size;
    size_t calls_size;  // names and arguments of the tool calls
  };
  std::vector<Counted> counted_;
  int64_t total_ = 0;
};

}  // namespace qx::agent
