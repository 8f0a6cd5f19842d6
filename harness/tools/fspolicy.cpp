/*
 * Decides which paths the file tools may read and write, and keeps the record those decisions rest
 * on. A path is first made absolute against the workspace, then its links are resolved, and the
 * resolved path is compared with the workspace both as given and with its own links followed. A
 * write refused for lying outside is recorded as a denial, and only such a record lets the host be
 * asked for an escalation. Approval may also grant a folder, which is kept in memory and merged
 * into a grants file that the constructor loads. One mutex guards the flags, read marks, denials
 * and grants; look-ups in the file system and questions to the host happen outside it.
 */
#include "harness/tools/fspolicy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/config/config.h"
#include "harness/sandbox/home_guard.h"

namespace qx::tools {
namespace {

// Links followed while resolving one path before giving up (a loop).
constexpr int kMaxLinks = 255;

// Compares whole components, not just text: "/work2/a" starts with "/work", but the byte after the
// prefix is "2" and not "/", so it is outside. The root "/" needs its own case because its
// separator is already part of it.
bool Within(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

// Splits at "/" into the non-empty components.
void PushComponents(std::string_view path, std::vector<std::string>& stack) {
  // Components go on the stack last first, so the first one is popped first.
  std::vector<std::string_view> parts;
  // Empty pieces vanish, so "/a//b" gives "a" and "b", pushed as "b" then "a".
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.emplace_back(*it);
}

// Returns an empty string when realpath fails, which includes a path that does not exist.
std::string StrictRealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

// Resolves links component by component and, unlike realpath, also accepts a path whose end does
// not exist yet, as a write to a new file needs. The variable resolved holds the part already
// walked, and rest is a stack of what is still to come. A path that is not absolute is returned
// unchanged.
std::string RealPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string> rest;
  PushComponents(path, rest);
  std::string resolved = "/";
  int links = 0;
  while (!rest.empty()) {
    std::string comp = std::move(rest.back());
    rest.pop_back();
    if (comp == ".") continue;
    if (comp == "..") {
      // Links in the walked part are already replaced, so dropping its last component gives the
      // true parent. Cancelling ".." in the text beforehand would give a different folder after a
      // link.
      resolved = base::Dirname(resolved);
      continue;
    }
    std::string next = base::JoinPath(resolved, comp);
    struct stat st;
    bool missing = ::lstat(next.c_str(), &st) != 0;
    if (!missing && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::string(path);
      char target[PATH_MAX];
      ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      // A completely filled buffer may hold a truncated target, so it is not used.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target) {
        missing = true;
      } else {
        std::string_view t(target, static_cast<size_t>(n));
        // The target goes on top of the stack and is walked before the remaining components. With
        // "/ws/l" linking to "../out", the path "/ws/l/f" stays at "/ws", then takes "..", "out"
        // and "f" and ends as "/out/f".
        PushComponents(t, rest);
        if (t.front() == '/') resolved = "/";
        continue;
      }
    }
    if (missing) {
      // The nearest existing part is resolved; the rest is appended as
      // written.
      std::string out = next;
      while (!rest.empty()) {
        out += '/';
        out += rest.back();
        rest.pop_back();
      }
      return CleanPath(out);
    }
    resolved = std::move(next);
  }
  return resolved;
}

std::string DefaultGrantsPath() { return base::JoinPath(config::Home(), "grants.json"); }

FsPolicy::FsPolicy(std::string_view workspace, bool observe, bool read_limit,
                   std::shared_ptr<Host> host, std::string grants_path)
    : workspace_(AbsPath(workspace)),
      ws_real_([this] {
        // A workspace that cannot be resolved falls back to its absolute form, so ws_real_ always
        // has a usable value. This reads workspace_, which must therefore be initialized first.
        std::string r = StrictRealPath(workspace_);
        return r.empty() ? workspace_ : r;
      }()),
      host_(std::move(host)),
      grants_path_(grants_path.empty() ? DefaultGrantsPath() : std::move(grants_path)),
      observe_(observe),
      read_limit_(read_limit) {
  // Must come last: it looks up the entry for ws_real_ in the file at grants_path_.
  LoadGrants();
}

std::shared_ptr<FsPolicy> NewFsPolicy(std::string_view workspace, bool observe, bool read_limit,
                                      std::shared_ptr<Host> host, std::string grants_path) {
  return std::make_shared<FsPolicy>(workspace, observe, read_limit, std::move(host),
                                    std::move(grants_path));
}

void FsPolicy::SetPolicy(bool observe, bool read_limit) {
  std::lock_guard lock(mu_);
  observe_ = observe;
  read_limit_ = read_limit;
}

// Copies both flags under one lock, so a caller never sees half of a SetPolicy change.
FsLimits FsPolicy::Limits() const {
  std::lock_guard lock(mu_);
  return FsLimits{observe_, read_limit_};
}

// A relative path is taken from the workspace, not from the process's current folder.
std::string FsPolicy::Resolve(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  return CleanPath(base::JoinPath(workspace_, path));
}

// Checks both forms of the root: when the workspace is itself reached through a link, a resolved
// path lies under ws_real_ and not under workspace_.
bool FsPolicy::InWorkspace(std::string_view path) const {
  std::string real = RealPath(AbsPath(path));
  return Within(real, workspace_) || Within(real, ws_real_);
}

base::Result<std::string> FsPolicy::CheckRead(std::string_view path) const {
  auto t = CheckReadTarget(path);
  if (!t) return base::Fail(t.error());
  return std::move(t->resolved);
}

base::Result<FsTarget> FsPolicy::CheckReadTarget(std::string_view path) const {
  FsTarget t{Resolve(path), {}};
  // One resolution serves both the decision and the open that follows.
  t.real = RealPath(t.resolved);
  // With the read limit off, any path passes, but the caller still receives both its forms.
  if (!Limits().read_limit || Within(t.real, workspace_) || Within(t.real, ws_real_)) return t;
  return base::Fail("[read-policy: path " + base::Quote(path) + " is outside the workspace " +
                    base::Quote(workspace_) +
                    "; reading outside the workspace is not permitted in this mode]");
}

// Keyed by the path from Resolve, not the link-free one, so reading a file through one name does
// not mark it as read under another.
void FsPolicy::MarkRead(const std::string& resolved) {
  std::lock_guard lock(mu_);
  read_.insert(resolved);
}

void FsPolicy::MarkWritten(const std::string& resolved) { MarkRead(resolved); }

bool FsPolicy::WasRead(const std::string& resolved) const {
  std::lock_guard lock(mu_);
  return read_.count(resolved) != 0;
}

// Edits and writes share one key, so "edit" on "/x/a" gives "write:/x/a". CheckWriteTarget does
// not know the operation and records "write"; an edit still finds that denial.
std::string FsPolicy::DenialKey(std::string_view op, const std::string& resolved) {
  std::string key = op == "edit" ? "write" : std::string(op);
  key += ':';
  key += resolved;
  return key;
}

bool FsPolicy::HasDenial(std::string_view op, const std::string& resolved) const {
  std::lock_guard lock(mu_);
  return denied_.count(DenialKey(op, resolved)) != 0;
}

// The caller must hold mu_. Only the direct parent is looked up, so a grant for "/data" covers
// "/data/a" but not "/data/sub/a".
bool FsPolicy::DirGrantedLocked(const std::string& resolved) const {
  return grants_.count(base::Dirname(resolved)) != 0;
}

bool FsPolicy::DirGranted(const std::string& resolved) const {
  // A grant covers the files directly in the folder, not a link there that
  // leads somewhere else: the file's real folder must be the granted one.
  std::string parent = base::Dirname(resolved);
  // If "/data/l" links to "/etc/x", the left side is "/etc" and the right "/data", so a grant on
  // "/data" does not apply. Both look-ups are done before the lock is taken.
  bool stays = base::Dirname(RealPath(resolved)) == RealPath(parent);
  std::lock_guard lock(mu_);
  return stays && DirGrantedLocked(resolved);
}

std::vector<std::string> FsPolicy::Grants() const {
  std::lock_guard lock(mu_);
  return {grants_.begin(), grants_.end()};
}

base::Result<std::string> FsPolicy::CheckWrite(std::string_view path, bool require_read) {
  auto t = CheckWriteTarget(path, require_read);
  if (!t) return base::Fail(t.error());
  return std::move(t->resolved);
}

base::Result<FsTarget> FsPolicy::CheckWriteTarget(std::string_view path, bool require_read) {
  std::string resolved = Resolve(path);
  // File-system look-ups happen before the lock is taken. The real path is
  // resolved once: the decision is about it, and the caller writes there.
  std::string real = RealPath(resolved);
  const bool inside = Within(real, workspace_) || Within(real, ws_real_);
  // Outside the workspace, a grant counts only if the file's real folder is the one its path
  // names, with links in the folder's own path allowed.
  const bool stays = inside || base::Dirname(real) == RealPath(base::Dirname(resolved));
  struct stat st;
  // stat follows links, so a dangling link counts as absent. An absent file needs no earlier read,
  // which lets new files be created.
  const bool exists = ::stat(resolved.c_str(), &st) == 0;

  std::lock_guard lock(mu_);
  const bool was_read = read_.count(resolved) != 0;
  if (!inside && !(stays && DirGrantedLocked(resolved))) {
    // This record is what later permits an escalation for the same path; the read-first refusal
    // below leaves none.
    denied_[DenialKey("write", resolved)] = "write-workspace";
    return base::Fail("[sandbox: file access denied under write-workspace mode] path " +
                      base::Quote(path) + " is outside the workspace " + base::Quote(workspace_) +
                      "; to write it, user approval is required and was not granted (or no host is "
                      "available) \xE2\x80\x94 this is final for this file");
  }
  if (observe_ && require_read && !was_read && exists) {
    return base::Fail("refusing to modify " + base::Quote(path) +
                      ": read it first with the read tool (the default fs-observation-policy "
                      "requires it). If you just created or edited it in this session, that "
                      "already counts");
  }
  return FsTarget{std::move(resolved), std::move(real)};
}

// There are two ways to gain access: explicit sandbox_permissions retry an earlier denial through
// Escalate, while a call without them is checked first and, if refused, may lead to a question to
// the host at once. The result carries the path as named and the path with links followed.
base::Result<FsTarget> FsPolicy::AuthorizeWrite(std::string_view op, std::string_view path,
                                                std::string_view sandbox_permissions,
                                                std::string_view justification) {
  std::string resolved = Resolve(path);
  if (!sandbox_permissions.empty()) {
    auto ok = Escalate(op, resolved, sandbox_permissions, justification);
    if (!ok) return base::Fail(ok.error());
    if (!*ok) return base::Fail("escalation did not grant access");
    std::string real = RealPath(resolved);
    return FsTarget{std::move(resolved), std::move(real)};
  }
  auto checked = CheckWriteTarget(path, true);
  if (checked) return checked;
  // Resolved before the question: what the user approves is the file this
  // path reaches now, not where a link may point once the answer comes.
  std::string real = RealPath(resolved);
  std::string reason = (op == "edit" ? "修改工作区外: " : "写入工作区外: ") + std::string(path);
  // When the refusal was about reading first and no denial is on record, this returns false
  // without asking, and the original error goes back to the caller.
  if (AskAndEscalate(op, resolved, "danger-full-access", reason)) {
    return FsTarget{std::move(resolved), std::move(real)};
  }
  return checked;
}

bool FsPolicy::AskAndEscalate(std::string_view op, const std::string& resolved,
                              std::string_view mode, std::string_view reason) {
  if (!host_) return false;
  const std::string key = DenialKey(op, resolved);
  {
    // Held only for the look-up. The host may take long to answer, and GrantDir locks mu_ itself,
    // so keeping the lock across the call would deadlock on a grant.
    std::lock_guard lock(mu_);
    if (denied_.count(key) == 0) return false;
  }
  EscalationDecision d = host_->ApproveEscalation(base::Background(), op, resolved, mode, reason);
  // An approval without a folder covers just this operation; one with a folder also lets later
  // writes directly in it pass the check.
  if (d.approved && !d.grant_dir.empty()) GrantDir(d.grant_dir);
  // The denial is used up whatever the answer was, so another question needs a new refusal first.
  std::lock_guard lock(mu_);
  denied_.erase(std::string(op) + ":" + resolved);
  denied_.erase(key);
  return d.approved;
}

// Turns an explicit permission request into a question to the host. It demands a justification
// that is not blank, a recorded denial and a host, in that order, and each gap has its own error
// text. It returns true or an error, never false.
base::Result<bool> FsPolicy::Escalate(std::string_view op, const std::string& resolved,
                                      std::string_view mode, std::string_view justification) {
  if (base::TrimSpace(justification).empty()) {
    return base::Fail("sandbox_permissions requires a one-sentence justification");
  }
  const std::string key = DenialKey(op, resolved);
  {
    std::lock_guard lock(mu_);
    if (denied_.count(key) == 0) {
      return base::Fail(
          "sandbox_permissions is only valid as a one-shot retry of an operation the sandbox "
          "just denied; there is no recorded denial for this exact " +
          std::string(op) + " call \xE2\x80\x94 run it normally first and read the denial marker");
    }
  }
  if (!host_) return base::Fail("no host available to approve the escalation");
  EscalationDecision d =
      host_->ApproveEscalation(base::Background(), op, resolved, mode, justification);
  // A rejection returns before the erase below, so the denial stays on record; here only an
  // approval uses it up.
  if (!d.approved) {
    return base::Fail("the user rejected the escalation for this " + std::string(op) +
                      " call \xE2\x80\x94 stop and explain, never work around it (attempting or "
                      "escalating other calls later is still allowed)");
  }
  std::lock_guard lock(mu_);
  denied_.erase(key);
  return true;
}

// The set is changed and copied under the lock, then written to disk after its release, so slow
// file work does not block other checks.
void FsPolicy::GrantDir(std::string_view dir) {
  std::vector<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    grants_.insert(AbsPath(dir));
    dirs.assign(grants_.begin(), grants_.end());
  }
  SaveGrants(dirs);
}

