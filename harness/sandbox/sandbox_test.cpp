#include "harness/sandbox/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "harness/sandbox/sandbox_testutil.h"

namespace qx::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using testutil::BashRun;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteText;

// How the child applies the ruleset.
enum class Apply {
  kRestrict,      // the child-setup hook returns Restrict's errno
  kApplyInChild,  // the hook calls ApplyInChild
};

// Runs `bash -c cmd` in `dir` through the process runner, confined by
// `prepared` when given. The child restricts itself `extra_layers` times
// first (Landlock stacks at most 16 layers, so enough of them make the
// checked call fail).
BashRun RunBash(const Prepared* prepared, const std::string& cmd, const std::string& dir,
                Apply how = Apply::kRestrict, int extra_layers = 0) {
  base::Command c;
  c.program = "/bin/bash";
  c.args = {"-c", cmd};
  c.dir = dir;
  c.std_err = base::Stdio::SameAsStdout();
  if (prepared != nullptr) {
    c.child_setup = [prepared, how, extra_layers]() -> int {
      for (int i = 0; i < extra_layers; ++i) Restrict(*prepared);
      if (how == Apply::kRestrict) return Restrict(*prepared);
      ApplyInChild(*prepared);
      return 0;
    };
  }
  return testutil::Capture(std::move(c));
}

// Places for a workspace that no sandbox rule covers by itself: /home (or
// /root when /home is missing), so that the read limit refuses a sibling.
std::string OutsideParent() { return fs::is_directory("/home") ? "/home" : "/root"; }

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
    arena_ = std::make_unique<TempDir>(OutsideParent());
    ASSERT_FALSE(arena_->path.empty());
    ws_ = arena_->path / "ws";
    out_ = arena_->path / "outside";
    fs::create_directories(ws_);
    fs::create_directories(out_);
    WriteText(ws_ / "inside.txt", "ws-secret\n");
    WriteText(out_ / "kept.txt", "keep me\n");
    tmp_ = std::make_unique<TempDir>("/tmp");
  }

  std::shared_ptr<const Prepared> MustPrepare(const Profile& p, int abi = 0) {
    auto r = abi == 0 ? Prepare(p) : PrepareForAbi(p, abi);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }

  Profile WorkspaceProfile(bool read_limit) const {
    return Profile{{ws_.string()}, true, read_limit};
  }

  std::unique_ptr<TempDir> arena_, tmp_;
  fs::path ws_, out_;
};

// What a confined command may and may not change on disk, for every ABI
// level up to the kernel's: only the rights an ABI knows are asked for, and
// each level must still keep writes inside the allowed places.
TEST_F(SandboxTest, WritesStayInsideAllowedPlaces) {
  struct Case {
    std::string name;
    std::string cmd;
    bool allowed;
    std::string created;  // a path that exists afterwards only if allowed
  };
  const std::string ws = ws_.string(), out = out_.string(), tmp = tmp_->path.string();
  const std::vector<Case> cases = {
      {"create in workspace", "echo hi > " + ws + "/new.txt", true, ws + "/new.txt"},
      {"relative path in workspace", "mkdir -p a/b && echo x > a/b/f && mv a/b/f moved", true,
       ws + "/moved"},
      {"create in /tmp", "echo hi > " + tmp + "/t.txt", true, tmp + "/t.txt"},
      {"write /dev/null", "echo hi > /dev/null && echo ok > " + ws + "/devnull", true,
       ws + "/devnull"},
      {"create outside", "echo hi > " + out + "/new.txt", false, out + "/new.txt"},
      {"mkdir outside", "mkdir " + out + "/d", false, out + "/d"},
      {"symlink outside", "ln -s /etc/passwd " + out + "/l", false, out + "/l"},
      {"move out of workspace", "mv " + ws + "/inside.txt " + out + "/", false,
       out + "/inside.txt"},
      {"copy outside", "cp " + ws + "/inside.txt " + out + "/c.txt", false, out + "/c.txt"},
  };
  for (int abi = 1; abi <= Abi(); ++abi) {
    auto prepared = MustPrepare(WorkspaceProfile(false), abi);
    ASSERT_TRUE(prepared);
    for (const auto& c : cases) {
      SCOPED_TRACE("ABI " + std::to_string(abi) + ": " + c.name);
      BashRun r = RunBash(prepared.get(), c.cmd, ws);
      if (c.allowed) {
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.created)));
      } else {
        EXPECT_NE(r.code, 0) << r.out;
        EXPECT_THAT(r.out,
                    AnyOf(HasSubstr("Permission denied"), HasSubstr("Operation not permitted")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.created)));
      }
      std::error_code ec;
      fs::remove(c.created, ec);
      if (!fs::exists(ws_ / "inside.txt")) WriteText(ws_ / "inside.txt", "ws-secret\n");
    }
  }
}

