/*
 * Loads the settings file into a Settings, writes it back without losing keys it does not know,
 * and works out which provider and model to use. ParseSettings fills the typed fields and also
 * keeps the JSON text of the file, of each provider and of each plugin in `source`; Serialize
 * later lays the fields over that text through Overlay. Update runs load, change and write under
 * one lock, while Save only writes. Resolve starts from built-in defaults, then applies the active
 * provider, then the environment.
 */
#include "harness/config/config.h"

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"

namespace qx::config {
namespace {

using base::Json;

// An unset variable and one set to nothing both give "", so callers treat an empty value as not
// set.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The keys each record reads; any other key of the file is the user's (or a
// newer program's) and is written back untouched.
constexpr std::string_view kSettingsKeys[] = {"providers",     "default",           "mouse",
                                              "system_prompt", "max_steps",         "policy",
                                              "auto_approve",  "compact_threshold", "plugins",
                                              "weixin_allow"};
// Keep this in step with ReadProvider and ProviderJson. A key written there but missing here would
// count as unknown, and its old value would stay in the file after the record had cleared it.
constexpr std::string_view kProviderKeys[] = {"type", "base_url", "api_key", "models"};
constexpr std::string_view kPluginKeys[] = {"name", "command", "url", "token", "timeout"};

// Lays a record's canonical object over the object it was read from. The
// file's keys keep their places: a known key (matched as the reader matches
// it, case folded) takes its canonical value, or goes when the record
// leaves it out; an unknown key stays as it was. Known keys the file did not
// have follow in canonical order.
template <size_t N>
Json Overlay(const Json& source, Json known, const std::string_view (&names)[N]) {
  // A new record has no source object, so its canonical form is written as it is.
  if (!source.is_object()) return known;
  Json out = Json::object();
  std::vector<std::string_view> done;
  for (auto it = source.begin(); it != source.end(); ++it) {
    // For example, a file object with keys x, URL and known values for name and url gives x, url,
    // name: x is kept, URL is renamed in its place, and name is added at the end.
    const std::string& key = it.key();
    auto name = std::find_if(std::begin(names), std::end(names),
                             [&](std::string_view n) { return base::EqualFoldAscii(key, n); });
    if (name == std::end(names)) {
      if (!out.contains(key)) out[key] = it.value();
      continue;
    }
    // When the file spells one known key twice, as "URL" and "url", the first place is used and
    // the second is dropped.
    if (std::find(done.begin(), done.end(), *name) != done.end()) continue;
    // Marked here because the value is moved out of `known` just below; the closing loop would
    // otherwise write the emptied value over it.
    done.push_back(*name);
    std::string canonical(*name);
    if (auto k = known.find(canonical); k != known.end()) out[canonical] = std::move(*k);
  }
  for (auto it = known.begin(); it != known.end(); ++it) {
    if (std::find(done.begin(), done.end(), it.key()) == done.end())
      out[it.key()] = std::move(it.value());
  }
  return out;
}

// Gives null for an empty or unparsable source, which makes Overlay fall back to the canonical
// object alone.
Json ParseSource(std::string_view source) {
  if (source.empty()) return Json();
  auto j = base::JsonParse(source);
  return j ? std::move(*j) : Json();
}

// Marks the error of a file that was read but not understood.
struct Unparsable : base::ErrorPayload {};

base::Status ReadProvider(const Json& j, Provider& p) {
  // A null provider is accepted with default fields and no source. If saved, it becomes an object
  // holding only an empty base_url.
  if (j.is_null()) return base::Ok();
  if (!j.is_object())
    return base::Fail("json: cannot read " + std::string(j.type_name()) + " into a provider");
  // The whole object is kept as text, so keys not read below travel with the record until
  // ProviderJson merges them back.
  p.source = base::JsonWrite(j);
  if (auto st = base::JsonGet(j, "type", p.type); !st) return st;
  if (auto st = base::JsonGet(j, "base_url", p.base_url); !st) return st;
  if (auto st = base::JsonGet(j, "api_key", p.api_key); !st) return st;
  return base::JsonGet(j, "models", p.models);
}

base::Status ReadPlugin(const Json& j, Plugin& p) {
  // A null list element still yields an entry, because the caller appends the plugin after this
  // returns Ok; it is written back as {}.
  if (j.is_null()) return base::Ok();
  if (!j.is_object())
    return base::Fail("json: cannot read " + std::string(j.type_name()) + " into a plugin");
  p.source = base::JsonWrite(j);
  if (auto st = base::JsonGet(j, "name", p.name); !st) return st;
  if (auto st = base::JsonGet(j, "command", p.command); !st) return st;
  if (auto st = base::JsonGet(j, "url", p.url); !st) return st;
  if (auto st = base::JsonGet(j, "token", p.token); !st) return st;
  return base::JsonGet(j, "timeout", p.timeout);
}

Json ProviderJson(const Provider& p) {
  Json j = Json::object();
  if (!p.type.empty()) j["type"] = p.type;
  // Written even when empty, unlike the other fields. Those are left out when empty, and Overlay
  // then removes them from the file too.
  j["base_url"] = p.base_url;
  if (!p.api_key.empty()) j["api_key"] = p.api_key;
  if (!p.models.empty()) j["models"] = p.models;
  return Overlay(ParseSource(p.source), std::move(j), kProviderKeys);
}

Json PluginJson(const Plugin& p) {
  Json j = Json::object();
  if (!p.name.empty()) j["name"] = p.name;
  if (!p.command.empty()) j["command"] = p.command;
  if (!p.url.empty()) j["url"] = p.url;
  if (!p.token.empty()) j["token"] = p.token;
  if (p.timeout != 0) j["timeout"] = p.timeout;
  return Overlay(ParseSource(p.source), std::move(j), kPluginKeys);
}

}  // namespace

void Provider::AddModel(const std::string& model) {
  // New models go to the end because order matters: Active uses the first one when the settings
  // name no model.
  if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
}

std::string Home() {
  if (std::string h = Env("KIV_HOME"); !h.empty()) return h;
  std::string home = base::HomeDir();
  if (home.empty()) return ".kiv";
  return base::JoinPath(home, ".kiv");
}

std::string Path() { return base::JoinPath(Home(), "settings.json"); }

base::Result<Settings> ParseSettings(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& j = *parsed;
  Settings s;
  // A file holding just null counts as empty settings and leaves `source` empty.
  if (j.is_null()) return s;
  if (!j.is_object())
    return base::Fail("json: cannot read " + std::string(j.type_name()) + " into the settings");
  // Set only after the text proved to be an object; Serialize parses it again for the unknown keys
  // and the key order.
  s.source = std::string(text);
  if (const Json* providers = base::JsonFind(j, "providers"); providers && !providers->is_null()) {
    if (!providers->is_object())
      return base::Fail("json: cannot read " + std::string(providers->type_name()) +
                        " into field \"providers\"");
    for (auto it = providers->begin(); it != providers->end(); ++it) {
      Provider p;
      if (auto st = ReadProvider(it.value(), p); !st) return base::Fail(st.error());
      s.providers[it.key()] = std::move(p);
    }
  }
  if (auto st = base::JsonGet(j, "default", s.default_model); !st) return base::Fail(st.error());
  // The field is optional so that an absent or null key stays apart from false: false is written
  // back, an unset value is not.
  if (const Json* mouse = base::JsonFind(j, "mouse"); mouse && !mouse->is_null()) {
    bool m = false;
    if (auto st = base::JsonGet(j, "mouse", m); !st) return base::Fail(st.error());
    s.mouse = m;
  }
  if (auto st = base::JsonGet(j, "system_prompt", s.system_prompt); !st)
    return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "max_steps", s.max_steps); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "policy", s.policy); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "auto_approve", s.auto_approve); !st)
    return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "compact_threshold", s.compact_threshold); !st)
    return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "weixin_allow", s.weixin_allow); !st)
    return base::Fail(st.error());
  if (const Json* plugins = base::JsonFind(j, "plugins"); plugins && !plugins->is_null()) {
    if (!plugins->is_array())
      return base::Fail("json: cannot read " + std::string(plugins->type_name()) +
                        " into field \"plugins\"");
    // Set before the elements are read, so an empty list counts as listed. A null or absent key
    // leaves it false.
    s.plugins_listed = true;
    for (const auto& e : *plugins) {
      Plugin p;
      if (auto st = ReadPlugin(e, p); !st) return base::Fail(st.error());
      s.plugins.push_back(std::move(p));
    }
  }
  return s;
}

