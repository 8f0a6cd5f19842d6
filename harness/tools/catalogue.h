// The built-in tool catalogue: the names, descriptions and argument schemas
// of the 28 tools the harness offers the model. The definitions live in
// tools.json, which is compiled into the program; nothing on disk overrides
// it. Entries are kept in ascending name order, the order in which the
// registry lists built-in tools to the model.
//
// Catalogue() parses the embedded text on first use and keeps the result for
// the life of the process; it and FindCatalogueTool are safe to call from any
// thread. The returned references stay valid until exit.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/llm/message.h"

namespace qx::tools {

// The embedded tools.json text (generated from the file at build time).
std::string_view CatalogueJson();

// Parses a catalogue text: a JSON array of objects with exactly the keys
// "name" (non-empty string), "description" (string) and "parameters" (a JSON
// object, kept as compact JSON text in its original key order), names in
// strictly ascending order. Errors read
// "tools: parse embedded tools.json: <decoder message>".
base::Result<std::vector<llm::Tool>> ParseCatalogue(std::string_view text);

// The parsed embedded catalogue, each entry with its wire text
// (llm::Tool::wire). A catalogue that does not parse is a build
// fault: the program prints "错误: " and the error to stderr and exits with
// status 1 on first use.
const std::vector<llm::Tool>& Catalogue();

// The catalogue entry with exactly this name, or nullptr.
const llm::Tool* FindCatalogueTool(std::string_view name);

}  // namespace qx::tools
