/*
 * Keeps one agent's handlers, derives from them the list of tools the model is offered, and runs
 * calls by name. Each change to the handlers or the disabled names ends in RebuildLocked under the
 * write lock, so the names and definitions that readers see agree with the handlers. Lists with
 * built-in tools only are shared across registries through a process-wide cache; a list with a
 * custom or client tool is built for its registry alone. Execute folds returned errors and
 * exceptions into an ordinary Result.
 */
#include "harness/tools/registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "harness/llm/wire.h"
#include "harness/tools/catalogue.h"

namespace qx::tools {

void Registry::Register(std::string name, Handler handler) {
  if (FindCatalogueTool(name) == nullptr) {
    // A built-in handler without a catalogue entry is a build mistake, not
    // something a user can fix: stop before any command runs.
    std::fprintf(stderr, "tools: unknown tool in spec: %s\n", name.c_str());
    std::fflush(stderr);
    std::abort();
  }
  std::unique_lock lock(mu_);
  handlers_[std::move(name)] = std::move(handler);
  RebuildLocked();
}

base::Status Registry::RegisterCustom(std::string name, std::string description,
                                      std::string parameters, Handler handler) {
  if (name.empty()) return base::Fail("tools: custom tool definition needs a name");
  if (FindCatalogueTool(name) != nullptr) {
    return base::Fail("tools: custom tool name conflicts with spec: " + name);
  }
  // Written before the lock: a plugin's schema may be large.
  llm::Tool def = llm::WithWire({name, std::move(description), std::move(parameters)});
  std::unique_lock lock(mu_);
  // A custom tool may take over a client tool's name; leaving the name here would make IsClient
  // still claim it.
  client_.erase(name);
  custom_[name] = std::move(def);
  handlers_[std::move(name)] = std::move(handler);
  RebuildLocked();
  return base::Ok();
}

base::Status Registry::RegisterClient(std::string name, std::string description,
                                      std::string parameters) {
  if (name.empty()) return base::Fail("tools: client tool definition needs a name");
  if (FindCatalogueTool(name) != nullptr) {
    return base::Fail("tools: client tool name conflicts with spec: " + name);
  }
  llm::Tool def = llm::WithWire({name, std::move(description), std::move(parameters)});
  std::unique_lock lock(mu_);
  // The reverse takeover is refused: only a name that is free or already a client's passes. The
  // check needs the write lock so that no other registration slips in between it and the
  // insertions.
  if (handlers_.count(name) != 0 && client_.count(name) == 0) {
    return base::Fail("tools: tool already registered: " + name);
  }
  client_.insert(name);
  custom_[name] = std::move(def);
  handlers_[std::move(name)] = [](const base::ContextPtr&,
                                  std::string_view) -> base::Result<Result> {
    return TextResult(std::string(kClientToolText));
  };
  RebuildLocked();
  return base::Ok();
}

bool Registry::IsClient(std::string_view name) const {
  std::shared_lock lock(mu_);
  return disabled_.count(name) == 0 && client_.count(name) != 0;
}

void Registry::Disable(const std::vector<std::string>& names) {
  std::unique_lock lock(mu_);
  // Names need not be registered yet: one disabled now stays hidden when its handler arrives
  // later, until EnableAll.
  for (const auto& n : names) disabled_.insert(n);
  RebuildLocked();
}

void Registry::EnableAll() {
  std::unique_lock lock(mu_);
  disabled_.clear();
  RebuildLocked();
}

namespace {

// Lists of built-in definitions by the names they hold. Every sub-agent
// offers the same built-in tools, and each definition carries its whole
// description and schema (about 33 KB for the catalogue): registries with
// the same names share one list instead of a copy each.
std::shared_ptr<const std::vector<llm::Tool>> SharedCatalogueDefs(
    const std::vector<std::string>& names) {
  // This mutex is taken while the caller holds its registry's write lock. The order can't reverse,
  // because nothing done under it calls into a registry.
  static std::mutex mu;
  // Weak entries let a list be freed once no registry or reader holds it; its key stays and gets a
  // fresh list on the next request.
  static std::map<std::string, std::weak_ptr<const std::vector<llm::Tool>>> cache;
  // The NUL separator keeps {"ab", "c"} and {"a", "bc"} apart. Its length is given explicitly
  // because a plain "\0" literal would convert to an empty view.
  std::string key = base::Join(names, std::string_view("\0", 1));
  std::lock_guard lock(mu);
  if (auto it = cache.find(key); it != cache.end()) {
    if (auto defs = it->second.lock()) return defs;
  }
  auto defs = std::make_shared<std::vector<llm::Tool>>();
  defs->reserve(names.size());
  for (const std::string& name : names) defs->push_back(*FindCatalogueTool(name));
  cache[key] = defs;
  return defs;
}

}  // namespace

// Walks the catalogue for built-in names and handlers_ for the rest. With handlers for write, read
// and mid_plugin and with read disabled, names becomes [write], builtin is 1, and the last loop
// appends mid_plugin to give [write, mid_plugin].
void Registry::RebuildLocked() {
  std::vector<std::string> names;
  auto offered = [&](const std::string& name) {
    return handlers_.count(name) != 0 && disabled_.count(name) == 0;
  };
  for (const llm::Tool& t : Catalogue()) {
    if (offered(t.name)) names.push_back(t.name);
  }
  const size_t builtin = names.size();
  bool only_builtin = true;
  for (const auto& [name, handler] : handlers_) {
    if (FindCatalogueTool(name) == nullptr && offered(name)) only_builtin = false;
  }
  if (only_builtin) {
    // Must run before names is moved into registered_, as the key and the definitions are made
    // from it.
    defs_ = SharedCatalogueDefs(names);
    registered_ = std::move(names);
    return;
  }
  auto defs = std::make_shared<std::vector<llm::Tool>>();
  for (size_t i = 0; i < builtin; ++i) defs->push_back(*FindCatalogueTool(names[i]));
  // handlers_ is ordered by name, so the rest come out in ascending order.
  for (const auto& [name, handler] : handlers_) {
    if (FindCatalogueTool(name) != nullptr || !offered(name)) continue;
    names.push_back(name);
    auto it = custom_.find(name);
    defs->push_back(it != custom_.end() ? it->second : llm::WithWire({name, "", ""}));
  }
  registered_ = std::move(names);
  defs_ = std::move(defs);
}

std::vector<std::string> Registry::Registered() const {
  std::shared_lock lock(mu_);
  return registered_;
}

bool Registry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return handlers_.count(name) != 0 && disabled_.count(name) == 0;
}

