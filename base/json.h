// The one JSON text writer and the reading helpers.
//
// Written text follows one fixed form that files and wire bodies rely on:
// object keys in insertion order (records insert in declaration order; maps
// must insert in ascending key order, which nlohmann::json does by itself),
// "<", ">" and "&" escaped as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// invalid UTF-8 written as \ufffd, floats in shortest round-trip form (an
// exponent only below 1e-6 or from 1e21 on, "1e-7" not "1e-07"), and empty
// objects and arrays as "{}" and "[]" in every form.
//
// Only the declarations of nlohmann's types are included here, so the files
// that pass JSON values along without building or reading them skip the
// full header (seconds of compile time each). Files that build or read a
// value include "base/json_value.h".
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// indent < 0: compact. Otherwise that many spaces per level, keys followed
// by ": ", elements on their own lines.
std::string JsonWrite(const Json& value, int indent = -1);
void JsonAppend(std::string& out, const Json& value, int indent = -1);

// Appends `s` as a JSON string literal, quotes included.
void JsonAppendString(std::string& out, std::string_view s);
std::string JsonQuote(std::string_view s);

// Parses one JSON document. Errors read like "parse error at line 1, column 5: ...".
Result<Json> JsonParse(std::string_view text);

// Member lookup for reading records: an exact key match first, then a
// case-insensitive one (ASCII letters). nullptr when absent or when `obj` is
// not an object.
const Json* JsonFind(const Json& obj, std::string_view key);

// Typed readers over JsonFind: absent or null leaves `out` untouched and
// succeeds; a value of the wrong type is an error naming the key.
Status JsonGet(const Json& obj, std::string_view key, std::string& out);
Status JsonGet(const Json& obj, std::string_view key, bool& out);
Status JsonGet(const Json& obj, std::string_view key, long long& out);
Status JsonGet(const Json& obj, std::string_view key, int& out);
Status JsonGet(const Json& obj, std::string_view key, double& out);
Status JsonGet(const Json& obj, std::string_view key, std::vector<std::string>& out);

// The string under exactly `key`; empty when it is absent or not a string,
// or when `obj` is not an object. For peers whose fields may be missing.
std::string JsonStringOrEmpty(const Json& obj, std::string_view key);

}  // namespace base
