// `qx plugins`: connects every configured and discovered MCP plugin once and
// lists them with their tools and the warnings of the connection. Runs on
// the main thread; the plugins are ended before it returns.
#pragma once

#include <string>
#include <vector>

namespace qx::cli {

int RunPluginsCmd(const std::vector<std::string>& args);

}  // namespace qx::cli
