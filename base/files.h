// File helpers. Writes that replace a file go through WriteFileAtomic so a
// reader sees either the old or the new file whole, never a torn one.
// Safe from any thread (no shared state).
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Writes `data` to a temporary file "." + base name + ".new-" + random suffix
// beside `path`, sets `mode`, and renames it over `path`. On any failure the
// temporary file is removed and the error returned.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Errors read like "open /x: No such file or directory"; IsNotExist tells a
// missing file apart.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& err);

// Creates the folder and its missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);

// The user's home folder ($HOME, else the password database); empty when unknown.
std::string HomeDir();

std::string JoinPath(std::string_view a, std::string_view b);
std::string Dirname(std::string_view path);
std::string Basename(std::string_view path);

// n random bytes from the kernel's cryptographic source, as lower-case hex.
std::string RandomHex(size_t n_bytes);

}  // namespace base
