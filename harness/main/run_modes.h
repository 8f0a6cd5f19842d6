// The run modes that talk to a model: the one-shot task, the line-mode
// conversation and the interactive mode, with session resume.
#pragma once

#include <string>
#include <vector>

namespace qx::cli {

// `qx <words>`: a one-shot task, or `qx !<command>` without the model.
int RunTaskCmd(const std::vector<std::string>& args);
// `qx` without a terminal on both sides.
int RunPlain(bool resume);
// `qx` on a terminal.
int RunChat(bool resume, bool plan);

}  // namespace qx::cli