base::Result<Settings> LoadFileForUpdate() {
  std::string path = Path();
  auto text = base::ReadFile(path);
  if (!text) {
    // Returns ahead of the policy step below, so the policy of a missing file stays "" and does
    // not become "off".
    if (base::IsNotExist(text.error())) return Settings{};
    return base::Fail(
        base::WrapWithText(text.error(), "read " + path + ": " + text.error().Message()));
  }
  auto s = ParseSettings(*text);
  if (!s) {
    // The payload is what IsUnparsable looks for. The read failure above carries no such mark, so
    // callers can tell the two apart.
    return base::Fail(base::WrapWithPayload(s.error(), "parse " + path + ": " + s.error().Message(),
                                            std::make_shared<Unparsable>()));
  }
  // Loading only reads: commands such as `qx version` must leave the file
  // as they found it. The canonical policy reaches the file with the next
  // Save of a command that changes settings.
  if (!s->policy.empty()) {
    s->policy = NormalizePolicy(s->policy);
  } else {
    // An absent policy becomes "off" here, so the next save adds a "policy" key to a file that had
    // none.
    s->policy = "off";
  }
  return s;
}

std::string Settings::Serialize() const {
  const Json file = ParseSource(source);
  Json j = Json::object();
  // Providers stay in the file's order; new ones follow in name order.
  Json providers_json = Json::object();
  if (const Json* old = base::JsonFind(file, "providers"); old && old->is_object()) {
    for (auto it = old->begin(); it != old->end(); ++it) {
      // A provider no longer in the map is skipped, which is how a deletion reaches the file.
      if (auto p = providers.find(it.key()); p != providers.end())
        providers_json[it.key()] = ProviderJson(p->second);
    }
  }
  for (const auto& [name, p] : providers) {
    if (!providers_json.contains(name)) providers_json[name] = ProviderJson(p);
  }
  j["providers"] = std::move(providers_json);
  if (!default_model.empty()) j["default"] = default_model;
  if (mouse.has_value()) j["mouse"] = *mouse;
  if (!system_prompt.empty()) j["system_prompt"] = system_prompt;
  if (max_steps != 0) j["max_steps"] = max_steps;
  if (!policy.empty()) j["policy"] = policy;
  // Only true is written; switching it off removes the key.
  if (auto_approve) j["auto_approve"] = true;
  if (compact_threshold != 0) j["compact_threshold"] = compact_threshold;
  // An empty list that was in the file stays: its presence turns plugin
  // discovery off.
  if (!plugins.empty() || plugins_listed) {
    Json list = Json::array();
    // Each plugin is merged with its own source, so reordering or removing entries does not mix up
    // their unknown keys.
    for (const auto& p : plugins) list.push_back(PluginJson(p));
    j["plugins"] = std::move(list);
  }
  if (!weixin_allow.empty()) j["weixin_allow"] = weixin_allow;
  std::string out = base::JsonWrite(Overlay(file, std::move(j), kSettingsKeys), 2);
  out += '\n';
  return out;
}

