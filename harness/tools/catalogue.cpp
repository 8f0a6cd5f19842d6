/*
 * Turns the embedded JSON text into a name-sorted vector of tool definitions and answers lookups
 * by name. Catalogue() takes the text from CatalogueJson(), passes it to ParseCatalogue, which
 * decodes one entry at a time and stops at the first bad one, and then adds the wire text to each
 * tool. FindCatalogueTool searches that same static vector, so the pointers it returns point into
 * it.
 */
#include "harness/tools/catalogue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "base/json_value.h"
#include "harness/llm/wire.h"

namespace qx::tools {
namespace {

constexpr std::string_view kParsePrefix = "tools: parse embedded tools.json";

base::Error CatalogueError(std::string message) {
  return base::Error(fmt::format("{}: {}", kParsePrefix, message));
}

// One entry: exactly name, description and parameters.
base::Result<llm::Tool> DecodeEntry(const base::Json& entry, size_t index) {
  if (!entry.is_object()) {
    return base::Fail(CatalogueError(fmt::format("entry {}: not an object", index)));
  }
  llm::Tool tool;
  bool has_name = false, has_description = false, has_parameters = false;
  for (const auto& [key, value] : entry.items()) {
    if (key == "name" && value.is_string()) {
      tool.name = value.get<std::string>();
      has_name = true;
    } else if (key == "description" && value.is_string()) {
      tool.description = value.get<std::string>();
      has_description = true;
    } else if (key == "parameters" && value.is_object()) {
      tool.parameters = base::JsonWrite(value);
      has_parameters = true;
    } else {
      // A known key with a value of the wrong type ends up here too: {"name": 7} is reported by
      // its key, just like an unknown key.
      return base::Fail(CatalogueError(
          fmt::format("entry {}: unexpected key or wrong type: {}", index, base::JsonQuote(key))));
    }
  }
  // The flags tell a missing key from an empty value: an empty description passes, an empty name
  // does not.
  if (!has_name || tool.name.empty() || !has_description || !has_parameters) {
    return base::Fail(CatalogueError(
        fmt::format("entry {}: needs a non-empty name, a description and parameters", index)));
  }
  return tool;
}

}  // namespace

base::Result<std::vector<llm::Tool>> ParseCatalogue(std::string_view text) {
  auto doc = base::JsonParse(text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), kParsePrefix));
  if (!doc->is_array()) return base::Fail(CatalogueError("not a JSON array"));

  std::vector<llm::Tool> tools;
  tools.reserve(doc->size());
  for (size_t i = 0; i < doc->size(); ++i) {
    auto tool = DecodeEntry((*doc)[i], i);
    if (!tool) return base::Fail(tool.error());
    // Lookups are binary searches and the registry lists tools in this
    // order, so the order is checked rather than trusted.
    if (!tools.empty() && !(tools.back().name < tool->name)) {
      return base::Fail(
          CatalogueError(fmt::format("entry {}: {} is not after {}", i, base::JsonQuote(tool->name),
                                     base::JsonQuote(tools.back().name))));
    }
    tools.push_back(std::move(*tool));
  }
  return tools;
}

const std::vector<llm::Tool>& Catalogue() {
  // Parsed on first use, so commands that never talk to a model pay nothing.
  static const std::vector<llm::Tool> catalogue = [] {
    // Runs inside the initializer of a function-local static, so it happens once, and other
    // threads arriving meanwhile wait for it.
    auto parsed = ParseCatalogue(CatalogueJson());
    if (!parsed) {
      std::fprintf(stderr, "错误: %s\n", parsed.error().Message().c_str());
      std::fflush(stderr);
      std::exit(1);
    }
    // Every request body carries these definitions; write them once.
    for (llm::Tool& t : *parsed) t = llm::WithWire(std::move(t));
    return std::move(*parsed);
  }();
  return catalogue;
}

const llm::Tool* FindCatalogueTool(std::string_view name) {
  const auto& tools = Catalogue();
  // Gives the first entry whose name is not less than `name`, which need not be a match: "rea"
  // lands on "read". The equality test below turns that into a miss, and the end check must come
  // before it.
  auto it = std::lower_bound(tools.begin(), tools.end(), name,
                             [](const llm::Tool& t, std::string_view n) { return t.name < n; });
  if (it == tools.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace qx::tools
