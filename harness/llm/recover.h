// Recovery of tool calls that a model wrote into its text instead of the
// structured field, in the two markup families seen in the wild: the DSML
// form ("<｜｜DSML｜｜invoke name=...>" with parameters, or a JSON body) and
// the tag form ("<tool_call>{...}</tool_call>", or attributes on the tag).
//
// Pure functions except for the process-wide "call_fallback_%d" counter,
// which is atomic: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/message.h"

namespace qx::llm {

// Finds the calls written in `text`: DSML forms first (when the text holds
// "DSML"), then tag forms (when what is left holds "<tool_call"). `text`
// becomes the remainder with the markup removed.
std::vector<FunctionCall> ExtractTextCalls(std::string& text);

// Runs the extraction on the message's content and then its reasoning, and
// appends what was found after the existing calls: duplicates (same name and
// trimmed arguments, among themselves or with an existing call) are dropped;
// each new call gets the id "call_fallback_N" and the type "function". The
// texts are cleaned even when every call was a duplicate.
void RecoverToolCalls(Message& m);

namespace internal {

// One rewrite of the whole text: each edit replaced `old_len` bytes at `pos`
// (a position in the text before the rewrite) by `new_len` bytes.
struct Edit {
  size_t pos;
  size_t old_len;
  size_t new_len;
};
using Pass = std::vector<Edit>;

// The text as the display filter sees it: markup removed, with the record
// of every rewrite so positions can be traced back to the source.
struct Cleaned {
  std::string text;
  std::vector<Pass> passes;
  // A removed body ran to the end of the text: the next text joins it.
  bool swallow_end = false;
  // Some other match ended at the end of the text: the next text may change it.
  bool touch_end = false;
};

// The removal half of ExtractTextCalls, keeping the rewrite record.
void CleanText(std::string_view source, Cleaned& out);

// The source position of position `pos` of the cleaned text. A position
// inside or at the start of a rewritten span maps to the span's start.
size_t MapToSource(const Cleaned& c, size_t pos);

// The balanced JSON object starting at the first "{" at or after `from`:
// its [begin, end) in `s`, or false when there is none.
bool FindBalancedObject(std::string_view s, size_t from, size_t& begin, size_t& end);

}  // namespace internal
}  // namespace qx::llm
