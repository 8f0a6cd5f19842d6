/*
 * Turns a message history into plain text for summarising, cleans up the reply that comes back,
 * and keeps a running token estimate of the history. The text functions hold no state.
 * HistoryTokens caches one entry per counted message, and Count drops the entries that no longer
 * match before it adds the rest, so total_ stays the sum of the cached entries.
 */
#include "harness/agent/compact.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/strings.h"

namespace qx::agent {
namespace {

size_t CallsSize(const llm::Message& m) {
  size_t n = 0;
  for (const llm::ToolCall& c : m.tool_calls)
    n += c.function.name.size() + c.function.arguments.size();
  return n;
}

// One message's share of llm::EstimateMessageTokens.
int64_t MessageTokens(const llm::Message& m) {
  int64_t n = llm::EstimateTokens(m.content);
  for (const llm::ToolCall& c : m.tool_calls) {
    n += llm::EstimateTokens(c.function.name) + llm::EstimateTokens(c.function.arguments);
  }
  return n;
}

}  // namespace

int EffectiveCompactThreshold(int configured) {
  if (configured > 0) return configured;
  return configured == 0 ? kDefaultCompactThreshold : 0;
}

std::string CompactTranscript(const std::vector<llm::Message>& history) {
  size_t size = 0;
  // Only a capacity guess: the 24 spare bytes cover the separators and a short placeholder, as
  // "user: <user parts=2>\n" takes 21 of the 28 reserved.
  for (const llm::Message& m : history) size += m.role.size() + m.content.size() + 24;
  std::string out;
  out.reserve(size);
  for (const llm::Message& m : history) {
    if (m.role == "system") continue;
    out += m.role;
    out += ": ";
    if (!m.content.empty()) {
      out += m.content;
    } else {
      fmt::format_to(std::back_inserter(out), "<{} parts={}>", m.role, m.content_parts.size());
    }
    out += '\n';
  }
  return out;
}

std::string NormalizeSummary(std::string_view reply) {
  std::string_view s = base::TrimSpace(reply);
  constexpr std::string_view kOpen = "<summary>";
  constexpr std::string_view kClose = "</summary>";
  if (s.starts_with(kOpen)) {
    s = base::TrimSpace(s.substr(kOpen.size()));
    // Searching from the end keeps a closing tag quoted inside the summary; with no closing tag,
    // the whole rest stays.
    if (size_t close = s.rfind(kClose); close != std::string_view::npos) {
      s = base::TrimSpace(s.substr(0, close));
    }
  }
  for (std::string_view prefix :
       {"summary:", "Summary:", "SUMMARY:", "总结：", "总结:", "摘要：", "摘要:"}) {
    if (s.starts_with(prefix)) {
      s = base::TrimSpace(s.substr(prefix.size()));
      // One label at most is removed: "summary: Summary: x" becomes "Summary: x".
      break;
    }
  }
  return std::string(s);
}

int64_t HistoryTokens::Count(const std::vector<llm::Message>& history) {
  // Anything that no longer looks as it did when it was counted is counted
  // again, with everything after it.
  size_t keep = std::min(counted_.size(), history.size());
  for (size_t i = 0; i < keep; i++) {
    const Counted& c = counted_[i];
    if (c.content_size != history[i].content.size() || c.calls_size != CallsSize(history[i])) {
      keep = i;
      break;
    }
  }
  // Also handles a shortened history: with 5 entries and 3 messages, keep is 3 and two entries go.
  Forget(keep);
  for (size_t i = counted_.size(); i < history.size(); i++) {
    const llm::Message& m = history[i];
    Counted c{MessageTokens(m), m.content.size(), CallsSize(m)};
    total_ += c.tokens;
    counted_.push_back(c);
  }
  return total_;
}

// Does nothing when `from` is at or past the number of entries.
void HistoryTokens::Forget(size_t from) {
  while (counted_.size() > from) {
    total_ -= counted_.back().tokens;
    counted_.pop_back();
  }
}

}  // namespace qx::agent
