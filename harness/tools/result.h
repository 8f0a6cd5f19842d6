// The record every tool handler returns, the handler signature, and the
// argument helpers shared by all tools.
//
// A tool failure never ends a turn: a handler either returns a Result (with
// `err` set when the tool failed in a way it wants to describe) or a
// base::Error, and the registry turns both into a result text for the model.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qx::tools {

// An image a tool hands to the model: media type and Base64 data.
struct Image {
  std::string mime;
  std::string b64;
};

struct Result {
  std::string text;
  std::vector<Image> images;
  // Non-empty when the tool failed.
  std::string err;
};

// A plain text result.
Result TextResult(std::string text);

// A tool handler: the call's context and its JSON argument text. Handlers may
// run on several threads at once (read-only tools run in parallel) and must
// honour the context.
using Handler =
    std::function<base::Result<Result>(const base::ContextPtr& ctx, std::string_view args)>;

// Answers to questions: question id -> a string (single choice or free text)
// or a list of strings (multiple choice); resumed answers may be any JSON.
using Answers = std::map<std::string, base::Json>;

// Decodes a tool's argument text: trimmed, empty means "{}". A text that is
// not JSON fails with "invalid arguments %q: <cause>" quoting the untrimmed
// text.
base::Result<base::Json> DecodeJSON(std::string_view args);

// Decodes the argument text and hands the value to `read`, which fills the
// tool's own record (base::JsonGet reads integers strictly, so 1.5 for a
// number parameter fails); any failure comes back as the invalid-arguments
// error above.
base::Status DecodeJSON(std::string_view args,
                        const std::function<base::Status(const base::Json&)>& read);

// The answers as one compact JSON object (keys in ascending order).
base::Result<std::string> MarshalAnswers(const Answers& answers);

}  // namespace qx::tools