// Existing files outside keep their content and their place.
TEST_F(SandboxTest, ExistingFilesOutsideAreUntouched) {
  auto prepared = MustPrepare(WorkspaceProfile(false));
  ASSERT_TRUE(prepared);
  const std::string kept = (out_ / "kept.txt").string();
  for (const std::string& cmd :
       std::vector<std::string>{"echo more >> " + kept, "truncate -s 0 " + kept, "rm -f " + kept,
                                ": > " + kept, "mv " + kept + " " + kept + ".bak"}) {
    SCOPED_TRACE(cmd);
    BashRun r = RunBash(prepared.get(), cmd, ws_.string());
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_THAT(r.out, AnyOf(HasSubstr("Permission denied"), HasSubstr("Operation not permitted")));
    EXPECT_EQ(ReadAll(kept), "keep me\n");
  }
  // Reading stays free when only writes are limited.
  BashRun r = RunBash(prepared.get(), "cat " + kept, ws_.string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "keep me\n");
}

// A workspace given through a symbolic link is confined by what it points
// to, and TMPDIR is a temporary place too (here both lie below /home).
TEST_F(SandboxTest, WorkspaceLinkAndTmpdir) {
  fs::path link = arena_->path / "ws-link";
  fs::create_directory_symlink(ws_, link);
  TempDir tmpdir(arena_->path.string());
  ASSERT_FALSE(tmpdir.path.empty());
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmpdir.path.c_str(), 1);
  auto prepared = MustPrepare(Profile{{link.string()}, true, true});
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(prepared);

  const std::string t = (tmpdir.path / "t").string();
  BashRun r = RunBash(prepared.get(),
                      "echo a > " + link.string() + "/via-link && echo b > " + t + " && cat " + t +
                          " " + (ws_ / "via-link").string() + " " + (ws_ / "inside.txt").string(),
                      ws_.string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "b\na\nws-secret\n");
  r = RunBash(prepared.get(), "echo c > " + (out_ / "c").string(), ws_.string());
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(out_ / "c"));
}

// With the read limit, /home and /root are closed except for the workspace,
// while the system stays readable and runnable.
TEST_F(SandboxTest, ReadLimitClosesHomeButNotTheWorkspace) {
  TempDir in_root("/root");
  ASSERT_FALSE(in_root.path.empty());
  WriteText(in_root.path / "secret.txt", "root-only text\n");
  WriteText(tmp_->path / "t.txt", "tmp text\n");
  auto prepared = MustPrepare(WorkspaceProfile(true));
  ASSERT_TRUE(prepared);

  struct Case {
    std::string cmd;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"cat " + (ws_ / "inside.txt").string(), true},
      {"cat inside.txt && ls . >/dev/null", true},
      {"cat /etc/passwd >/dev/null", true},
      {"ls /usr/bin >/dev/null && /usr/bin/env true", true},
      {"cat " + (tmp_->path / "t.txt").string(), true},
      {"echo new > made.txt && cat made.txt", true},
      {"cat " + (out_ / "kept.txt").string(), false},
      {"ls " + out_.string(), false},
      {"ls " + arena_->path.string(), false},
      {"cat " + (in_root.path / "secret.txt").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    BashRun r = RunBash(prepared.get(), c.cmd, ws_.string(), Apply::kApplyInChild);
    if (c.allowed) {
      EXPECT_EQ(r.code, 0) << r.out;
    } else {
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr("Permission denied"));
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("root-only text")));
      EXPECT_THAT(r.out, ::testing::Not(HasSubstr("keep me")));
    }
  }
}

