// The child-side confinement besides the Landlock rules: the terminal
// filter, the read-only harness home, device nodes, signal scoping, and the
// check mode's record of the harness home.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "harness/sandbox/home_guard.h"
#include "harness/sandbox/sandbox.h"
#include "harness/sandbox/sandbox_testutil.h"
#include "harness/sandbox/terminal_filter.h"

namespace qx::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testutil::BashRun;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteText;
using ::testing::UnorderedElementsAre;

// `bash -c cmd` in a session of its own, confined as the shell tool does.
BashRun RunConfined(const Confinement& conf, const std::string& cmd, const std::string& dir) {
  base::Command c;
  c.program = "/bin/bash";
  c.args = {"-c", cmd};
  c.dir = dir;
  c.std_err = base::Stdio::SameAsStdout();
  c.new_session = true;
  c.child_setup = [conf]() { return Confine(conf); };
  return testutil::Capture(std::move(c));
}

// Runs `body` in a forked child and returns its exit code.
template <typename F>
int InChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

// The filter refuses both input-pushing ioctls whatever the high bits of
// the request, and leaves other terminal ioctls alone. Without it, the same
// push works (as root), so the test sees the filter and not some other
// refusal.
TEST(TerminalFilterTest, RefusesPushingInputOnly) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct Case {
    const char* name;
    unsigned long request;
    bool refused;
  };
  const Case cases[] = {
      {"TIOCSTI", TIOCSTI, true},
      {"TIOCSTI with high bits", 0xabcd000000000000ul | TIOCSTI, true},
      {"TIOCLINUX", TIOCLINUX, true},
      {"TCGETS", TCGETS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int code = InChild([&] {
      if (InstallTerminalFilter() != 0) return 10;
      char ch = 'y';
      char buf[64] = {};
      void* arg = c.request == TCGETS ? static_cast<void*>(buf) : static_cast<void*>(&ch);
      long rc = ::syscall(SYS_ioctl, slave, c.request, arg);
      if (rc == 0) return 0;
      return errno == EPERM ? 1 : 2;
    });
    EXPECT_EQ(code, c.refused ? 1 : 0);
  }
  if (::geteuid() == 0) {
    int code = InChild([&] {
      char ch = 'y';
      return ::ioctl(slave, TIOCSTI, &ch) == 0 ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "TIOCSTI should work without the filter as root";
  }
  ::close(slave);
  ::close(master);
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    ASSERT_FALSE(tmp_.path.empty());
    // The workspace is a fake home folder holding the harness home, as when
    // qx runs in the user's home with ~/.kiv in it.
    ws_ = tmp_.path / "user";
    home_ = ws_ / ".kiv";
    fs::create_directories(home_);
    WriteText(home_ / "settings.json", "{\"policy\": \"write-workspace\"}\n");
  }

  Confinement Confined(bool write_limit, bool read_limit, bool bind_home) {
    Confinement c;
    auto prepared = Prepare(Profile{{ws_.string()}, write_limit, read_limit});
    EXPECT_TRUE(prepared.has_value()) << (prepared ? "" : prepared.error().Message());
    if (prepared) c.ruleset = *prepared;
    if (bind_home) {
      auto bind = PrepareHomeBind(home_.string());
      EXPECT_TRUE(bind.has_value()) << (bind ? "" : bind.error().Message());
      if (bind) c.home = *bind;
    }
    return c;
  }

  TempDir tmp_;
  fs::path ws_, home_;
};

// The bound harness home cannot be written, unmounted, remounted or reached
// through another process's view of the tree; the rest of the workspace
// stays writable.
TEST_F(ConfineTest, HarnessHomeStaysReadOnly) {
  if (DetectHomeMode() != HomeMode::kNamespace) {
    GTEST_SKIP() << "no private mount namespace here (or forced off)";
  }
  const std::string home = home_.string();
  const std::string settings = (home_ / "settings.json").string();
  const std::string via_parent = "/proc/" + std::to_string(::getpid()) + "/root" + settings;
  struct Case {
    std::string cmd;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"echo '{\"policy\":\"off\"}' > " + settings, false},
      {"echo '[]' > " + home + "/grants.json", false},
      {"rm -f " + settings, false},
      {"umount -l " + home + " && echo x > " + settings, false},
      {"mount -o remount,rw " + home + " && echo x > " + settings, false},
      {"echo x > " + via_parent, false},
      {"nsenter -t 1 -m sh -c 'echo x > " + settings + "'", false},
      {"echo fine > " + (ws_ / "work.txt").string() + " && cat " + settings + " >/dev/null", true},
  };
  for (bool read_limit : {false, true}) {
    Confinement conf = Confined(/*write_limit=*/!read_limit, read_limit, /*bind_home=*/true);
    for (const auto& c : cases) {
      SCOPED_TRACE((read_limit ? "read limit: " : "write limit: ") + c.cmd);
      BashRun r = RunConfined(conf, c.cmd, ws_.string());
      ASSERT_EQ(r.start_error, "");
      if (c.allowed) {
        EXPECT_EQ(r.code, 0) << r.out;
      } else {
        EXPECT_NE(r.code, 0) << r.out;
      }
      EXPECT_EQ(ReadAll(settings), "{\"policy\": \"write-workspace\"}\n");
      EXPECT_FALSE(fs::exists(home_ / "grants.json"));
    }
  }
}