// No profile is returned when neither limit is on. Otherwise both flags come from one snapshot,
// and the workspace is listed in both forms if they differ, so either spelling is covered.
std::optional<sandbox::Profile> FsPolicy::ShellProfile() const {
  FsLimits limits = Limits();
  if (!limits.observe && !limits.read_limit) return std::nullopt;
  sandbox::Profile p;
  p.workspace_paths.push_back(workspace_);
  if (ws_real_ != workspace_) p.workspace_paths.push_back(ws_real_);
  p.write_limit = limits.observe;
  p.read_limit = limits.read_limit;
  return p;
}

// The grants file: {"<resolved workspace>": ["<folder>", ...], ...}, keys
// and folders in ascending order, two-space indentation.
void FsPolicy::LoadGrants() {
  // A missing or malformed file, or one without an entry for this workspace, simply leaves no
  // grants; nothing is reported.
  auto text = base::ReadFile(grants_path_);
  if (!text) return;
  auto parsed = base::JsonParse(*text);
  if (!parsed || !parsed->is_object()) return;
  auto it = parsed->find(ws_real_);
  if (it == parsed->end() || !it->is_array()) return;
  std::lock_guard lock(mu_);
  for (const auto& entry : *it) {
    if (entry.is_string()) grants_.insert(AbsPath(entry.get<std::string>()));
  }
}

