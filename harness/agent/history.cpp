/*
 * Turns a stored conversation into the message list sent to the model, and cuts or annotates texts
 * that go into it. BuildRequest works on pointers into the history and copies messages into a new
 * list, while DegradeImages edits the history it is given. RewriteModelSentence depends on the
 * exact closing sentence that BuildSystemPrompt writes, so the two must change together.
 */
#include "harness/agent/history.h"

#include <utility>

#include <fmt/format.h>

#include "harness/term/text.h"

namespace qx::agent {
namespace {

// System and tool messages do not count as empty even without text, so a blank tool result still
// answers its call in BuildRequest.
bool IsEmptyTurnMessage(const llm::Message& m) {
  return (m.role == "assistant" || m.role == "user") && m.content.empty() &&
         m.content_parts.empty() && m.tool_calls.empty();
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Head plus tail is 5120 bytes, below the limit, so the pieces cannot overlap: at 8193 bytes the
// tail starts at 7169, well past 4096.
constexpr size_t kPruneLimit = 8192;
constexpr size_t kPruneHead = 4096;
constexpr size_t kPruneTail = 1024;

}  // namespace

std::vector<llm::Message> BuildRequest(const std::vector<llm::Message>& history) {
  // One pass over the kept messages; each stretch that follows an assistant
  // message with tool calls is regrouped as it is copied.
  std::vector<const llm::Message*> kept;
  kept.reserve(history.size());
  for (const auto& m : history) {
    if (!IsEmptyTurnMessage(m)) kept.push_back(&m);
  }

  std::vector<llm::Message> out;
  out.reserve(kept.size() + 4);
  std::vector<const llm::Message*> tools;
  std::vector<const llm::Message*> held;
  size_t i = 0;
  while (i < kept.size()) {
    const llm::Message& m = *kept[i];
    out.push_back(m);
    ++i;
    // A tool message outside such a stretch has just been copied like any other and keeps its
    // place.
    if (m.role != "assistant" || m.tool_calls.empty()) continue;

    tools.clear();
    held.clear();
    // Empty assistant messages are already gone from kept, so they do not end the stretch, and a
    // result recorded behind one still finds its call.
    for (; i < kept.size() && kept[i]->role != "assistant"; ++i) {
      (kept[i]->role == "tool" ? tools : held).push_back(kept[i]);
    }
    for (const llm::ToolCall& call : m.tool_calls) {
      const llm::Message* found = nullptr;
      for (const llm::Message* t : tools) {
        if (t->tool_call_id == call.id) {
          found = t;
          break;
        }
      }
      if (found != nullptr) {
        out.push_back(*found);
      } else {
        llm::Message synthetic;
        synthetic.role = "tool";
        synthetic.content = std::string(kOutcomeUnknown);
        synthetic.tool_call_id = call.id;
        synthetic.name = call.Name();
        out.push_back(std::move(synthetic));
      }
    }
    // Held messages come last so that nothing stands between the calls and their results; their
    // own order is kept.
    for (const llm::Message* h : held) out.push_back(*h);
  }
  return out;
}

std::string PruneResult(std::string text) {
  if (text.size() <= kPruneLimit) return text;
  // text[head] is the first byte left out, and a UTF-8 continuation byte there means the cut falls
  // inside a character. With 3-byte characters 4096 is 3 * 1365 + 1, so head steps back to 4095.
  size_t head = kPruneHead;
  while (head > 0 && IsContinuation(static_cast<unsigned char>(text[head]))) --head;
  size_t tail_start = text.size() - kPruneTail;
  // In 10002 bytes of 3-byte characters the tail would start at 8978, the last byte of a
  // character, and moves on to 8979.
  while (tail_start < text.size() && IsContinuation(static_cast<unsigned char>(text[tail_start]))) {
    ++tail_start;
  }
  size_t omitted = tail_start - head;
  std::string out;
  out.reserve(head + (text.size() - tail_start) + 200);
  out.append(text, 0, head);
  out += fmt::format(
      "\n…[middle omitted: {} characters — page through with the tool's offset/limit "
      "parameters, or read the full-output file when the result names one]…\n",
      omitted);
  out.append(text, tail_start, std::string::npos);
  return out;
}

bool DegradeImages(std::vector<llm::Message>& history) {
  bool changed = false;
  for (auto& m : history) {
    if (m.content_parts.empty()) continue;
    std::vector<llm::Part> kept;
    bool removed = false;
    for (auto& p : m.content_parts) {
      if (p.type == "image_url") {
        removed = true;
      } else {
        kept.push_back(std::move(p));
      }
    }
    if (!removed) continue;
    changed = true;
    kept.push_back(llm::Part::Text(std::string(kImageOmitted)));
    // A single entry is the note pushed just above, so no other part is left.
    if (kept.size() == 1) {
      m.content_parts.clear();
      m.content = std::string(kImageOmitted);
    } else {
      m.content_parts = std::move(kept);
    }
  }
  return changed;
}

std::string InterruptedReply(std::string_view delivered) {
  size_t end = delivered.find_last_not_of(" \n\t");
  // Without this return, blank text would yield a reply made of the note alone.
  if (end == std::string_view::npos) return "";
  std::string out(delivered.substr(0, end + 1));
  out +=
      "\n\n[interrupted: this reply was cut off mid-stream by a cancellation; the text above "
      "was already shown to the user — do not repeat it verbatim, continue from where it "
      "stopped]";
  return out;
}

std::string ResultSummary(std::string_view text) {
  std::string line = term::FirstLine(text, 120);
  if (line.empty()) return "(empty)";
  return line;
}

std::string RewriteModelSentence(std::string_view system, std::string_view model) {
  static constexpr std::string_view kPrefix = "You are a coding agent powered by the ";
  static constexpr std::string_view kSuffix = " model.\n";
  // Searching from the end picks the sentence that closes the prompt, even if custom text earlier
  // on contains the same words.
  size_t start = system.rfind(kPrefix);
  if (start == std::string_view::npos) return std::string(system);
  size_t name_start = start + kPrefix.size();
  size_t name_end = system.find(kSuffix, name_start);
  if (name_end == std::string_view::npos) return std::string(system);
  std::string out;
  out.reserve(system.size() + model.size());
  out.append(system.substr(0, name_start));
  out.append(model);
  out.append(system.substr(name_end));
  return out;
}

}  // namespace qx::agent
