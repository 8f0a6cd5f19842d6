// The build settings of a released qx, linked in place of the configuration
// package's own (whose object the linker then leaves out), so the update
// tests have a program with a version number to move up from.
#include "harness/config/config.h"

namespace qx::config {

const char* const kDefaultBaseURL = "https://api.openai.com/v1";

const char* Version() { return "0.0.1"; }

}  // namespace qx::config
