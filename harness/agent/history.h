// The repairs a history gets on its way to the model, and the texts the
// turn loop adds to it. Pure functions over messages; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/message.h"

namespace qx::agent {

// Content of the synthetic tool message that stands in for a result that was
// never recorded.
inline constexpr std::string_view kOutcomeUnknown =
    "(tool outcome unknown: the session was interrupted before this call's result was recorded "
    "— it may or may not have run. Retry only read-only or idempotent operations; when side "
    "effects are possible, verify the external state or ask the user before retrying)";

inline constexpr std::string_view kImageOmitted =
    "[image omitted: this model endpoint rejected image input]";

// The messages that go to the model: assistant and user messages without
// content, parts or tool calls are left out; after every assistant message
// with tool calls come its results in call order (the first tool message per
// call id; a synthetic "outcome unknown" message for a call without one;
// tool messages answering none of its calls are dropped), then the other
// messages of that stretch. The history itself is not changed.
std::vector<llm::Message> BuildRequest(const std::vector<llm::Message>& history);

// A tool result text as the model sees it: up to 8192 bytes whole; longer,
// the first 4096 and last 1024 bytes (moved to character boundaries) around
// a note with the number of omitted bytes.
std::string PruneResult(std::string text);

// Removes every image part; a message that lost one gets the omission text
// as a part, and a message left with only that part becomes plain text.
// True when anything changed.
bool DegradeImages(std::vector<llm::Message>& history);

// The partial reply kept after a cancelled step: the delivered text without
// trailing blanks plus the interruption note; empty when nothing was shown.
std::string InterruptedReply(std::string_view delivered);

// The first non-blank line, cut to 120 characters with "…", or "(empty)".
std::string ResultSummary(std::string_view text);

// Replaces the model in the sentence "You are a coding agent powered by the
// <model> model.\n" of a system text. Returns the text unchanged when it has
// no such sentence.
std::string RewriteModelSentence(std::string_view system, std::string_view model);

}  // namespace qx::agent
