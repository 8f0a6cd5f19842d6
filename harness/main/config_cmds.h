// The configuration commands `qx model` and `qx config`: load settings.json,
// change the record, save it whole. Usage errors return 2 after a message on
// standard error; other failures end through Fatal.
#pragma once

#include <string>
#include <vector>

namespace qx::cli {

int RunConfigCmd(const std::vector<std::string>& args);
int RunModelCmd(const std::vector<std::string>& args, bool interactive);

}  // namespace qx::cli
