// The harness settings file (settings.json in the harness home) and the
// choice of provider and model.
//
// The file is read afresh by every command and harness build; there is no
// cache. Writers go through Update, which reads the file as it is now,
// applies their change and writes it whole, under an advisory lock on
// settings.json.lock beside it: writers in other processes (configuration
// commands, the chat, the model page, the service) never lose each other's
// change. The atomic rename means a reader sees the old or the new file,
// never a torn one. Loading never writes the file, so a command that only
// reads settings leaves it byte for byte as it was. Save keeps what the
// harness does not understand: keys it does not know, at every level (the
// top, each provider, each plugin), stay with their values, and the file's
// key order is kept; known keys are written in their canonical form.
// Functions here hold no state and are safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qx::config {

// Built into the program; a build may set others.
extern const char* const kDefaultBaseURL;
inline constexpr const char* kDefaultModel = "gpt-4o";
inline constexpr int kDefaultMaxSteps = 100;
inline constexpr int kDefaultCompactThreshold = 100000;

// The version fixed at build time ("dev" for local builds).
const char* Version();

struct Provider {
  std::string type;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  // The object this provider was read from, as JSON text (empty for a new
  // one): Save writes its unknown keys back, in the file's order.
  std::string source;

  // Appends `model` unless it is listed already.
  void AddModel(const std::string& model);
};

struct Plugin {
  std::string name;
  std::vector<std::string> command;
  std::string url;
  std::string token;
  int timeout = 0;     // seconds; below 1 means 120
  std::string source;  // as Provider::source
};

struct Settings {
  std::map<std::string, Provider> providers;
  std::string default_model;  // "provider/model"; the file key is "default"
  std::optional<bool> mouse;
  std::string system_prompt;
  int max_steps = 0;
  std::string policy;
  bool auto_approve = false;
  int compact_threshold = 0;
  std::vector<Plugin> plugins;
  // WeChat user ids besides the logged-in owner that the WeChat bot answers.
  std::vector<std::string> weixin_allow;
  // The file had a "plugins" key (even an empty list): plugin discovery is
  // off. Save writes the key back, empty or not, while this is set.
  bool plugins_listed = false;
  // The object read from the file, as JSON text (empty for new settings):
  // Save keeps its unknown keys and its key order.
  std::string source;

  struct ActiveModel {
    std::string provider_name;
    const Provider* provider = nullptr;  // points into `providers`
    std::string model;
  };
  ActiveModel Active() const;
  std::vector<std::string> SortedProviderNames() const;
  // The file form: two-space indented JSON and one newline.
  std::string Serialize() const;
};

struct Resolved {
  std::string provider_name;
  std::string base_url;
  std::string api_key;
  std::string model;
};

// KIV_HOME when set, else ~/.kiv, else the relative ".kiv".
std::string Home();
// Home()/settings.json
std::string Path();

// A missing file is an empty Settings. A non-canonical policy is put in its
// canonical form in memory only (the next Save writes it); an empty one
// reads as "off". The file is never written here.
base::Result<Settings> LoadFileForUpdate();
// Parses the file's text (no rewrite, no environment); exposed for tests and
// for editors that hold the text already.
base::Result<Settings> ParseSettings(std::string_view text);
// Provider, base URL, key and model after the environment overrides.
base::Result<Resolved> Load();
Resolved Resolve(const Settings& s);
// Writes `s` whole, without the lock: for a file no one else writes (tests,
// a fresh home). Writers of the user's settings use Update.
base::Status Save(const Settings& s);
// Under the lock: loads the file as it is now, runs `change` on it, and
// saves the result unless `change` fails. A file that cannot be read or
// parsed is left as it is and its error returned; so is `change`'s.
base::Status Update(const std::function<base::Status(Settings&)>& change);
// True for the error of a settings file that exists and was read but cannot
// be parsed (LoadFileForUpdate, Update): writers refuse to replace it.
bool IsUnparsable(const base::Error& err);

std::pair<std::string, std::string> SplitDefault(std::string_view text);

struct PolicyLimits {
  bool write = false;
  bool read = false;
  bool operator==(const PolicyLimits&) const = default;
};
PolicyLimits ParsePolicy(std::string_view text);
std::string NormalizePolicy(std::string_view text);

}  // namespace qx::config
