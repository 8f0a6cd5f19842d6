/*
 * Serves the agent's settings over HTTP: model providers, plugins and skill folders, plus a probe
 * that asks a provider for its models. The GET handlers read the settings file leniently, while
 * the PUT handlers decode the whole body first and then merge it with the stored entries inside
 * config::Update. Stored keys and tokens are not sent to the client: a view sends a blank and a
 * flag, and a blank coming back means the stored value may be kept. Skill handlers check the name,
 * open the skills folder, open the skill's folder relative to it, and work through that
 * descriptor. Helpers that take the response writer answer a failure themselves, so their callers
 * just return.
 */
#include "harness/server/agent_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/llm/model_list.h"
#include "harness/plugin/plugin.h"
#include "harness/server/api.h"

namespace qx::server {
namespace {

using base::Json;
using Handler = base::HttpServer::Handler;

// Applied twice: as the route option in RegisterAgentConfig and again by DecodeObject when it
// reads the body.
constexpr size_t kBodyLimit = size_t{1} << 20;
// Skill files are instructions for a model; one larger than this is not
// one, and listing must not read it.
constexpr uint64_t kMaxSkillFile = uint64_t{4} << 20;
// Limits for the probe in DetectModels, where the answer comes from whatever server the client
// named.
constexpr size_t kMaxModelsAnswer = size_t{1} << 20;
constexpr auto kProbeTimeout = std::chrono::seconds(20);
// A skill's on or off state is nothing but which of these two names its file has; EnableSkill
// switches it by renaming.
constexpr char kSkillFile[] = "SKILL.md";
constexpr char kDisabledFile[] = "SKILL.md.disabled";

// Returns a copy, so the result does not depend on the lifetime of the text it was cut from.
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string SkillsDir() { return base::JoinPath(config::Home(), "skills"); }

// Returns void so that a handler can refuse a body and leave in one statement.
void BadBody(base::ResponseWriter& w, const base::Error& err) {
  WriteError(w, 400, kInvalidRequest, "invalid JSON body: " + err.Message());
}

// The request body as an object; otherwise the 400 is written.
std::optional<Json> DecodeObject(base::ServerRequest& req, base::ResponseWriter& w) {
  // A body that cannot be decoded has been answered by DecodeJSON already; writing here as well
  // would answer twice.
  auto body = DecodeJSON(req, w, kBodyLimit);
  if (!body) return std::nullopt;
  // Valid JSON can still be a list or a number, on which the key lookups in the handlers would
  // make no sense.
  if (!body->is_object()) {
    BadBody(w, base::Error("json: cannot read " + std::string(body->type_name()) +
                           " into an object"));
    return std::nullopt;
  }
  return body;
}

// ---------------------------------------------------------------------------
// Reading the settings for the views

// The file as a JSON object for the GET views: missing, not JSON or not an
// object reads as empty. Only a failure to read it is an error.
base::Result<Json> ReadSettingsRaw() {
  const std::string path = config::Path();
  auto text = base::ReadFile(path);
  if (!text) {
    // No settings file yet is a normal state, so the views show empty values instead of an error.
    if (base::IsNotExist(text.error())) return Json::object();
    return base::Fail(text.error());
  }
  auto j = base::JsonParse(*text);
  // This leniency is for viewing. A change to the same unparsable file is refused with 409 by
  // WriteUpdateError, so its text is not overwritten.
  if (!j || !j->is_object()) return Json::object();
  return std::move(*j);
}

// One key of the raw settings decoded by the settings reader itself, so the
// views read a key exactly as the harness does; a value it cannot read gives
// an empty Settings.
config::Settings DecodeOnly(const Json& raw, std::string_view key) {
  const Json* v = base::JsonFind(raw, key);
  if (v == nullptr) return {};
  // Wraps the value in a new object holding just this key. A value of the wrong shape under
  // another key then cannot make the parse fail and empty this one.
  Json one = Json::object();
  one[std::string(key)] = *v;
  auto s = config::ParseSettings(base::JsonWrite(one));
  return s ? std::move(*s) : config::Settings{};
}

// Picks the value's type through the check passed in, and gives JSON null when the key is missing
// or has another type. With is_number_integer, "max_steps": "10" is a string and yields null, so
// the client can tell an unset value from 0.
template <typename T>
Json OrNull(const Json& raw, std::string_view key, bool (Json::*is)() const noexcept) {
  const Json* v = base::JsonFind(raw, key);
  if (v == nullptr || !((*v).*is)()) return nullptr;
  return v->get<T>();
}

// Unlike OrNull, a missing key and a value of another type both read as the empty string.
std::string StringOr(const Json& raw, std::string_view key) {
  const Json* v = base::JsonFind(raw, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// Answers a failed settings change: a file that cannot be parsed is the
// user's to mend, so it is refused rather than replaced.
void WriteUpdateError(base::ResponseWriter& w, const base::Error& err) {
  // 409 tells the client that the state of the file stands in the way, and the change was not
  // made; other failures are the server's and give 500.
  if (config::IsUnparsable(err)) {
    WriteError(w, 409, kInvalidRequest,
               "设置文件无法解析, 拒绝覆盖(请先修正或移走该文件): " + err.Message());
    return;
  }
  WriteError(w, 500, kServerError, err.Message());
}

// ---------------------------------------------------------------------------
// Models

void GetModels(base::ServerRequest&, base::ResponseWriter& w) {
  // Builds the view from the raw file so that a damaged part shows as empty. Default, policy,
  // maxSteps and mouse are read by key and do not pass through the settings parser.
  auto raw = ReadSettingsRaw();
  if (!raw) return WriteError(w, 500, kServerError, raw.error().Message());
  Json providers = Json::array();
  // Looping over a data member of the returned temporary keeps the whole Settings object alive for
  // the loop. That would not hold if providers became a function returning a reference.
  for (const auto& [name, p] : DecodeOnly(*raw, "providers").providers) {
    Json v = Json::object();
    v["name"] = name;
    v["type"] = p.type;
    v["baseUrl"] = p.base_url;
    // The key stays on the server. The client learns from hasKey that there is one, and sending
    // the blank back to PutModels keeps it.
    v["apiKey"] = "";
    v["models"] = p.models;
    // A key of spaces counts as none, in line with PutModels, which trims keys before testing
    // them.
    v["hasKey"] = !base::TrimSpace(p.api_key).empty();
    providers.push_back(std::move(v));
  }
  Json j = Json::object();
  j["path"] = config::Path();
  j["providers"] = std::move(providers);
  j["default"] = StringOr(*raw, "default");
  j["writable"] = SettingsWritable(config::Path());
  j["maxSteps"] = OrNull<long long>(*raw, "max_steps", &Json::is_number_integer);
  j["mouse"] = OrNull<bool>(*raw, "mouse", &Json::is_boolean);
  j["policy"] = StringOr(*raw, "policy");
  WriteJSON(w, 200, j);
}

// One provider as the client sent it, not yet trimmed. keep_key_from names the stored provider
// whose key to take over when api_key is blank.
struct ProviderEdit {
  std::string name, type, base_url, api_key, keep_key_from;
  std::vector<std::string> models;
};

base::Status ReadProviderEdit(const Json& j, ProviderEdit& e) {
  if (!j.is_object()) return base::Fail("json: a provider is not an object");
  // The first element is spelled out as std::pair to fix the type of the list; the bare braces
  // after it could not be deduced. The first unreadable field ends the loop, and the caller then
  // discards the half-filled edit.
  for (auto [key, out] : {std::pair{"name", &e.name},
                          {"type", &e.type},
                          {"baseUrl", &e.base_url},
                          {"apiKey", &e.api_key},
                          {"keepKeyFrom", &e.keep_key_from}}) {
    if (auto st = base::JsonGet(j, key, *out); !st) return st;
  }
  return base::JsonGet(j, "models", e.models);
}

// Replaces the whole provider table with the list in the body, so a provider left out is removed.
// The default model is overwritten too, even by a blank, whereas maxSteps, mouse and policy change
// only when the body gives them a value. The body is fully decoded before config::Update starts,
// so a malformed one changes nothing.
void PutModels(base::ServerRequest& req, base::ResponseWriter& w) {
  auto body = DecodeObject(req, w);
  if (!body) return;
  std::vector<ProviderEdit> edits;
  if (const Json* list = base::JsonFind(*body, "providers"); list && !list->is_null()) {
    if (!list->is_array()) return BadBody(w, base::Error("json: \"providers\" is not a list"));
    for (const Json& e : *list) {
      ProviderEdit edit;
      if (auto st = ReadProviderEdit(e, edit); !st) return BadBody(w, st.error());
      edits.push_back(std::move(edit));
    }
  }
  std::string default_model, policy;
  // Optional, so that "not sent" differs from a sent 0 or false. Without this, a client that
  // leaves the fields out would reset them.
  std::optional<long long> max_steps;
  std::optional<bool> mouse;
  if (auto st = base::JsonGet(*body, "default", default_model); !st) return BadBody(w, st.error());
  if (auto st = base::JsonGet(*body, "policy", policy); !st) return BadBody(w, st.error());
  if (const Json* v = base::JsonFind(*body, "maxSteps"); v && !v->is_null()) {
    long long n = 0;
    if (auto st = base::JsonGet(*body, "maxSteps", n); !st) return BadBody(w, st.error());
    max_steps = n;
  }
  if (const Json* v = base::JsonFind(*body, "mouse"); v && !v->is_null()) {
    bool m = false;
    if (auto st = base::JsonGet(*body, "mouse", m); !st) return BadBody(w, st.error());
    mouse = m;
  }

  auto st = config::Update([&](config::Settings& s) -> base::Status {
    // Still the old table while the new one is built beside it. This lets two providers swap
    // names, each taking its key from the other's old entry.
    const auto& stored = s.providers;
    std::map<std::string, config::Provider> table;
    for (const ProviderEdit& e : edits) {
      std::string name = Trim(e.name);
      // A blank name cannot be a key of the table; such a row is dropped without an error.
      if (name.empty()) continue;
      config::Provider p;
      p.type = Trim(e.type);
      p.base_url = Trim(e.base_url);
      for (const auto& m : e.models) {
        if (std::string t = Trim(m); !t.empty()) p.models.push_back(std::move(t));
      }
      // The client never sees a key, so it names whose key to keep: its
      // own (an unchanged key) or another provider's (a rename).
      const std::string keep_from = Trim(e.keep_key_from);
      // An empty name and a name that is not stored both end up as end(), so an unknown
      // keepKeyFrom falls back to the provider's own entry.
      auto keep = keep_from.empty() ? stored.end() : stored.find(keep_from);
      auto own = stored.find(name);
      p.api_key = Trim(e.api_key);
      // A key in the request wins, then the one named by keepKeyFrom, then the provider's own. For
      // a rename from a to b, the edit has the name b, a blank key and keepKeyFrom a: b is not
      // stored yet, a is found, and b gets a's key.
      if (p.api_key.empty()) {
        if (keep != stored.end()) {
          p.api_key = keep->second.api_key;
        } else if (own != stored.end()) {
          p.api_key = own->second.api_key;
        }
      }
      // Keys of the entry this view does not show stay with it.
      if (own != stored.end()) {
        // Here the own entry comes before the kept one, the reverse of the key above: keepKeyFrom
        // can lend a key to a provider that exists, but not replace its other stored data.
        p.source = own->second.source;
      } else if (keep != stored.end()) {
        p.source = keep->second.source;
      }
      // If two rows have the same name after trimming, the later one replaces the earlier.
      table[name] = std::move(p);
    }
    // Must come after the loop, because stored refers to this same map and the lookups need its
    // old content.
    s.providers = std::move(table);
    s.default_model = Trim(default_model);
    if (max_steps) {
      // Clamped before narrowing to int: 3000000000 becomes 2147483647 (INT_MAX with a 32-bit int)
      // instead of wrapping to a negative number.
      s.max_steps = static_cast<int>(std::clamp<long long>(*max_steps, INT_MIN, INT_MAX));
    }
    if (mouse) s.mouse = *mouse;
    // A blank policy leaves the stored one in place; anything else is normalized before it is
    // stored.
    if (std::string p = Trim(policy); !p.empty()) s.policy = config::NormalizePolicy(p);
    return base::Ok();
  });
  if (!st) return WriteUpdateError(w, st.error());
  WriteJSON(w, 200, Json{{"ok", true}});
}

// A base URL as compared and probed: trimmed, without trailing "/".
std::string CleanBase(std::string_view url) {
  std::string_view t = base::TrimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Asks a provider for its model list with the values in the form, which need not be saved yet. The
// key is the one in the body or, failing that, a stored one whose address matches. Bad input gives
// 400, and whatever goes wrong at the provider gives 502.
void DetectModels(base::ServerRequest& req, base::ResponseWriter& w) {
  auto body = DecodeObject(req, w);
  if (!body) return;
  std::string name, base_url, api_key;
  for (auto [key, out] :
       {std::pair{"name", &name}, {"baseUrl", &base_url}, {"apiKey", &api_key}}) {
    if (auto st = base::JsonGet(*body, key, *out); !st) return BadBody(w, st.error());
  }
  // The cleaned form is used for both the comparison with the stored address and the request, so
  // the address that was compared is the one contacted.
  const std::string base = CleanBase(base_url);
  if (base.empty()) return WriteError(w, 400, kInvalidRequest, "未配置 base_url", "baseUrl");
  std::string key = Trim(api_key);
  if (key.empty()) {
    // A stored key goes only to the address it is stored with: a probe of
    // any other address must bring its own key, or it is sent without one.
    if (auto raw = ReadSettingsRaw()) {
      // A settings file that cannot be read, or holds no such provider, just leaves the key empty,
      // and the probe goes out without one.
      const auto providers = DecodeOnly(*raw, "providers").providers;
      if (auto it = providers.find(Trim(name)); it != providers.end()) {
        const std::string& stored = it->second.base_url;
        if (CleanBase(stored.empty() ? config::kDefaultBaseURL : stored) == base) {
          key = Trim(it->second.api_key);
        }
      }
    }
  }
  // The address comes from the client, so other schemes are turned away before the HTTP client
  // sees it.
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) {
    return WriteError(w, 400, kInvalidRequest,
                      "build request: unsupported protocol scheme in " +
                          base::Quote(base::RedactUrl(base)));
  }
  base::HttpRequest r;
  r.url = base + "/models";
  // Without a key the header is left out entirely, as an empty bearer value could be rejected by a
  // server that needs no key.
  if (!key.empty()) r.headers.emplace_back("Authorization", "Bearer " + key);
  r.total_timeout = kProbeTimeout;
  r.max_body_bytes = kMaxModelsAnswer;
  // A redirect would carry the key to an address nobody checked.
  r.max_redirects = 0;
  // Runs under the request's context, so the probe ends when that does, or at the timeout if that
  // comes first.
  auto resp = base::DefaultHttpClient().Do(req.Context(), r);
  if (!resp) {
    // The client's error text is passed on, so the key is cut out of it first. An empty key has
    // nothing to replace.
    base::Error err = key.empty() ? resp.error() : base::Redact(resp.error(), key, "[redacted]");
    return WriteError(w, 502, kServerError, "探测失败: " + err.Message());
  }
  // The answer may echo the key; the client must not learn a stored one.
  std::string text = key.empty() ? resp->body : base::ReplaceAll(resp->body, key, "[redacted]");
  // With redirects off, a 3xx answer ends up here as well. Only the first 200 runes of the text
  // are passed on, since an error page can be long.
  if (resp->status != 200) {
    return WriteError(w, 502, kServerError,
                      fmt::format("供应商返回 {}: {}", resp->status, base::ClipRunes(text, 200)));
  }
  // Parses the redacted text, not the raw body, so the key cannot come back inside a model id
  // either.
  auto list = llm::ParseModelList(text);
  if (!list) {
    return WriteError(w, 502, kServerError,
                      "响应不是 OpenAI 兼容模型列表: " + list.error().Message());
  }
  // The same models in the same order, once as plain ids and once with the context length.
  Json ids = Json::array(), rich = Json::array();
  for (const auto& m : *list) {
    ids.push_back(m.id);
    rich.push_back(Json{{"id", m.id}, {"ctxLen", m.ctx_len}});
  }
  WriteJSON(w, 200, Json{{"models", std::move(ids)}, {"modelsRich", std::move(rich)}});
}

// ---------------------------------------------------------------------------
// Plugins

void GetPlugins(base::ServerRequest&, base::ResponseWriter& w) {
  // Shows both the plugins listed in the settings and those found in the plugin folder. The
  // discovered ones are reported even when a list is set, so the client can offer them.
  auto raw = ReadSettingsRaw();
  if (!raw) return WriteError(w, 500, kServerError, raw.error().Message());
  Json plugins = Json::array();
  for (const auto& p : DecodeOnly(*raw, "plugins").plugins) {
    Json v = Json::object();
    v["name"] = p.name;
    v["command"] = p.command;
    v["url"] = p.url;
    // As with provider keys, the token is replaced by a blank plus hasToken; PutPlugins reads a
    // blank as "keep the stored token".
    v["token"] = "";
    v["timeout"] = p.timeout;
    v["hasToken"] = !base::TrimSpace(p.token).empty();
    plugins.push_back(std::move(v));
  }
  Json discovered = Json::array();
  for (const auto& p : plugin::Discover(plugin::PluginDir())) discovered.push_back(p.name);
  Json j = Json::object();
  j["path"] = config::Path();
  j["dir"] = plugin::PluginDir();
  // A null list is read as no list by the plugin manager too.
  const Json* listed = base::JsonFind(*raw, "plugins");
  // An empty list still counts as explicit: it means no plugins, while a missing or null list
  // means that the folder decides.
  j["explicit"] = listed != nullptr && !listed->is_null();
  j["plugins"] = std::move(plugins);
  j["discovered"] = std::move(discovered);
  j["writable"] = SettingsWritable(config::Path());
  WriteJSON(w, 200, j);
}

// Fills the settings type directly but leaves source alone, since a client has no say in it;
// PutPlugins takes that from the stored entry.
base::Status ReadPluginEdit(const Json& j, config::Plugin& p) {
  if (!j.is_object()) return base::Fail("json: a plugin is not an object");
  for (auto [key, out] : {std::pair{"name", &p.name}, {"url", &p.url}, {"token", &p.token}}) {
    if (auto st = base::JsonGet(j, key, *out); !st) return st;
  }
  if (auto st = base::JsonGet(j, "command", p.command); !st) return st;
  return base::JsonGet(j, "timeout", p.timeout);
}

// Replaces the plugin list, or drops it when "explicit" is false. The entries are decoded and
// checked in both cases, so a malformed list is refused even where it would not be used.
void PutPlugins(base::ServerRequest& req, base::ResponseWriter& w) {
  auto body = DecodeObject(req, w);
  if (!body) return;
  bool listed = false;
  if (auto st = base::JsonGet(*body, "explicit", listed); !st) return BadBody(w, st.error());
  std::vector<config::Plugin> edits;
  if (const Json* list = base::JsonFind(*body, "plugins"); list && !list->is_null()) {
    if (!list->is_array()) return BadBody(w, base::Error("json: \"plugins\" is not a list"));
    for (const Json& e : *list) {
      config::Plugin p;
      if (auto st = ReadPluginEdit(e, p); !st) return BadBody(w, st.error());
      edits.push_back(std::move(p));
    }
  }
  auto st = config::Update([&](config::Settings& s) -> base::Status {
    if (!listed) {
      // No list: the plugin manager discovers plugins from the folder.
      s.plugins.clear();
      // The flag is needed because an empty vector alone could mean either "no plugins" or "no
      // list".
      s.plugins_listed = false;
      return base::Ok();
    }
    std::vector<config::Plugin> out;
    for (const config::Plugin& e : edits) {
      // Starts from a blank entry and copies the fields one by one, so what is stored is trimmed
      // and holds nothing unintended from the request.
      config::Plugin p;
      p.name = Trim(e.name);
      p.url = Trim(e.url);
      for (const auto& word : e.command) {
        // Blank words are dropped, so ["run", " ", "-v"] is stored as ["run", "-v"].
        if (std::string t = Trim(word); !t.empty()) p.command.push_back(std::move(t));
      }
      // An entry with neither name, address nor command is an empty row, and is dropped even if it
      // carries a token or a timeout.
      if (p.name.empty() && p.url.empty() && p.command.empty()) continue;
      p.timeout = e.timeout;
      p.token = Trim(e.token);
      // An unnamed entry inherits nothing: its stored token could belong to
      // any other unnamed plugin.
      if (!p.name.empty()) {
        // Searches the old list, which stays in place until the loop is done, and takes the first
        // entry with this name. A renamed plugin finds no match, so its token has to be sent
        // again.
        auto stored = std::find_if(s.plugins.begin(), s.plugins.end(), [&](const auto& old) {
          return base::TrimSpace(old.name) == p.name;
        });
        if (stored != s.plugins.end()) {
          // The token is inherited only when none was sent, but source is taken over in either
          // case.
          if (p.token.empty()) p.token = stored->token;
          p.source = stored->source;
        }
      }
      out.push_back(std::move(p));
    }
    s.plugins = std::move(out);
    s.plugins_listed = true;
    return base::Ok();
  });
  if (!st) return WriteUpdateError(w, st.error());
  WriteJSON(w, 200, Json{{"ok", true}});
}

// ---------------------------------------------------------------------------
// Skills

// The skill folder `name` inside the open skills folder, without following
// a link. On failure the answer is written: 404 for a missing folder, 400
// for a link or anything else that is not a folder.
std::optional<base::UniqueFd> OpenSkill(int skills, const std::string& name,
                                        base::ResponseWriter& w) {
  // O_PATH is enough for the *at calls that follow and needs no read permission on the folder.
  // O_DIRECTORY matters for links: O_PATH with O_NOFOLLOW alone would succeed and return a
  // descriptor of the link itself.
  base::UniqueFd fd(::openat(skills, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  // Saved at once, because the fstatat below may overwrite errno.
  const int err = errno;
  struct stat st;
  // The open has failed already; this look at the entry serves to choose the answer. If the entry
  // cannot be examined either, the error from the open is the one reported.
  if (err == ENOENT || ::fstatat(skills, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (err == ENOENT) {
      WriteError(w, 404, kNotFound, "技能不存在: " + name);
    } else {
      WriteError(w, 500, kServerError,
                 base::PathError("open", base::JoinPath(SkillsDir(), name), err).Message());
    }
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) {
    WriteError(w, 400, kInvalidRequest, "技能目录不能是符号链接: " + name, "name");
  } else {
    WriteError(w, 400, kInvalidRequest, "技能不是目录: " + name, "name");
  }
  return std::nullopt;
}

// The skills folder, opened as the user named it (it may be a link the user
// made); missing is ENOENT unless `create`.
base::Result<base::UniqueFd> OpenSkillsDir(bool create) {
  return base::OpenOwnDir(SkillsDir(), "", create, 0755);
}

// Checks the name and opens the skills folder; on failure the answer is
// written.
std::optional<base::UniqueFd> SkillsFor(const std::string& name, bool create,
                                        base::ResponseWriter& w) {
  // Must come before the name is used, because a name with a separator or ".." would lead out of
  // the skills folder.
  if (!ValidSkillName(name)) {
    WriteError(w, 400, kInvalidRequest, "非法技能名: " + name, "name");
    return std::nullopt;
  }
  auto dir = OpenSkillsDir(create);
  if (!dir) {
    // Without a skills folder there can be no such skill, so this gives the same 404 as a missing
    // skill folder.
    if (base::IsNotExist(dir.error())) {
      WriteError(w, 404, kNotFound, "技能不存在: " + name);
    } else {
      WriteError(w, 500, kServerError, dir.error().Message());
    }
    return std::nullopt;
  }
  return std::move(*dir);
}

// The text together with the name it was found under, from which ListSkills derives the path and
// the disabled flag.
struct SkillText {
  std::string text;
  std::string file;  // kSkillFile or kDisabledFile
};

// SKILL.md, else SKILL.md.disabled; neither is a not-exist error. A link in
// their place is not followed.
base::Result<SkillText> ReadSkill(int skill, const std::string& shown) {
  base::Error last;
  // The order makes SKILL.md win when both files exist.
  for (const char* file : {kSkillFile, kDisabledFile}) {
    const std::string path = base::JoinPath(shown, file);
    auto fd = base::OpenRegularAt(skill, file, path, false, kMaxSkillFile, nullptr);
    if (!fd) {
      // Only absence moves on to the second name. Other failures, such as an unreadable SKILL.md,
      // are returned, since falling back would present a different text as the skill.
      if (base::IsNotExist(fd.error())) {
        last = fd.error();
        continue;
      }
      return base::Fail(fd.error());
    }
    // The limit is given again for the reading, because the file can grow after it was opened.
    auto text = base::ReadAllFd(fd->get(), path, kMaxSkillFile);
    if (!text) return base::Fail(text.error());
    return SkillText{std::move(*text), file};
  }
  return base::Fail(last);
}

bool ExistsAt(int dir, const char* name) {
  // Looks at the entry itself, so a dangling link counts as existing. A failure of the call for
  // whatever reason reads as absent.
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void ListSkills(base::ServerRequest&, base::ResponseWriter& w) {
  const std::string root = SkillsDir();
  std::vector<Json> found;
  // A skills folder that cannot be opened gives an empty list with status 200; in a new
  // installation it does not exist yet.
  if (auto dir = OpenSkillsDir(false)) {
    // A second descriptor is needed because fdopendir takes it over and closedir closes it, while
    // dir has to stay open for the openat calls further down.
    int rd = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = rd >= 0 ? ::fdopendir(rd) : nullptr;
    // When fdopendir fails, the descriptor has not been taken over and must be closed here.
    if (d == nullptr && rd >= 0) ::close(rd);
    std::vector<std::string> names;
    while (d != nullptr) {
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      // Skips "." and ".." along with hidden entries.
      if (e->d_name[0] == '.') continue;
      // Links and files are not skill folders; DT_UNKNOWN is left to openat.
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      names.emplace_back(e->d_name);
    }
    if (d != nullptr) ::closedir(d);
    // readdir gives no fixed order; sorting keeps the list the same between requests.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      base::UniqueFd skill(
          ::openat(dir->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // An entry that is no folder, vanished meanwhile or, further down, has no readable skill
      // file is left out, so one such entry does not fail the whole list.
      if (!skill.valid()) continue;
      const std::string shown = base::JoinPath(root, name);
      auto text = ReadSkill(skill.get(), shown);
      if (!text) continue;
      Json v = Json::object();
      v["name"] = name;
      v["description"] = SkillDescription(text->text);
      v["path"] = base::JoinPath(shown, text->file);
      v["disabled"] = text->file == kDisabledFile;
      found.push_back(std::move(v));
    }
  }
  Json j = Json::object();
  j["path"] = root;
  j["skills"] = std::move(found);
  j["writable"] = SettingsWritable(root);
  WriteJSON(w, 200, j);
}

void GetSkill(base::ServerRequest& req, base::ResponseWriter& w) {
  const std::string name = req.Param("name");
  auto dir = SkillsFor(name, false, w);
  if (!dir) return;
  auto skill = OpenSkill(dir->get(), name, w);
  if (!skill) return;
  // Opened through the skill's descriptor; the joined path passed along is there for error
  // messages.
  auto text = ReadSkill(skill->get(), base::JoinPath(SkillsDir(), name));
  if (!text) {
    // The folder exists but holds neither file, which to the client is the same as no skill.
    if (base::IsNotExist(text.error())) return WriteError(w, 404, kNotFound, "技能不存在: " + name);
    return WriteError(w, 500, kServerError, text.error().Message());
  }
  WriteJSON(w, 200, Json{{"content", std::move(text->text)}});
}

void PutSkill(base::ServerRequest& req, base::ResponseWriter& w) {
  const std::string name = req.Param("name");
  // SkillsFor checks the name again, but it also creates the skills folder. Checking here and
  // decoding the body first means a refused request leaves no folder behind.
  if (!ValidSkillName(name)) return WriteError(w, 400, kInvalidRequest, "非法技能名: " + name, "name");
  auto body = DecodeObject(req, w);
  if (!body) return;
  std::string content;
  if (auto st = base::JsonGet(*body, "content", content); !st) return BadBody(w, st.error());
  auto dir = SkillsFor(name, true, w);
  if (!dir) return;
  // EEXIST is the normal case when a skill is edited. The entry may also be a link or a file,
  // which OpenSkill then refuses.
  if (::mkdirat(dir->get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return WriteError(w, 500, kServerError,
                      base::PathError("mkdir", base::JoinPath(SkillsDir(), name), errno).Message());
  }
  auto skill = OpenSkill(dir->get(), name, w);
  if (!skill) return;
  // Written relative to the open folder, so replacing the folder's name with a link in the
  // meantime cannot redirect the write.
  if (auto st = base::WriteFileAtomicAt(skill->get(), kSkillFile, content, 0600,
                                        base::JoinPath(SkillsDir(), name));
      !st) {
    return WriteError(w, 500, kServerError, st.error().Message());
  }
  WriteJSON(w, 200, Json{{"ok", true}});
}

void DeleteSkill(base::ServerRequest& req, base::ResponseWriter& w) {
  const std::string name = req.Param("name");
  auto dir = SkillsFor(name, false, w);
  if (!dir) return;
  auto skill = OpenSkill(dir->get(), name, w);
  if (!skill) return;
  // The contents go through the folder's descriptor, links as links; the
  // emptied folder goes by name.
  base::Status st = base::RemoveContentsAt(skill->get());
  // Runs only after the contents are gone. AT_REMOVEDIR refuses a folder that is not empty, so a
  // file added in between leads to an error and is not lost.
  if (st && ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR) != 0) {
    st = base::Fail(base::PathError("remove", base::JoinPath(SkillsDir(), name), errno));
  }
  if (!st) return WriteError(w, 500, kServerError, st.error().Message());
  WriteJSON(w, 200, Json{{"ok", true}});
}

void EnableSkill(base::ServerRequest& req, base::ResponseWriter& w) {
  const std::string name = req.Param("name");
  if (!ValidSkillName(name)) return WriteError(w, 400, kInvalidRequest, "非法技能名: " + name, "name");
  auto body = DecodeObject(req, w);
  if (!body) return;
  bool enabled = false;
  if (auto st = base::JsonGet(*body, "enabled", enabled); !st) return BadBody(w, st.error());
  auto dir = SkillsFor(name, false, w);
  if (!dir) return;
  auto skill = OpenSkill(dir->get(), name, w);
  if (!skill) return;
  // Enabling renames SKILL.md.disabled to SKILL.md, and disabling goes the other way.
  const char* from = enabled ? kDisabledFile : kSkillFile;
  const char* to = enabled ? kSkillFile : kDisabledFile;
  if (!ExistsAt(skill->get(), from)) {
    // The skill is already in the wanted state, so repeating a request succeeds. With neither file
    // present it is a 404.
    if (ExistsAt(skill->get(), to)) return WriteJSON(w, 200, Json{{"ok", true}});
    return WriteError(w, 404, kNotFound, "技能不存在: " + name);
  }
  // Both names are relative to the same descriptor, so the file stays in its folder, and readers
  // see either the old or the new name.
  if (::renameat(skill->get(), from, skill->get(), to) != 0) {
    return WriteError(
        w, 500, kServerError,
        base::PathError("rename", base::JoinPath(base::JoinPath(SkillsDir(), name), from), errno)
            .Message());
  }
  WriteJSON(w, 200, Json{{"ok", true}});
}

}  // namespace

// Accepts a name that is exactly one path component; dots inside it are fine, so "a..b" passes.
// The length 3 is given explicitly because the set contains a NUL, at which a plain literal would
// end and leave NUL out of the check.
bool ValidSkillName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Takes the description from the front matter between "---" lines, else the first line that is
// neither blank nor a heading. "---\ndescription: 'Do x'\n---" gives "Do x", and "# Title\nBody"
// gives "Body". An empty description is passed over and the search goes on in the body; text with
// neither gives "".
std::string SkillDescription(std::string_view text) {
  bool front = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    // Moves past the line just taken. The last line may lack a newline, and then the rest becomes
    // empty so that the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (front) {
      if (line == "---" || line == "...") {
        front = false;
      } else if (line.rfind("description:", 0) == 0) {
        // 12 is the length of "description:".
        std::string_view v = base::TrimSpace(line.substr(12));
        while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
        if (!v.empty()) return base::ClipRunes(v, 80);
      }
    } else if (line == "---") {
      front = true;
    } else if (!line.empty() && line.front() != '#') {
      return base::ClipRunes(line, 80);
    }
  }
  return "";
}

bool SettingsWritable(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the request.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // Opening without O_CREAT or O_TRUNC leaves an existing file as it was.
  if (fd.valid()) return true;
  // When the path itself cannot be opened for writing, the question becomes whether its folder
  // accepts a new file. The folder is created for this, so even a GET request can leave one
  // behind.
  const std::string dir = base::Dirname(path);
  (void)base::MkdirAll(dir, 0755);
  // The random part keeps simultaneous requests apart, and O_EXCL makes the open fail on an
  // existing file, so the unlink below removes nothing but the file made here.
  const std::string probe = base::JoinPath(dir, ".kiv-write-test-" + base::RandomHex(6));
  base::UniqueFd made(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!made.valid()) return false;
  ::unlink(probe.c_str());
  return true;
}

void RegisterAgentConfig(base::HttpServer& http, const RouteGuard& guard) {
  // The server applies this limit to the routes below, including those whose handlers do not read
  // a body.
  const base::HttpServer::RouteOptions limit{.max_body_bytes = kBodyLimit};
  const struct {
    const char* pattern;
    Handler handler;
  } routes[] = {
      {"GET /v1/agent/models", GetModels},
      {"PUT /v1/agent/models", PutModels},
      {"POST /v1/agent/models/detect", DetectModels},
      {"GET /v1/agent/plugins", GetPlugins},
      {"PUT /v1/agent/plugins", PutPlugins},
      {"GET /v1/agent/skills", ListSkills},
      {"GET /v1/agent/skills/{name}", GetSkill},
      {"PUT /v1/agent/skills/{name}", PutSkill},
      {"DELETE /v1/agent/skills/{name}", DeleteSkill},
      {"POST /v1/agent/skills/{name}/enabled", EnableSkill},
  };
  // Registration goes through this one loop, so a route added to the table gets the guard and the
  // body limit without further code.
  for (const auto& r : routes) http.Handle(r.pattern, guard(r.handler), limit);
}

}  // namespace qx::server
