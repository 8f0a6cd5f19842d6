// The plugin manager: the MCP tool servers of the settings file and of the
// plugin folder, connected once per process and offered to every agent as
// ordinary tools.
//
// Load connects every plugin in parallel (each within kConnectTimeout),
// lists its tools and keeps those whose names are well formed, not a
// built-in tool's and not taken by an earlier plugin. "Earlier" is the
// order of the plugin list (configured plugins in their order, then
// discovered files by name), whatever order the connections finish in, so a
// run always offers the same tools. Everything that went wrong becomes a
// warning; no plugin failure stops the harness.
//
// Close ends every stdio plugin (see mcp::Client::Close). Tool handlers
// registered before keep their connection alive; their calls then fail.
//
// Thread safety: every method may be called from any thread; Load returns
// only when every connection attempt has finished, so registration never
// sees a half-loaded manager.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/config/config.h"
#include "harness/mcp/mcp.h"
#include "harness/tools/registry.h"

namespace qx::plugin {

inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kDefaultCallTimeout{120};

// One plugin the manager tried to connect.
class Conn {
 public:
  const std::string& Name() const { return name_; }
  const std::string& Mode() const { return mode_; }    // "stdio" or "http"
  const std::string& Where() const { return where_; }  // the command line or the URL
  std::chrono::seconds Timeout() const { return timeout_; }
  // The connect or listing failure; empty on success.
  const base::Error& DeadErr() const { return dead_; }
  // Null when connecting failed.
  const mcp::Client* Client() const { return client_.get(); }

  // The call under the caller's context, limited further to Timeout().
  [[nodiscard]] base::Result<mcp::CallResult> CallTool(const base::ContextPtr& ctx,
                                                       std::string_view tool,
                                                       std::string_view args) const;
  void Close();

 private:
  friend struct ConnBuilder;
  std::unique_ptr<mcp::Client> client_;
  std::string name_, mode_, where_;
  std::chrono::seconds timeout_ = kDefaultCallTimeout;
  base::Error dead_;
};

struct ToolInfo {
  std::string plugin;
  bool read_only = false;
};

class Manager {
 public:
  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The manager of the process: the first call creates and loads it with
  // these settings (concurrent first callers wait); later calls return it
  // whatever settings they pass.
  static std::shared_ptr<Manager> Shared(const config::Settings& settings);
  // Closes the shared manager, if there is one (the end of the program).
  static void CloseShared();

  // Once per manager: later calls do nothing. `plugin_dir` empty means
  // PluginDir().
  void Load(const config::Settings& settings, const std::string& plugin_dir = {});

  // Registers every accepted tool as a custom tool of `reg` and returns the
  // names of those that are not read-only (refused in plan mode).
  std::set<std::string> RegisterInto(tools::Registry& reg) const;

  std::vector<std::string> Warnings() const;
  // In the order of the plugin list.
  std::vector<std::shared_ptr<Conn>> Conns() const;
  std::map<std::string, ToolInfo> Tools() const;

  void Close();

 private:
  struct Entry {
    std::shared_ptr<Conn> conn;
    mcp::Tool tool;
    std::string plugin;
    bool read_only = false;
  };

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<std::string, Entry> tools_;
  std::vector<std::string> warnings_;
  bool loaded_ = false;
};

// "plugins" under the harness home.
std::string PluginDir();
// Left-overs of replaced plugin files: "x.old", "x.old.1".
bool IsStaleOldName(std::string_view name);
// The configured name, else the program's base name, else the URL's host.
std::string PluginName(const config::Plugin& p);
// Executable regular files of `dir`, by name; see the manager's rules.
std::vector<config::Plugin> Discover(const std::string& dir);
// The configured plugins (first of a name wins, unnamed ones dropped), then,
// only when the settings have no plugin list at all, the discovered ones
// whose names are free.
std::vector<config::Plugin> ResolveEntries(const config::Settings& settings,
                                           const std::string& plugin_dir);
// An MCP call result as a tool result: texts joined by "\n", images kept,
// other kinds named; isError makes the text the tool's error.
tools::Result ConvertResult(const mcp::CallResult& r);

}  // namespace qx::plugin