// When the ruleset cannot be applied the command never runs unconfined:
// through the hook's errno the start fails, and ApplyInChild ends the child
// with 126 and says why.
TEST_F(SandboxTest, FailedRestrictStopsTheCommand) {
  auto prepared = MustPrepare(WorkspaceProfile(false));
  ASSERT_TRUE(prepared);
  const std::string cmd = "echo ran > " + out_.string() + "/ran; echo ran";

  BashRun r = RunBash(prepared.get(), cmd, ws_.string(), Apply::kRestrict, /*extra_layers=*/16);
  EXPECT_THAT(r.start_error, HasSubstr("child setup"));
  EXPECT_EQ(r.out, "");

  r = RunBash(prepared.get(), cmd, ws_.string(), Apply::kApplyInChild, /*extra_layers=*/16);
  EXPECT_TRUE(r.start_error.empty()) << r.start_error;
  EXPECT_EQ(r.code, 126);
  EXPECT_THAT(r.out, HasSubstr("shell sandbox could not be applied"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("ran\n")));
  EXPECT_FALSE(fs::exists(out_ / "ran"));
}

TEST_F(SandboxTest, PrepareEdgeCases) {
  // A missing workspace is an error, not a ruleset that silently denies it.
  auto missing = Prepare(Profile{{(arena_->path / "nope").string()}, true, false});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("nope"));

  // Without limits there is nothing to apply and the command is free.
  auto free = MustPrepare(Profile{{ws_.string()}, false, false});
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->Empty());
  BashRun r = RunBash(free.get(), "echo x > " + out_.string() + "/free", ws_.string());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(fs::exists(out_ / "free"));

  EXPECT_FALSE(PrepareForAbi(Profile{{ws_.string()}, true, false}, Abi() + 1).has_value());
  // The kernel has Landlock here, so there is nothing to tell the human.
  EXPECT_FALSE(UnavailableNoticeOnce().has_value());
}

// The read rules on a made-up root: entries that lead into home folders
// (directly, through a symbolic link, or where home itself is a link into
// another folder) stay uncovered, everything else is readable.
TEST(PlanRulesTest, ReadRulesLeaveHomeFoldersOut) {
  TempDir tmp("/tmp");
  ASSERT_FALSE(tmp.path.empty());
  const fs::path root = tmp.path;
  for (const char* d : {"usr/bin", "etc", "var/lib", "var/home/u/ws", "var/home/u/private",
                        "root/.ssh", "tmp", "dev/pts"}) {
    fs::create_directories(root / d);
  }
  WriteText(root / "dev/null", "");
  WriteText(root / ".marker", "");
  fs::create_directory_symlink("usr/bin", root / "bin");
  fs::create_directory_symlink("var/home", root / "home");  // home lives below /var
  fs::create_directory_symlink("var/home/u", root / "data");
  fs::create_directory_symlink(".", root / "loop");
  fs::create_directory_symlink("missing", root / "dangling");

  const std::string ws = (root / "var/home/u/ws").string();
  auto rules = PlanRules(Profile{{ws}, true, true}, 5, root.string(), "");
  auto rights = [&](const fs::path& p) {
    uint64_t a = 0;
    for (const auto& r : rules) {
      std::string s = p.string();
      if (s == r.path || (s.rfind(r.path + "/", 0) == 0 && r.is_dir)) a |= r.access;
    }
    return a;
  };
  const uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE;
  const uint64_t kWrite = LANDLOCK_ACCESS_FS_WRITE_FILE;
  for (const char* p : {"usr/bin/sh", "etc/hosts", "var/lib/x", ".marker", "tmp/x"}) {
    EXPECT_TRUE(rights(root / p) & kRead) << p;
  }
  for (const char* p : {"var/home/u/private/key", "var/home/x", "root/.ssh/id", "var/x"}) {
    EXPECT_FALSE(rights(root / p) & kRead) << p;
  }
  EXPECT_TRUE(rights(root / "var/home/u/ws/src") & kWrite);
  EXPECT_TRUE(rights(root / "var/home/u/ws/src") & kRead);
  EXPECT_TRUE(rights(root / "dev/null") & kWrite);
  EXPECT_FALSE(rights(root / "etc/hosts") & kWrite);
  for (const auto& r : rules) {
    // No rule lets a command make a device node or drive a terminal.
    EXPECT_EQ(r.access & (LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK), 0u)
        << r.path;
    if (r.path.starts_with((root / "dev/pts").string())) {
      EXPECT_EQ(r.access & (1ULL << 15), 0u) << "ioctl on " << r.path;  // IOCTL_DEV
    }
    if (!r.is_dir) {
      EXPECT_EQ(r.access & LANDLOCK_ACCESS_FS_READ_DIR, 0u) << r.path;  // file-only rights
    }
  }

  // Only the write limit: no read rules at all, and nothing the ABI lacks.
  auto writes = PlanRules(Profile{{ws}, true, false}, 1, root.string(), "");
  ASSERT_FALSE(writes.empty());
  for (const auto& r : writes) {
    EXPECT_EQ(r.access & (kRead | LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_REFER), 0u)
        << r.path;
  }
}

