// Releases on the download server: finding the newest one, ordering
// versions, and installing a release's files (the qx program itself, or
// plugin programs) only after they are proven to be the publisher's.
//
// Server layout below the download base (each folder answers with an HTML
// index page whose <a href="..."> links name its entries):
//   base/linux/                         one folder per release version
//   base/linux/<version>/               qx, plugins/, SHA256SUMS, SHA256SUMS.sig
//   base/linux/<version>/plugins/       plugin programs of that release
//
// Everything fetched here is code we are about to run, so nothing is trusted
// that the release key did not vouch for:
//   - transport: the base must be https; plain http only to a loopback host
//     (tests, local mirrors). Redirects are held to the same rule.
//   - SHA256SUMS (sha256sum's format, names relative to the version folder,
//     "plugins/<file>" for plugins) must carry a valid Ed25519 signature in
//     SHA256SUMS.sig (the 64 raw signature bytes) by the release key: the
//     built-in key (a build setting) or KIV_RELEASE_PUBKEY, 64 hex digits.
//     No key: nothing is installed.
//   - every file is hashed while it downloads into a private temporary file
//     beside its target and renamed over the target only when its sum
//     matches the signed list; any failure removes the temporary file and
//     leaves the target as it was.
//   - names from index pages are single path components; a download stops
//     at kMaxDownloadBytes and fails after kStallTimeout without data.
//
// All functions are safe from any thread (no shared state); each blocking
// call takes a context and ends when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qx::selfupdate {

inline constexpr size_t kMaxIndexBytes = size_t{4} << 20;
inline constexpr int64_t kMaxDownloadBytes = int64_t{512} << 20;
inline constexpr size_t kMaxSumsBytes = size_t{1} << 20;
inline constexpr std::chrono::seconds kStallTimeout{60};

// The platform folder on the server and the operating-system and
// architecture names of this build ("linux", "amd64" or "arm64").
inline constexpr const char* kPlatformDir = "linux";
inline constexpr const char* kOSName = "linux";
const char* ArchName();

// KIV_DOWNLOAD_BASE without trailing "/", else the built-in base.
std::string Base();

// Refuses a URL that is neither https nor http to a loopback host, before
// any request is made.
[[nodiscard]] base::Status CheckTransport(std::string_view url);

// The entry names an index page links to, in page order; see the layout
// rules above. Hostile names (path separators, "..", NUL, control bytes)
// are skipped.
std::vector<std::string> ParseIndex(std::string_view body);
// GETs the index page at `url`. nullopt: HTTP 404. Any other status than
// 200 is the error "<url>: HTTP <status>".
[[nodiscard]] base::Result<std::optional<std::vector<std::string>>> ListDir(
    const base::ContextPtr& ctx, const std::string& url);

// -1, 0 or 1: main parts as lists of integers, then a release above its
// pre-releases, then the pre-release elements (numbers numerically, words
// as strings, numbers below words, more elements above fewer).
int CompareVersions(std::string_view a, std::string_view b);

struct Release {
  std::string version;
  std::string url;  // of the qx file
};
// The newest version folder that holds qx; nullopt when there is none.
[[nodiscard]] base::Result<std::optional<Release>> Check(const base::ContextPtr& ctx,
                                                         const std::string& base_url);

// The running program's file, links resolved.
[[nodiscard]] base::Result<std::string> CurrentExe();

// The release key (32 raw bytes): KIV_RELEASE_PUBKEY when set, else the
// built-in one. An error says why there is none or why it is malformed.
[[nodiscard]] base::Result<std::string> ReleaseKey();

// The signed sums of one version folder: name -> lower-case hex SHA-256.
using Sums = std::map<std::string, std::string>;
// Parses sha256sum output ("<hex>  <name>" or "<hex> *<name>").
[[nodiscard]] base::Result<Sums> ParseSums(std::string_view text);
// Fetches SHA256SUMS and SHA256SUMS.sig of `version_url` (no trailing "/")
// and returns the list once the signature by `key` checks.
[[nodiscard]] base::Result<Sums> FetchSums(const base::ContextPtr& ctx,
                                           const std::string& version_url, const std::string& key);

// Called after each chunk with the bytes so far and the announced length
// (-1 when unknown).
using Progress = std::function<void(int64_t done, int64_t total)>;

// Downloads `url` into a temporary file beside `target` while hashing it,
// and renames it over `target` (with the permission bits of the old target,
// 0755 when there is none) only when its SHA-256 is `want_sha256`.
[[nodiscard]] base::Status Install(const base::ContextPtr& ctx, const std::string& url,
                                   const std::string& target, std::string_view want_sha256,
                                   const Progress& progress);

// Check's release installed over `target`, verified against its version's
// signed sums.
[[nodiscard]] base::Status InstallRelease(const base::ContextPtr& ctx, const Release& release,
                                          const std::string& target, const Progress& progress);

struct PluginRelease {
  std::string base;
  std::string dir;  // platform folder
  std::string version;
  std::vector<std::string> files;

  std::string VersionURL() const { return base + "/" + dir + "/" + version; }
  std::string FileURL(const std::string& file) const { return VersionURL() + "/plugins/" + file; }
};

// With `version` (a leading "v" dropped): that version's plugins, an error
// when it has none. Without: the version `own_version` first (unless it is
// "dev" or empty), then the others newest first; the first with at least
// one plugin file. nullopt: none.
[[nodiscard]] base::Result<std::optional<PluginRelease>> ProbePlugins(const base::ContextPtr& ctx,
                                                                      const std::string& base_url,
                                                                      std::string version,
                                                                      std::string_view own_version);

// Whether a requested plugin name means this file: equal once a leading
// "kiv-" and a trailing ".exe" are dropped from each.
bool PluginNameMatches(std::string_view requested, std::string_view file);

using FileProgress = std::function<void(const std::string& file, int64_t done, int64_t total)>;
// Installs the release's files (all, or the first match of each name) into
// `dir` (made 0755 when missing), verified; returns the installed paths. A
// failure stops after the files installed so far.
[[nodiscard]] base::Result<std::vector<std::string>> Download(const base::ContextPtr& ctx,
                                                              const PluginRelease& rel,
                                                              const std::vector<std::string>& names,
                                                              const std::string& dir,
                                                              const FileProgress& progress);

}  // namespace qx::selfupdate