base::Status Save(const Settings& s) {
  if (auto st = base::MkdirAll(Home(), 0755); !st)
    return base::Fail(base::Wrap(st.error(), "create config dir"));
  // Mode 0600 limits the file to its owner; it holds api_key and token values as plain text.
  return base::WriteFileAtomic(Path(), s.Serialize(), 0600);
}

base::Status Update(const std::function<base::Status(Settings&)>& change) {
  // The directory has to exist before the lock file can be created in it.
  if (auto st = base::MkdirAll(Home(), 0755); !st)
    return base::Fail(base::Wrap(st.error(), "create config dir"));
  // Taken before the load, so that no other Update can write between this one's read and its
  // write. The lock sits on a separate file because the atomic write replaces settings.json
  // itself.
  auto lock = base::LockFileExclusive(Path() + ".lock");
  if (!lock) return base::Fail(lock.error());
  auto s = LoadFileForUpdate();
  if (!s) return base::Fail(s.error());
  // Returning here skips the write, so whatever `change` did to the loaded copy is discarded.
  if (auto st = change(*s); !st) return st;
  return base::WriteFileAtomic(Path(), s->Serialize(), 0600);
}

bool IsUnparsable(const base::Error& err) { return base::As<Unparsable>(err) != nullptr; }

// Splits at the first slash only, because model names may contain slashes: "p/x/y" gives "p" and
// "x/y", and "p" gives "p" and "".
std::pair<std::string, std::string> SplitDefault(std::string_view text) {
  size_t p = text.find('/');
  if (p == std::string_view::npos) return {std::string(text), ""};
  return {std::string(text.substr(0, p)), std::string(text.substr(p + 1))};
}

