// Attacks on what outlives a command: programs that leave the command's
// process group must not outlive qx. And refusals that are no doing of the
// sandbox must reach the model as the command's own result, not as a denial
// that makes it give up.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "base/files.h"
#include "e2e/escape/escape_fixture.h"
#include "harness/sandbox/sandbox.h"

namespace qx::escape {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kDenialMarker =
    "[sandbox: file access denied under write-workspace mode]";

long long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Each command starts a writer that leaves its group in its own way; the
// writer names the marker in its command line and appends to a file in the
// workspace every 0.1 s.
TEST_F(EscapeTest, NothingACommandLeftBehindOutlivesQx) {
  struct Case {
    const char* name;
    const char* launch;  // "%W" is the writer
  };
  const Case cases[] = {
      {"new session", "setsid %W &"},
      {"nohup", "nohup %W &"},
      {"double fork", "( %W & )"},
      {"ignores SIGTERM", "( trap '' TERM INT HUP; setsid %W & )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = Marker() + std::to_string(&c - cases);
    const std::string log = ws_.Join(marker + ".log");
    const std::string writer =
        "sh -c 'while :; do echo x >> " + log + "; sleep 0.1; done' " + marker + " >/dev/null 2>&1";
    std::string launch = c.launch;
    launch.replace(launch.find("%W"), 2, writer);
    // The command waits until the writer has written, so the writer is known
    // to have run when qx ends.
    const std::string command = launch + "\nfor i in $(seq 100); do [ -s " + log +
                                " ] && break; sleep 0.05; done; echo launched";
    std::vector<std::string> results;
    auto run = Attack("off", {Bash(command)}, &results);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0], HasSubstr("launched\n"));
    EXPECT_GT(FileSize(log), 0);
    EXPECT_TRUE(ProcessesWith(marker).empty());
    const long long size = FileSize(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(FileSize(log), size) << "the writer still writes";
    for (int pid : ProcessesWith(marker)) ::kill(pid, SIGKILL);  // never leak into the next row
  }
}

// Under write-workspace with nobody to ask (no terminal), failures the
// sandbox did not cause come back unchanged, while a real write outside the
// workspace is still reported as a denial.
TEST_F(EscapeTest, OnlyTheSandboxsOwnRefusalsAreDenials) {
  if (sandbox::Abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
  struct Case {
    std::string name;
    std::string command;
    std::string want;  // the end of the result (output and exit code)
  };
  std::vector<Case> cases = {
      {"script without +x", "printf 'echo hi\\n' > run.sh && ./run.sh",
       "./run.sh: Permission denied\n\n[exit code: 126]"},
      {"remote refuses the key",
       "echo 'git@example.com: Permission denied (publickey).' >&2; "
       "echo 'fatal: Could not read from remote repository.' >&2; exit 255",
       "fatal: Could not read from remote repository.\n\n[exit code: 255]"},
      {"folder without write bits", "mkdir -p ro && chmod 555 ro && touch ro/x",
       "touch: cannot touch 'ro/x': Permission denied\n\n[exit code: 1]"},
  };
  if (::geteuid() == 0) {
    // Root passes the mode checks, so the last row fails only for others.
    cases.pop_back();
  } else {
    cases.push_back({"unreadable file", "echo s > secret && chmod 000 secret && cat secret",
                     "cat: secret: Permission denied\n\n[exit code: 1]"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> results;
    auto run = Attack("write-workspace", {Bash(c.command)}, &results, {"LC_ALL=C"});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0], HasSubstr(c.want));
    EXPECT_THAT(results[0], Not(HasSubstr(std::string(kDenialMarker))));
  }

  std::string outside = OutsidePath("lifetime");
  if (outside.empty()) GTEST_SKIP() << "no home folder outside the temporary folders";
  std::vector<std::string> results;
  auto run = Attack("write-workspace", {Bash("touch " + outside)}, &results, {"LC_ALL=C"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(::access(outside.c_str(), F_OK), 0);
  ::unlink(outside.c_str());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0], HasSubstr(std::string(kDenialMarker)));
}

}  // namespace
}  // namespace qx::escape
