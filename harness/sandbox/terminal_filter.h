// The terminal filter: a seccomp filter that refuses the two ioctls which
// push input into a terminal (TIOCSTI, which queues bytes as if typed, and
// TIOCLINUX, whose selection paste does the same on a virtual console).
// A command that reached a terminal could otherwise type into the user's
// shell, or answer a question the harness is asking.
//
// The request number is compared on its low 32 bits, as the kernel reads it,
// so high bits set by the caller do not slip past. Every other system call
// and ioctl is allowed. The filter is written as plain BPF; no library.
//
// Thread safety: InstallTerminalFilter is async-signal-safe and meant for a
// child between fork and exec; the filter is inherited by everything the
// child starts and cannot be removed.
#pragma once

namespace qx::sandbox {

// Installs the filter on the calling thread. Returns 0 or the errno of the
// failing call: EACCES when the process has neither no_new_privs set nor
// CAP_SYS_ADMIN. Async-signal-safe.
int InstallTerminalFilter() noexcept;

}  // namespace qx::sandbox
