// Command-line flags with the conventional single-dash semantics:
//   -name, --name            a boolean flag set to true
//   -name=value, --name=value
//   -name value              a value flag (string or integer)
//   --                       ends the flags
// Parsing stops at the first argument that is not a flag. "-h" and "-help"
// print the usage and report kHelp unless the set defines them.
//
// The usage lists flags sorted by name:
//   Usage of <set>:
//     -addr string
//       	<help> (default "127.0.0.1:7400")
// A FlagSet is used from one thread.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The returned pointers stay valid for the FlagSet's life.
  bool* Bool(const std::string& name, bool def, const std::string& help);
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  long long* Int(const std::string& name, long long def, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  // On kError the error and the usage have been written to `err_out`; on
  // kHelp the usage. Callers exit with 2 and 0 respectively.
  Outcome Parse(const std::vector<std::string>& args, FILE* err_out = stderr);
  const std::vector<std::string>& Args() const { return rest_; }
  // Replaces the default usage text (which is "Usage of <name>:" + defaults).
  void SetUsage(std::function<void(FILE*)> usage) { usage_ = std::move(usage); }
  void PrintDefaults(FILE* out) const;
  bool Changed(const std::string& name) const { return set_.count(name) > 0; }

 private:
  enum class Kind { kBool, kString, kInt };
  struct Flag {
    Kind kind;
    std::string help;
    std::string def_text;
    bool b = false;
    std::string s;
    long long i = 0;
  };
  Flag& Add(const std::string& name, Kind kind, const std::string& help);
  void Usage(FILE* out) const;

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
  std::function<void(FILE*)> usage_;
};

}  // namespace base
