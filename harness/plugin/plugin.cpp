/*
 * Turns configured or discovered plugins into tools that a registry can call. Load settles the
 * list of entries, connects them in parallel, one thread per entry, and then merges the outcomes
 * in list order into tables guarded by mu_. RegisterInto wraps each merged tool in a handler that
 * shares ownership of its Conn, so calls go from the registry through Conn to the MCP client and
 * come back through ConvertResult. Load must therefore finish before RegisterInto has anything to
 * offer, and Close empties the tables and ends the connections.
 */
#include "harness/plugin/plugin.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "base/json_value.h"
#include "base/files.h"
#include "base/strings.h"
#include "harness/tools/catalogue.h"

namespace qx::plugin {
namespace {

bool ValidToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// What one connection task brings back; the manager takes it in list order.
struct Outcome {
  // Null when the entry had neither command nor url; a failed connection still has a Conn, with
  // dead_ set.
  std::shared_ptr<Conn> conn;
  std::vector<mcp::Tool> tools;
  std::vector<std::string> warnings;
};

// A schema that is not an object or has no "properties" is replaced whole, so {"type":"object"}
// also becomes the empty-properties form.
std::string ToolParameters(const mcp::Tool& t) {
  const base::Json& s = t.input_schema;
  if (s.is_object() && s.contains("properties")) return base::JsonWrite(s);
  return R"({"type":"object","properties":{}})";
}

std::mutex shared_mu;
std::shared_ptr<Manager> shared_manager;

}  // namespace

base::Result<mcp::CallResult> Conn::CallTool(const base::ContextPtr& ctx, std::string_view tool,
                                             std::string_view args) const {
  // Tested before client_, because a failed tool listing leaves a client in place together with
  // dead_.
  if (dead_)
    return base::Fail(base::WrapWithText(dead_, "插件 " + name_ + " 不可用: " + dead_.Message()));
  if (!client_) return base::Fail("插件 " + name_ + " 未连接");
  auto [call_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  auto r = client_->CallTool(call_ctx, tool, args);
  cancel();
  return r;
}

void Conn::Close() {
  // dead_ plays no part here: a connection whose listing failed still has a client to end, while a
  // failed dial leaves client_ null.
  if (client_) client_->Close();
}

// ---------------------------------------------------------------------------

std::string PluginDir() { return base::JoinPath(config::Home(), "plugins"); }

// Matches "tool.old" and "tool.old.1", but not "tool.older".
bool IsStaleOldName(std::string_view name) {
  return (name.size() >= 4 && name.substr(name.size() - 4) == ".old") ||
         name.find(".old.") != std::string_view::npos;
}

// An explicit name wins, then the last path component of the program, then the host of the url. A
// program ending in a slash gives an empty name, which ResolveEntries drops.
std::string PluginName(const config::Plugin& p) {
  if (!p.name.empty()) return p.name;
  if (!p.command.empty() && !p.command[0].empty()) {
    std::string_view prog = p.command[0];
    if (auto i = prog.rfind('/'); i != std::string_view::npos) prog = prog.substr(i + 1);
    if (auto i = prog.rfind('\\'); i != std::string_view::npos) prog = prog.substr(i + 1);
    return std::string(prog);
  }
  if (!p.url.empty()) {
    std::string_view u = p.url;
    for (std::string_view scheme : {"https://", "http://"}) {
      if (u.substr(0, scheme.size()) == scheme) {
        u.remove_prefix(scheme.size());
        break;
      }
    }
    // Cuts at the first port, path or query mark: "localhost:8080/mcp" gives "localhost".
    return std::string(u.substr(0, u.find_first_of("/:?")));
  }
  return {};
}

// A directory that cannot be opened gives an empty list, not an error.
std::vector<config::Plugin> Discover(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order; sorting keeps the list stable, and list order decides which plugin
  // wins a duplicate tool name in Load.
  std::sort(names.begin(), names.end());
  std::vector<config::Plugin> out;
  for (const auto& name : names) {
    if (name.empty() || name[0] == '.' || name == "README.md") continue;
    if (name.size() >= 3 && name.substr(name.size() - 3) == ".md") continue;
    if (IsStaleOldName(name)) continue;
    std::string path = base::JoinPath(dir, name);
    struct stat st;
    // lstat: a symbolic link is not followed (nor kept).
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // One execute bit, for owner, group or others, is enough: 0755 is kept, 0644 skipped.
    if ((st.st_mode & 0111) == 0) continue;
    config::Plugin p;
    p.name = name;
    p.command = {path};
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<config::Plugin> ResolveEntries(const config::Settings& settings,
                                           const std::string& plugin_dir) {
  std::vector<config::Plugin> out;
  std::set<std::string> taken;
  for (const auto& p : settings.plugins) {
    std::string name = PluginName(p);
    // The first entry with a given name wins; later ones are dropped without a warning.
    if (name.empty() || !taken.insert(name).second) continue;
    config::Plugin e = p;
    e.name = name;
    out.push_back(std::move(e));
  }
  // The directory is a fallback: a set plugins_listed with no plugins gives an empty result rather
  // than a scan.
  if (!settings.plugins_listed && settings.plugins.empty()) {
    for (auto& p : Discover(plugin_dir)) {
      if (taken.insert(p.name).second) out.push_back(std::move(p));
    }
  }
  return out;
}

// Text parts and placeholders for other types keep their order, joined by newlines; images go to a
// separate list, so their position among the texts is lost. On an error, err repeats the text,
// which is filled in first if empty.
tools::Result ConvertResult(const mcp::CallResult& r) {
  tools::Result out;
  std::vector<std::string> texts;
  for (const auto& c : r.content) {
    if (c.type == "text") {
      texts.push_back(c.text);
    } else if (c.type == "image") {
      out.images.push_back({c.mime_type.empty() ? "image/png" : c.mime_type, c.data});
    } else {
      texts.push_back("[" + c.type + " 内容省略]");
    }
  }
  out.text = base::Join(texts, "\n");
  if (r.is_error) {
    if (out.text.empty()) out.text = "error: 插件工具执行失败";
    out.err = out.text;
  }
  return out;
}

// ---------------------------------------------------------------------------

// Fills in a Conn while it belongs to its connection task alone.
struct ConnBuilder {
  static Outcome Connect(const config::Plugin& p);
};

Outcome ConnBuilder::Connect(const config::Plugin& p) {
  Outcome o;
  auto conn = std::make_shared<Conn>();
  const std::string name = PluginName(p);
  // The same context serves the dial and ListTools, so listing gets what the dial left of
  // kConnectTimeout.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kConnectTimeout);
  base::Result<std::unique_ptr<mcp::Client>> client = base::Fail("");
  if (!p.command.empty()) {
    conn->mode_ = "stdio";
    conn->where_ = base::Join(p.command, " ");
    client = mcp::Client::DialStdio(ctx, p.command);
  } else if (!p.url.empty()) {
    conn->mode_ = "http";
    conn->where_ = p.url;
    client = mcp::Client::DialHTTP(ctx, p.url, p.token);
  } else {
    o.warnings.push_back("插件 " + base::Quote(name) + ": command 与 url 均未配置，跳过");
    cancel();
    return o;
  }
  conn->name_ = name;
  conn->timeout_ = p.timeout < 1 ? kDefaultCallTimeout : std::chrono::seconds(p.timeout);
  o.conn = conn;
  if (!client) {
    // The Conn is returned with its error, so the manager can still list the plugin and CallTool
    // can say why it is unavailable.
    conn->dead_ = client.error();
    o.warnings.push_back("插件 " + name + " 连接失败: " + client.error().Message() +
                         "（该插件工具不可用，其余不受影响）");
    cancel();
    return o;
  }
  conn->client_ = std::move(*client);
  if (auto st = conn->client_->ListTools(ctx, o.tools); !st) {
    conn->dead_ = st.error();
    o.warnings.push_back("插件 " + name + " 枚举工具失败: " + st.error().Message());
    // Drops tools gathered before the failure, so none is registered on a dead connection.
    o.tools.clear();
  }
  cancel();
  return o;
}

Manager::~Manager() { Close(); }

// The settings count only on the call that creates the manager. Loading happens under shared_mu,
// so concurrent callers wait for a fully loaded manager.
std::shared_ptr<Manager> Manager::Shared(const config::Settings& settings) {
  std::lock_guard lock(shared_mu);
  if (!shared_manager) {
    shared_manager = std::make_shared<Manager>();
    shared_manager->Load(settings);
  }
  return shared_manager;
}

void Manager::CloseShared() {
  std::shared_ptr<Manager> m;
  {
    std::lock_guard lock(shared_mu);
    m = shared_manager;
  }
  // Closed outside shared_mu, since ending plugins can take seconds.
  if (m) m->Close();
}

void Manager::Load(const config::Settings& settings, const std::string& plugin_dir) {
  {
    std::lock_guard lock(mu_);
    // A second caller returns at once, even while the first is still connecting.
    if (loaded_) return;
    loaded_ = true;
  }
  std::vector<config::Plugin> entries =
      ResolveEntries(settings, plugin_dir.empty() ? PluginDir() : plugin_dir);
  // Sized before the threads start: each task writes its own element, so no lock is needed and no
  // element moves.
  std::vector<Outcome> outcomes(entries.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
      tasks.emplace_back([&, i] { outcomes[i] = ConnBuilder::Connect(entries[i]); });
    }
  }  // every task joined

  // Taken only after the joins, so readers are not blocked while plugins connect.
  std::lock_guard lock(mu_);
  for (auto& o : outcomes) {
    for (auto& w : o.warnings) warnings_.push_back(std::move(w));
    if (!o.conn) continue;
    conns_.push_back(o.conn);
    const std::string& plugin = o.conn->Name();
    for (auto& t : o.tools) {
      if (!ValidToolName(t.name)) {
        warnings_.push_back("插件 " + plugin + ": 工具名 " + base::Quote(t.name) +
                            " 不合法（限 [a-zA-Z0-9_-]{1,64}），跳过");
        continue;
      }
      if (tools::FindCatalogueTool(t.name) != nullptr) {
        warnings_.push_back("插件 " + plugin + ": 工具 " + base::Quote(t.name) +
                            " 与内置工具重名，跳过");
        continue;
      }
      if (auto it = tools_.find(t.name); it != tools_.end()) {
        warnings_.push_back("工具 " + base::Quote(t.name) + " 在多个插件中重复出现，取先连接者（" +
                            it->second.plugin + "）");
        continue;
      }
      // A missing annotation or hint counts as not read-only, so RegisterInto reports the tool as
      // a writer.
      bool read_only = t.annotations && t.annotations->read_only_hint.value_or(false);
      // Copied first because the right side of the assignment is evaluated before the key, and by
      // then t has been moved from.
      std::string tool_name = t.name;
      tools_[tool_name] = Entry{o.conn, std::move(t), plugin, read_only};
    }
  }
}

std::set<std::string> Manager::RegisterInto(tools::Registry& reg) const {
  std::set<std::string> writers;
  std::lock_guard lock(mu_);
  for (const auto& [name, e] : tools_) {
    std::string desc = e.tool.description + "\n\n[kiv 插件 " + e.plugin + "]";
    // The handler gets its own copies, as e refers into tools_, which Close clears.
    std::shared_ptr<Conn> conn = e.conn;
    std::string tool = name;
    auto handler = [conn, tool](const base::ContextPtr& ctx,
                                std::string_view args) -> base::Result<tools::Result> {
      auto r = conn->CallTool(ctx, tool, args);
      if (!r) return base::Fail(r.error());
      return ConvertResult(*r);
    };
    // The names were checked against the catalogue at load, so this cannot
    // fail; a failure would only leave the tool out.
    if (reg.RegisterCustom(name, std::move(desc), ToolParameters(e.tool), std::move(handler))) {
      // Only tools that were really registered are reported as writers.
      if (!e.read_only) writers.insert(name);
    }
  }
  return writers;
}

std::vector<std::string> Manager::Warnings() const {
  std::lock_guard lock(mu_);
  return warnings_;
}

std::vector<std::shared_ptr<Conn>> Manager::Conns() const {
  std::lock_guard lock(mu_);
  return conns_;
}

std::map<std::string, ToolInfo> Manager::Tools() const {
  std::lock_guard lock(mu_);
  std::map<std::string, ToolInfo> out;
  for (const auto& [name, e] : tools_) out[name] = ToolInfo{e.plugin, e.read_only};
  return out;
}

void Manager::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves nothing for a second Close, such as the destructor's, to end again.
    conns.swap(conns_);
    tools_.clear();
  }
  // Stdio plugins are ended in parallel: each may take its grace periods.
  std::vector<std::jthread> closers;
  // The jthreads join as closers goes out of scope, so Close returns after the last plugin has
  // ended.
  for (auto& c : conns) closers.emplace_back([c] { c->Close(); });
}

}  // namespace qx::plugin
