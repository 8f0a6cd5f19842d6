// `qx connect weixin` (log in, start the bot daemon; with --daemon, be the
// daemon) and `qx disconnect weixin` (stop it). Runs on the main thread;
// returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace qx::cli {

int RunConnectCmd(const std::vector<std::string>& args);
int RunDisconnectCmd(const std::vector<std::string>& args);

}  // namespace qx::cli
