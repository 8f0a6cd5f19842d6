/*
 * Turns a tool's raw argument text into JSON, and plain text or answers into what a tool sends
 * back. The callback form of DecodeJSON builds on the value form, and both report failures through
 * InvalidArgs, so callers meet a single error shape.
 */
#include "harness/tools/result.h"

#include <utility>

#include "base/json_value.h"
#include "base/strings.h"

namespace qx::tools {
namespace {

base::Error InvalidArgs(std::string_view args, const base::Error& cause) {
  return base::WrapWithText(cause,
                            "invalid arguments " + base::Quote(args) + ": " + cause.Message());
}

}  // namespace

Result TextResult(std::string text) {
  Result r;
  r.text = std::move(text);
  return r;
}

base::Result<base::Json> DecodeJSON(std::string_view args) {
  std::string_view trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return base::Json::object();
  auto parsed = base::JsonParse(trimmed);
  if (!parsed) return base::Fail(InvalidArgs(args, parsed.error()));
  return std::move(*parsed);
}

base::Status DecodeJSON(std::string_view args,
                        const std::function<base::Status(const base::Json&)>& read) {
  auto value = DecodeJSON(args);
  // Passed on as is: the inner call has already added the prefix, and wrapping again would repeat
  // it.
  if (!value) return base::Fail(value.error());
  // Blank text passes, since it decodes to an empty object; "[1]" is valid JSON but stops here.
  if (!value->is_object()) {
    return base::Fail(InvalidArgs(args, base::Error("arguments must be a JSON object")));
  }
  auto st = read(*value);
  if (!st) return base::Fail(InvalidArgs(args, st.error()));
  return base::Ok();
}

base::Result<std::string> MarshalAnswers(const Answers& answers) {
  // std::map iterates in ascending key order, which is the written order of
  // a map.
  base::Json obj = base::Json::object();
  for (const auto& [id, value] : answers) obj[id] = value;
  return base::JsonWrite(obj);
}

}  // namespace qx::tools
