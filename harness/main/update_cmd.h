// `qx update` and `qx plugins download`: install the newest verified release
// of qx over the running program, or verified plugin programs into the
// plugin folder (see harness/selfupdate). Run on the main thread; a failure
// ends the program through Fatal and leaves the old files in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qx::cli {

int RunUpdateCmd(const std::vector<std::string>& args);
int RunPluginsDownloadCmd(const std::vector<std::string>& args);

// The download progress of one file. On a terminal it rewrites one line
// ("\r<file> 下载中 1.5/10.0 MB   "), at most once per shown change; on
// anything else it stays quiet until Finish, which writes one final line,
// so logs get a record instead of a stream of carriage returns.
class ProgressLine {
 public:
  ProgressLine(FILE* out, bool terminal, std::string label)
      : out_(out), terminal_(terminal), label_(std::move(label)) {}
  void Update(int64_t done, int64_t total);
  // After a successful download.
  void Finish();

 private:
  FILE* out_;
  bool terminal_;
  std::string label_;  // the file name and a space, or empty
  int64_t done_ = 0, total_ = -1;
  std::string last_;
};

}  // namespace qx::cli