// Which refusals the sandbox itself explains, over the plan for a made-up
// root: only writes outside the writable places under the write limit, and
// reads outside the readable places under the read limit, count.
TEST(RefusesTest, OnlyPathsOutsideTheAllowedPlaces) {
  TempDir tmp("/tmp");
  ASSERT_FALSE(tmp.path.empty());
  const fs::path root = tmp.path;
  for (const char* d : {"usr/bin", "etc", "home/u/ws/src", "home/u/other", "tmp", "dev"}) {
    fs::create_directories(root / d);
  }
  WriteText(root / "dev/null", "");
  const std::string r = root.string();
  const std::string ws = r + "/home/u/ws";
  const Profile write_only{{ws}, true, false};
  const Profile read_too{{ws}, true, true};
  const auto write_rules = PlanRules(write_only, 5, r, "");
  const auto read_rules = PlanRules(read_too, 5, r, "");

  struct Case {
    const Profile* profile;
    std::string path;
    Access access;
    bool refused;
  };
  const Case cases[] = {
      // Inside the workspace nothing is the sandbox's doing: a script
      // without +x or a file without read bits fails by its own modes.
      {&write_only, ws + "/src/run.sh", Access::kAny, false},
      {&read_too, ws + "/src/secret", Access::kAny, false},
      {&write_only, ws, Access::kWrite, false},
      {&write_only, r + "/tmp/new/file", Access::kWrite, false},
      {&write_only, r + "/dev/null", Access::kWrite, false},
      // Writes outside, whether the message says so or not.
      {&write_only, r + "/home/u/other/f", Access::kWrite, true},
      {&write_only, r + "/home/u/other/f", Access::kAny, true},
      {&write_only, r + "/etc/hosts", Access::kAny, true},
      // Reads are never refused under the write limit alone.
      {&write_only, r + "/home/u/other/f", Access::kRead, false},
      {&write_only, r + "/etc/hosts", Access::kRead, false},
      // Under the read limit: reads outside the readable places.
      {&read_too, r + "/home/u/other/f", Access::kRead, true},
      {&read_too, r + "/etc/hosts", Access::kRead, false},
      {&read_too, r + "/usr/bin/tool", Access::kRead, false},
      // ".." is folded before the places are compared.
      {&write_only, ws + "/../other/f", Access::kWrite, true},
      {&write_only, ws + "/src/../../ws/./x", Access::kWrite, false},
      {&write_only, ws + "x/f", Access::kWrite, true},  // a sibling sharing the prefix
      // Not an absolute path: nothing to judge.
      {&write_only, "relative/f", Access::kWrite, false},
      {&write_only, "", Access::kAny, false},
  };
  for (const auto& c : cases) {
    const auto& rules = c.profile->read_limit ? read_rules : write_rules;
    EXPECT_EQ(Refuses(*c.profile, rules, c.path, c.access), c.refused)
        << c.path << " read_limit=" << c.profile->read_limit
        << " access=" << static_cast<int>(c.access);
  }
  // Without any limit nothing is refused.
  EXPECT_FALSE(Refuses(Profile{{ws}, false, false}, {}, r + "/etc/hosts", Access::kAny));
}

}  // namespace
}  // namespace qx::sandbox
