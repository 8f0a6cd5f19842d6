// Helpers the sandbox's tests share: a temporary folder below a chosen
// parent, whole-file reads and writes, and the outcome of a shell command.
// Only *_test.cpp files include this.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/process.h"

namespace qx::sandbox::testutil {

// A temporary folder below `parent`, removed with the object.
struct TempDir {
  explicit TempDir(const std::string& parent = "/tmp") {
    std::string tmpl = parent + "/qx-sandbox-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

struct BashRun {
  int code = -1;            // exit status; -1 when a signal ended it
  std::string out;          // stdout and stderr together
  std::string start_error;  // why the command could not be started
};

// Runs the command to its end and collects its outcome.
inline BashRun Capture(base::Command c) {
  BashRun r;
  auto out = base::RunCapture(base::Background(), std::move(c));
  if (!out) {
    r.start_error = out.error().Message();
    return r;
  }
  r.code = out->status.code;
  r.out = out->out;
  return r;
}

}  // namespace qx::sandbox::testutil
