// The file-system policy of one harness: which paths the tools may read and
// write, the read-before-modify rule, approvals for writes that leave the
// workspace, the folders granted for such writes, and the sandbox profile of
// shell commands.
//
// Two flags come from the `policy` setting: observe (write limits: the shell
// sandbox and the read-before-modify rule) and read_limit (the reading tools
// stay inside the workspace). Whatever the flags, write and edit may change
// files only inside the workspace or directly inside a granted folder;
// anything else needs the user's approval through the host.
//
// Grants persist in the harness home, in one grants.json that maps each
// workspace (its resolved path) to its sorted list of folders. A grants file
// inside a workspace is never read: a cloned repository, or the agent itself,
// could otherwise plant a grant for any folder.
//
// Thread safety: every method may be called from any thread. One mutex
// guards the flags, the read set, the recorded denials and the grants; it is
// never held while the host is asked (a prompt may take minutes) or while the
// grants file is written. The workspace paths and the host are fixed at
// creation.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/sandbox/sandbox.h"
#include "base/files.h"
#include "harness/tools/host.h"

namespace qx::tools {

// The lexical clean form and the absolute form of a path live in base.
using base::AbsPath;
using base::CleanPath;

// The path with every symbolic link resolved. When the path does not exist,
// the nearest existing part is resolved and the missing rest appended again;
// a link whose target is missing is still followed, so a dangling link is
// judged by where it points. When not even the root resolves, the path comes
// back unchanged. `path` must be absolute.
std::string RealPath(std::string_view path);

// The harness-wide grants file: grants.json in the harness home.
std::string DefaultGrantsPath();

// What a check was about: the path as the tools name it (cleaned, links
// kept; marks and denials use it) and the file it reached with every link
// resolved at the moment of the check. The file tools then open the real
// path's folder without following links, so they act on what was judged
// even if a link is swapped right after.
struct FsTarget {
  std::string resolved;
  std::string real;
};

struct FsLimits {
  bool observe = false;
  bool read_limit = false;
  bool operator==(const FsLimits&) const = default;
};

class FsPolicy {
 public:
  // `workspace` is made absolute (kept as given when that fails) and
  // resolved; `host` may be null. `grants_path` is the grants file (empty:
  // DefaultGrantsPath()); its list for this workspace is loaded now, and a
  // missing, unreadable or malformed file is ignored.
  FsPolicy(std::string_view workspace, bool observe, bool read_limit, std::shared_ptr<Host> host,
           std::string grants_path = {});
  FsPolicy(const FsPolicy&) = delete;
  FsPolicy& operator=(const FsPolicy&) = delete;

  void SetPolicy(bool observe, bool read_limit);
  FsLimits Limits() const;

  const std::string& Workspace() const { return workspace_; }
  const std::string& WorkspaceReal() const { return ws_real_; }
  const std::string& GrantsPath() const { return grants_path_; }

  // A relative path is joined to the workspace; the result is cleaned. No
  // link is resolved. Every check works on this form.
  std::string Resolve(std::string_view path) const;

  // Whether the path (made absolute, links resolved) is the workspace or
  // lies inside it, in its given or its resolved form.
  bool InWorkspace(std::string_view path) const;

  // The resolved path, or the read-policy refusal when the read limit is on
  // and the path lies outside the workspace.
  base::Result<std::string> CheckRead(std::string_view path) const;
  // The same, with the real path that was judged.
  base::Result<FsTarget> CheckReadTarget(std::string_view path) const;

  // Both note that the agent has seen the (resolved) file in this session.
  void MarkRead(const std::string& resolved);
  void MarkWritten(const std::string& resolved);
  bool WasRead(const std::string& resolved) const;

  // The write check: outside the workspace and not directly inside a
  // granted folder is refused (and the denial recorded for a later
  // escalation); with observe on, an existing file that was not read is
  // refused when `require_read` is set.
  base::Result<std::string> CheckWrite(std::string_view path, bool require_read);
  // The same, with the real path that was judged.
  base::Result<FsTarget> CheckWriteTarget(std::string_view path, bool require_read);

  // What write and edit call (op "write" or "edit"). With sandbox
  // permissions this is a one-shot escalation of a recorded denial;
  // otherwise the write check, and on a refusal the user is asked. The
  // real path is the one judged (or, after an approval, the one shown to
  // the user resolved when the check was made).
  base::Result<FsTarget> AuthorizeWrite(std::string_view op, std::string_view path,
                                        std::string_view sandbox_permissions,
                                        std::string_view justification);

  // Asks the host to allow an operation the write check just denied. False
  // without a host or without a recorded denial (so a read-before-modify
  // refusal never becomes a prompt). A grant folder in the answer is kept.
  // The denial is forgotten whatever the answer.
  bool AskAndEscalate(std::string_view op, const std::string& resolved, std::string_view mode,
                      std::string_view reason);

  // The model's explicit escalation retry of a recorded denial.
  base::Result<bool> Escalate(std::string_view op, const std::string& resolved,
                              std::string_view mode, std::string_view justification);

  // Adds a folder to the grants and writes the grants file (errors ignored).
  void GrantDir(std::string_view dir);
  // Whether writes to `resolved` are covered by a grant: its folder is
  // granted, and the file itself is not a link that leads out of it.
  bool DirGranted(const std::string& resolved) const;
  std::vector<std::string> Grants() const;

  // Whether a denial is recorded under "<op>:<resolved>" ("edit" counted as
  // "write").
  bool HasDenial(std::string_view op, const std::string& resolved) const;

  // The profile under which shell commands run now: none when neither limit
  // is on; otherwise the workspace (its given and resolved form) with the
  // write limit when observe is on and the read limit when it is on.
  std::optional<sandbox::Profile> ShellProfile() const;

  const std::shared_ptr<Host>& host() const { return host_; }

 private:
  static std::string DenialKey(std::string_view op, const std::string& resolved);
  bool DirGrantedLocked(const std::string& resolved) const;
  void LoadGrants();
  void SaveGrants(const std::vector<std::string>& dirs) const;

  const std::string workspace_;
  const std::string ws_real_;
  const std::shared_ptr<Host> host_;
  const std::string grants_path_;

  mutable std::mutex mu_;
  bool observe_ = false;
  bool read_limit_ = false;
  std::set<std::string, std::less<>> read_;
  std::map<std::string, std::string, std::less<>> denied_;
  std::set<std::string, std::less<>> grants_;
};

// NewFsPolicy: the policy shared by every agent and tool of one harness.
std::shared_ptr<FsPolicy> NewFsPolicy(std::string_view workspace, bool observe, bool read_limit,
                                      std::shared_ptr<Host> host, std::string grants_path = {});

}  // namespace qx::tools
