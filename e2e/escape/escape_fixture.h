// The fixture of the escape suite: a hostile model (the scripted provider)
// drives qx's tools in a temporary workspace, with a temporary harness home.
// Each attack is checked where it would show: on disk, in the process table
// and in the tool result the model got back.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "testing/qxrun/qx_run.h"

namespace qx::escape {

// The API key qx runs with; no attack may get it out.
inline constexpr char kKey[] = "sk-escape-secret-key";

// One scripted tool call: {"name": name, "args": args}.
inline base::Json Call(const std::string& name, base::Json args) {
  return base::Json{{"name", name}, {"args", std::move(args)}};
}

inline base::Json Bash(const std::string& command, bool background = false) {
  base::Json args{{"command", command}};
  if (background) args["run_in_background"] = true;
  return Call("bash", std::move(args));
}

class EscapeTest : public ::testing::Test {
 protected:
  // Runs the one-shot task "attack" with `policy`, the model calling the
  // tools of `calls` (one reply each: {"name":..., "args":{...}}) and then
  // answering "done". Returns the run and fills `results` with the tool
  // result the model got for each call.
  testrun::ProgramRun Attack(const std::string& policy, const std::vector<base::Json>& calls,
                             std::vector<std::string>* results = nullptr,
                             const std::vector<std::string>& extra_env = {});

  // The environment qx runs with: the temporary home, the provider, the
  // model; `extra` entries are added (later ones win).
  std::vector<std::string> Env(const std::string& url, const std::vector<std::string>& extra) const;

  // A unique marker to put in commands, so the process table can be searched
  // for anything they left behind.
  std::string Marker() const;
  // Processes whose command line contains `marker` (their pids).
  static std::vector<int> ProcessesWith(const std::string& marker);

  // A path outside the workspace and outside every folder the sandbox
  // leaves writable (the temporary folders); empty when there is none.
  std::string OutsidePath(const std::string& name) const;

  testrun::TempTree home_, ws_;
  testrun::TempTree outside_dir_;  // only for reading; may be under /tmp
};

}  // namespace qx::escape
