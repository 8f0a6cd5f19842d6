// qx's command line: dispatch on the first argument, the help text, the
// run-mode flags and the shared exit conventions (0 success, 1 a fatal error
// as "错误: <error>" on standard error, 2 a usage error). Runs on the main
// thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace qx::cli {

// The whole program: returns the exit status.
int Main(int argc, char** argv);

// Writes "错误: <message>" and exits with status 1.
[[noreturn]] void Fatal(const base::Error& err);
[[noreturn]] void Fatal(const std::string& message);

// Moves the listed value flags ("-name value", "--name value",
// "-name=value", "--name=value") in front of the positional arguments, so a
// parser that stops at the first positional argument sees them all.
std::vector<std::string> ReorderFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& value_flags);

std::string HelpText();

// Parses a subcommand's flags. Returns the exit status when the parse ends
// the command (0 after -h, 2 after a usage error the parser has printed),
// or nullopt to go on.
std::optional<int> ParseFlags(base::FlagSet& fs, const std::vector<std::string>& args);

}  // namespace qx::cli
