// Helpers for tests that run the built programs as a user would: the
// scripted provider program, a run of qx with a given environment, and the
// requests the provider recorded. Only test code links this.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace qx::testrun {

// The folder of the built programs (QX_BIN_DIR, else next to the test).
std::string BinDir();

// A temporary folder removed with everything below it.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const;
  // Writes a file (creating its folders) and returns its path.
  std::string Write(const std::string& rel, const std::string& data, int mode = 0644) const;

 private:
  std::string path_;
};

// The provider program serving a script, stopped with the object.
class ProviderProgram {
 public:
  explicit ProviderProgram(const base::Json& script);
  ~ProviderProgram();
  ProviderProgram(const ProviderProgram&) = delete;
  ProviderProgram& operator=(const ProviderProgram&) = delete;

  // The base URL ("http://127.0.0.1:PORT/v1").
  const std::string& URL() const { return url_; }
  // Every recorded request: {"method","path","headers","body"}.
  base::Json AllRequests() const;
  // The chat requests' bodies, in order.
  std::vector<base::Json> Requests() const;
  // Appends a reply to the script's queue (the program's control route).
  void Enqueue(const base::Json& reply) const;

 private:
  TempTree dir_;
  base::Process proc_;
  std::string url_;
};

// A scripted reply that calls one tool with the given arguments.
base::Json ToolCallReply(const std::string& id, const std::string& name, const base::Json& args);
// The content of the last message of a chat request (the newest tool result).
std::string LastMessage(const base::Json& request);

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

struct RunOptions {
  std::string dir;               // working folder
  std::vector<std::string> env;  // the whole environment ("KEY=value")
  std::string input;             // standard input
  std::chrono::seconds timeout{60};
};

// Runs a program to its end and captures its output.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts);

// File names in a folder; empty when it does not exist.
std::vector<std::string> ListDir(const std::string& dir);

}  // namespace qx::testrun
