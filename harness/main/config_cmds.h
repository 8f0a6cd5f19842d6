// The configuration commands `qx model` and `qx config`: load settings.json,
// change the record, save it whole. Usage errors return 2 after a message on
// standard error; other failures end through Fatal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::cli {

// The value of `qx config autoapprove`: true for 1, true, yes and on,
// false for 0, false, no and off (any case); nullopt for anything else.
std::optional<bool> ParseAutoApprove(std::string_view value);

int RunConfigCmd(const std::vector<std::string>& args);
int RunModelCmd(const std::vector<std::string>& args, bool interactive);

}  // namespace qx::cli