std::vector<llm::Tool> Registry::Defs() const {
  std::shared_lock lock(mu_);
  return *defs_;
}

std::shared_ptr<const std::vector<llm::Tool>> Registry::SharedDefs() const {
  std::shared_lock lock(mu_);
  return defs_;
}

Result Registry::Execute(const base::ContextPtr& ctx, std::string_view name,
                         std::string_view args) const {
  // A copy, so a handler that is replaced while it runs, perhaps by itself, isn't destroyed under
  // its own call.
  Handler handler;
  std::vector<std::string> available;
  {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(name);
    if (it != handlers_.end() && disabled_.count(name) == 0) {
      handler = it->second;
    } else {
      available = registered_;
    }
  }
  if (!handler) {
    Result r;
    r.text =
        "error: unknown tool " + base::Quote(name) + ", available: " + base::FormatList(available);
    r.err = r.text;
    return r;
  }

  // A failure that escapes a tool must not end the turn; it becomes the
  // tool's result like any other error.
  base::Result<Result> out;
  std::string panic;
  bool panicked = false;
  try {
    out = handler(ctx, args);
  } catch (const std::exception& e) {
    panicked = true;
    panic = e.what();
  } catch (...) {
    panicked = true;
    panic = "unknown exception";
  }

  Result r;
  if (panicked) {
    r.text = "error: tool " + base::Quote(name) + " panicked: " + panic;
    r.err = r.text;
    return r;
  }
  if (!out) {
    r.text = "error: " + out.error().Message();
    r.err = out.error().Message();
    return r;
  }
  r = std::move(*out);
  // A handler may report failure inside a successful return; the model then sees the error unless
  // the handler wrote text of its own.
  if (!r.err.empty() && r.text.empty()) r.text = "error: " + r.err;
  if (r.text.empty() && r.images.empty()) r.text = "(no output)";
  return r;
}

}  // namespace qx::tools
