// The tool registry of one agent: tool names -> handlers, the definitions
// offered to the model, and execution with uniform error handling.
//
// Built-in tools take their definitions from the embedded catalogue;
// plugins add custom tools with their own definitions; the service adds
// client tools, which the harness never runs itself (the turn pauses and the
// caller feeds the result back).
//
// Every definition carries its wire text (llm::Tool::wire), written once:
// built-in ones when the catalogue is first read, the others when they are
// registered; a definition registered again gets a new text. Request bodies
// copy the text instead of parsing and writing the schema on every call.
//
// Thread safety: every method may be called from any thread (agents and
// their sub-agents read one registry at once). Registration and enabling
// take the write lock and publish a new list of definitions; lookups take
// the read lock, and Execute releases it before the handler runs, so
// handlers run concurrently and may use the registry themselves. A list of
// definitions, with the wire texts it points to, is never changed once
// published, so readers use it without the lock.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/llm/message.h"
#include "harness/tools/result.h"

namespace qx::tools {

// The text a client tool's handler returns if something calls it directly;
// the turn loop pauses client calls before execution.
inline constexpr std::string_view kClientToolText =
    "[client tool] not executed locally; the caller must run it and feed the result back via "
    "Agent.Resume";

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Binds a built-in tool. The name must be in the catalogue: anything else
  // is a programming error and stops the program with
  // "tools: unknown tool in spec: <name>". Registering again replaces the
  // handler.
  void Register(std::string name, Handler handler);

  // A tool with its own definition (plugins). `parameters` is the JSON
  // schema as text. Fails for an empty name or a catalogue name.
  base::Status RegisterCustom(std::string name, std::string description, std::string parameters,
                              Handler handler);

  // A tool the caller runs itself. Fails for an empty name, a catalogue
  // name, or a name held by a tool that is not a client tool; a client tool
  // declared again takes the new definition.
  base::Status RegisterClient(std::string name, std::string description, std::string parameters);

  // False when disabled.
  bool IsClient(std::string_view name) const;

  void Disable(const std::vector<std::string>& names);
  void EnableAll();

  // The offered names: catalogue names in catalogue order, then the custom
  // and client names in ascending order; only names with a handler that are
  // not disabled.
  std::vector<std::string> Registered() const;
  bool Has(std::string_view name) const;

  // The definitions of Registered(), in the same order, with their wire
  // texts.
  std::vector<llm::Tool> Defs() const;
  // The same list without a copy; replaced (not changed) by registration.
  std::shared_ptr<const std::vector<llm::Tool>> SharedDefs() const;

  // Runs a tool. Never fails: an unknown or disabled name, a returned error
  // and an exception escaping the handler all become a result whose text
  // begins "error: ".
  Result Execute(const base::ContextPtr& ctx, std::string_view name, std::string_view args) const;

 private:
  // Recomputes the offered names and definitions; write lock held.
  void RebuildLocked();

  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;
  std::map<std::string, llm::Tool, std::less<>> custom_;  // custom and client definitions
  std::set<std::string, std::less<>> client_;
  std::set<std::string, std::less<>> disabled_;

  std::vector<std::string> registered_;
  std::shared_ptr<const std::vector<llm::Tool>> defs_ =
      std::make_shared<const std::vector<llm::Tool>>();
};

}  // namespace qx::tools
