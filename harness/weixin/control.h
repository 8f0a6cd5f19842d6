// The daemon's files in the harness home and the process checks of
// `qx connect weixin` and `qx disconnect weixin`.
//
// A pid file can outlive its daemon, and the kernel hands the pid to some
// other process later; before a pid is treated as the daemon (reported as
// running, or signalled), the process must be this user's, run the same
// executable, and have been started with the daemon's arguments.
//
// Functions hold no state; safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qx::weixin {

std::string PidPath();  // <home>/weixin.pid
std::string LogPath();  // <home>/weixin.log

// The pid in the pid file; nothing when it is missing, unreadable or not a
// positive number.
std::optional<pid_t> ReadPid();
[[nodiscard]] base::Status WritePid(pid_t pid);
void RemovePid();

// Opens the log for appending, created with mode 0600 (it holds users'
// messages; an older, wider file is narrowed).
[[nodiscard]] base::Result<int> OpenLog();

// The process exists and has not ended (a zombie counts as ended).
bool ProcessAlive(pid_t pid);
// The process belongs to this user, runs `exe` and its arguments after
// argv[0] begin with `args`.
bool ProcessMatches(pid_t pid, const std::string& exe, const std::vector<std::string>& args);
// ProcessMatches with this program and "connect weixin --daemon".
bool IsDaemonProcess(pid_t pid);

}  // namespace qx::weixin