std::vector<std::string> Settings::SortedProviderNames() const {
  std::vector<std::string> names;
  for (const auto& [name, p] : providers) names.push_back(name);  // std::map: ascending bytes
  return names;
}

Settings::ActiveModel Settings::Active() const {
  auto [prov, model] = SplitDefault(default_model);
  if (auto it = providers.find(prov); it != providers.end()) {
    // The provider's first model fills in only when none is named. A named model is used even if
    // the provider does not list it.
    if (model.empty() && !it->second.models.empty()) model = it->second.models.front();
    return {prov, &it->second, model};
  }
  if (providers.empty()) return {"default", nullptr, ""};
  // The default names no known provider, so the first by name is taken along with its own first
  // model. The model part of the default is dropped, as it belonged to another provider.
  const auto& [name, p] = *providers.begin();
  return {name, &p, p.models.empty() ? "" : p.models.front()};
}

Resolved Resolve(const Settings& s) {
  Resolved r{"", kDefaultBaseURL, "", kDefaultModel};
  auto active = s.Active();
  r.provider_name = active.provider_name;
  if (active.provider) {
    if (!active.provider->base_url.empty()) r.base_url = active.provider->base_url;
    r.api_key = active.provider->api_key;
    if (!active.model.empty()) r.model = active.model;
  }
  // The environment is applied last and wins over the file. provider_name is left alone, so it can
  // name a provider whose URL and key were both overridden.
  if (std::string v = Env("OPENAI_BASE_URL"); !v.empty()) r.base_url = v;
  if (std::string v = Env("OPENAI_API_KEY"); !v.empty()) r.api_key = v;
  if (std::string v = Env("KIV_MODEL"); !v.empty()) r.model = v;
  return r;
}

base::Result<Resolved> Load() {
  auto s = LoadFileForUpdate();
  if (!s) return base::Fail(s.error());
  return Resolve(*s);
}

PolicyLimits ParsePolicy(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // "off" counts only as the whole text. As one piece of a list it is ignored:
  // "off|read-workspace" sets just the read limit.
  if (t.empty() || t == "off") return {};
  PolicyLimits limits;
  bool recognised = false;
  for (const auto& piece : base::Split(t, "|")) {
    std::string_view p = base::TrimSpace(piece);
    if (p == "write-workspace") {
      limits.write = true;
      recognised = true;
    } else if (p == "read-workspace") {
      limits.read = true;
      recognised = true;
    }
  }
  // Text with no known word sets the write limit, so a misspelt policy does not read as "off".
  // Matching is case-sensitive, so "Write-Workspace" ends up here too.
  if (!recognised) limits.write = true;
  return limits;
}

// Goes through the parsed limits, so order, spaces and unknown pieces vanish, and normalizing a
// result again gives the same text.
std::string NormalizePolicy(std::string_view text) {
  PolicyLimits l = ParsePolicy(text);
  if (l.write && l.read) return "write-workspace|read-workspace";
  if (l.write) return "write-workspace";
  if (l.read) return "read-workspace";
  return "off";
}

}  // namespace qx::config