void FsPolicy::SaveGrants(const std::vector<std::string>& dirs) const {
  // Several harnesses may share the file: the update is a read-merge-write
  // under an advisory lock, and grants are only ever added.
  std::string dir = base::Dirname(grants_path_);
  // If the folder cannot be created, the grant still holds in memory for this policy object but is
  // not saved.
  if (!base::MkdirAll(dir, 0755)) return;
  // Without the lock (an unwritable folder) the update goes ahead unlocked.
  auto lock = base::LockFileExclusive(grants_path_ + ".lock");
  // Where the harness home is checked after commands, what a command left in
  // the file is put back first, so it is neither merged nor taken as ours.
  auto guarded = sandbox::HomeFiles::Existing(dir);
  if (guarded) (void)guarded->Restore();
  // Ordered containers give the ascending order of the file and drop duplicates: stored ["/b"]
  // merged with {"/a", "/b"} is written as ["/a", "/b"].
  std::map<std::string, std::set<std::string>> all;
  if (auto text = base::ReadFile(grants_path_)) {
    if (auto parsed = base::JsonParse(*text); parsed && parsed->is_object()) {
      for (const auto& [ws, list] : parsed->items()) {
        // Entries of other workspaces are carried over, but a value that is not a list, or a list
        // item that is not a string, is dropped when the file is rewritten.
        if (!list.is_array()) continue;
        auto& set = all[ws];
        for (const auto& e : list) {
          if (e.is_string()) set.insert(e.get<std::string>());
        }
      }
    }
  }
  // Merged after the file's contents, so folders granted by another process for the same workspace
  // are kept.
  all[ws_real_].insert(dirs.begin(), dirs.end());
  base::Json out = base::Json::object();
  for (const auto& [ws, set] : all) {
    base::Json list = base::Json::array();
    for (const auto& d : set) list.push_back(d);
    out[ws] = std::move(list);
  }
  (void)base::WriteFileAtomic(grants_path_, base::JsonWrite(out, 2), 0644);
  // Has to follow the write, because it concerns the contents the file has now, not those put back
  // by Restore.
  if (guarded) guarded->Accept(grants_path_);
}

}  // namespace qx::tools