// No rule lets a command make a device node, under either limit (as root a
// block device node in the workspace would write through to any disk).
TEST_F(ConfineTest, NoDeviceNodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make device nodes at all";
  for (bool read_limit : {false, true}) {
    Confinement conf = Confined(!read_limit, read_limit, /*bind_home=*/false);
    for (const std::string& cmd : {std::string("mknod loop b 7 0"), std::string("mknod null c 1 3"),
                                   std::string("mknod /tmp/qx-confine-node-$$ c 1 3")}) {
      SCOPED_TRACE(cmd);
      BashRun r = RunConfined(conf, cmd, ws_.string());
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_THAT(r.out,
                  AnyOf(HasSubstr("Permission denied"), HasSubstr("Operation not permitted")));
    }
    EXPECT_FALSE(fs::exists(ws_ / "loop"));
    EXPECT_FALSE(fs::exists(ws_ / "null"));
  }
  // The workspace keeps every other kind of entry.
  BashRun r = RunConfined(Confined(true, false, false),
                          "mkfifo f && ln -s f l && mkdir d && : > d/x", ws_.string());
  EXPECT_EQ(r.code, 0) << r.out;
}

// Signals stay inside the sandbox: a process outside it cannot be signalled,
// a job of the command itself can, and job control works without a
// controlling terminal.
TEST_F(ConfineTest, SignalsStayInside) {
  if (Abi() < 6) GTEST_SKIP() << "Landlock ABI " << Abi() << " has no scoping";
  base::Command c;
  c.program = "/bin/sleep";
  c.args = {"30"};
  auto outside = base::Process::Start(std::move(c));
  ASSERT_TRUE(outside.has_value());
  Confinement conf = Confined(true, false, false);
  EXPECT_NE(conf.ruleset->scoped() & (1ULL << 1), 0u);  // LANDLOCK_SCOPE_SIGNAL
  const std::string pid = std::to_string(outside->Pid());

  BashRun r = RunConfined(conf, "kill -TERM " + pid, ws_.string());
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Operation not permitted"));
  EXPECT_FALSE(outside->TryWait().has_value()) << "the outside process was ended";

  r = RunConfined(conf, "sleep 30 & kill $! && wait; sleep 0.1 & wait; echo done", ws_.string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("done"));

  r = RunConfined(conf, "exec 3<>/dev/tty", ws_.string());
  EXPECT_NE(r.code, 0) << "a command must have no controlling terminal";
}

// The check mode puts back whatever a command did to the guarded files and
// names them; the harness's own writes become the record.
TEST(HomeFilesTest, RestoresChangedFiles) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const fs::path home = tmp.path;
  const fs::path settings = home / "settings.json", grants = home / "grants.json";
  const std::string kSettings = "{\"policy\": \"write-workspace\"}\n";
  WriteText(settings, kSettings);
  ::chmod(settings.c_str(), 0600);
  HomeFiles files(home.string());  // grants.json absent

  struct Case {
    std::string name;
    std::function<void()> attack;
    std::vector<std::string> undone;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, {}},
      {"rewritten", [&] { WriteText(settings, "{\"policy\": \"off\"}"); }, {"settings.json"}},
      {"removed", [&] { fs::remove(settings); }, {"settings.json"}},
      {"grants planted", [&] { WriteText(grants, "{\"/\": [\"/\"]}"); }, {"grants.json"}},
      {"link to a file the command controls",
       [&] {
         WriteText(home / "evil", "{}");
         fs::remove(settings);
         fs::create_symlink(home / "evil", settings);
       },
       {"settings.json"}},
      {"folder in place of both",
       [&] {
         fs::remove(settings);
         fs::create_directories(settings / "sub");
         fs::create_directories(grants);
       },
       {"settings.json", "grants.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.attack();
    auto undone = files.Restore();
    EXPECT_THAT(undone, ::testing::UnorderedElementsAreArray(c.undone));
    EXPECT_EQ(ReadAll(settings), kSettings);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(settings)));
    EXPECT_EQ(fs::status(settings).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(fs::symlink_status(grants)));
  }
  EXPECT_EQ(ReadAll(home / "evil"), "{}");  // the link's target was not written through

  // The harness's own write is kept.
  WriteText(grants, "{\"/ws\": [\"/data\"]}");
  files.Accept(grants.string());
  files.Accept((home / "other.json").string());  // not guarded: ignored
  EXPECT_TRUE(files.Restore().empty());
  EXPECT_EQ(ReadAll(grants), "{\"/ws\": [\"/data\"]}");
}

}  // namespace
}  // namespace qx::sandbox
