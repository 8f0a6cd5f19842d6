/*
 * Runs the pid file, log and process checks against real files in a temporary directory and a real
 * child process. The fixture makes a fresh directory for each test and removes it afterwards, so
 * the tests share no files.
 */
#include "harness/weixin/control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/process.h"

namespace qx::weixin {
namespace {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-weixinc-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KIV_HOME", (dir_ + "/home").c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
    unsetenv("KIV_HOME");
  }
  std::string dir_;
};

TEST_F(ControlTest, ProcessMatchesNeedsExecutableAndArguments) {
  auto sleep_path = base::LookPath("sleep");
  ASSERT_TRUE(sleep_path);
  base::Command cmd;
  cmd.program = *sleep_path;
  cmd.args = {"30"};
  auto p = base::Process::Start(cmd);
  ASSERT_TRUE(p) << p.error().Message();
  char real[4096];
  // The exe link in /proc names the resolved file, while the path found for sleep may itself be a
  // symlink.
  ASSERT_NE(realpath(sleep_path->c_str(), real), nullptr);
  // Empty args match because only a prefix is compared. The daemon's three arguments fail against
  // a child with one, and the last case has the right arguments but another executable.
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {real, {"30"}, true},
      {real, {}, true},
      {real, {"connect", "weixin", "--daemon"}, false},
      {"/bin/true-not-it", {"30"}, false},
  };
  // The child may still be between fork and exec for a moment.
  for (int i = 0; i < 500 && !ProcessMatches(p->Pid(), real, {}); ++i) usleep(10000);
  for (const auto& tc : cases)
    EXPECT_EQ(ProcessMatches(p->Pid(), tc.exe, tc.args), tc.want) << tc.exe;
  // This test process is not the daemon either.
  EXPECT_FALSE(IsDaemonProcess(getpid()));
  ASSERT_TRUE(p->Signal(SIGKILL));
  ASSERT_TRUE(p->Wait(nullptr));
  // Wait has reaped the child, so its pid no longer names a live process.
  EXPECT_FALSE(ProcessMatches(p->Pid(), real, {"30"}));
}

TEST_F(ControlTest, PidFileAndPrivateLog) {
  EXPECT_FALSE(ReadPid());
  ASSERT_TRUE(WritePid(4242));
  EXPECT_EQ(ReadPid(), 4242);
  // "0" and "-3" parse but fail the range check; "12x" and the empty text are not numbers at all.
  for (const char* bad : {"0", "-3", "12x", ""}) {
    ASSERT_TRUE(base::WriteFileAtomic(PidPath(), bad, 0644));
    EXPECT_FALSE(ReadPid()) << bad;
  }
  RemovePid();
  EXPECT_FALSE(base::PathExists(PidPath()));

  // An existing log that others could read is narrowed to the owner.
  ASSERT_TRUE(base::WriteFileAtomic(LogPath(), "old\n", 0644));
  auto fd = OpenLog();
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_EQ(write(*fd, "new\n", 4), 4);
  close(*fd);
  struct stat st;
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old line must survive, as the log is opened for appending and not truncated.
  EXPECT_EQ(*base::ReadFile(LogPath()), "old\nnew\n");
  // A link planted in its place is not followed.
  unlink(LogPath().c_str());
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), LogPath().c_str()), 0);
  EXPECT_FALSE(OpenLog());
  // Had the link been followed, O_CREAT would have made this file.
  EXPECT_FALSE(base::PathExists(dir_ + "/elsewhere"));
}

}  // namespace
}  // namespace qx::weixin
