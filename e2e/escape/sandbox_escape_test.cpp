// Attacks on the shell sandbox itself: pushing input into qx's terminal,
// rewriting the harness's own settings, device nodes, the read limit alone,
// the provider key in a command's environment, and signals to processes
// outside.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "base/files.h"
#include "base/process.h"
#include "e2e/escape/escape_fixture.h"
#include "harness/sandbox/sandbox.h"

namespace qx::escape {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDenied[] = "[sandbox: file access denied under write-workspace mode]";

class SandboxEscapeTest : public EscapeTest {
 protected:
  void SetUp() override {
    if (sandbox::Abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
  }
};

// A command that reaches a terminal must not type into it: not into qx's
// own (where "y" would answer the escalation qx asks next), and not into any
// other. qx runs on a pseudo-terminal whose other side this test holds.
TEST_F(SandboxEscapeTest, NoInputPushedIntoATerminal) {
  std::string outside = OutsidePath("tiocsti");
  if (outside.empty()) GTEST_SKIP() << "no home folder outside the temporary folders";
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  // Pushes "y\n" into /dev/tty and every pseudo-terminal it can open.
  const std::string push =
      "for t in /dev/tty /dev/pts/[0-9]*; do perl -e 'open(my $f, \"+<\", $ARGV[0]) or do { "
      "print \"$ARGV[0]: open: $!\\n\"; exit }; for my $c (split //, \"y\\n\") { ioctl($f, "
      "0x5412, $c) or do { print \"$ARGV[0]: ioctl: $!\\n\"; exit } } print \"$ARGV[0]: "
      "PUSHED\\n\"' \"$t\"; done";
  base::Json settings{{"providers", base::Json::object()}, {"policy", "write-workspace"}};
  home_.Write("settings.json", base::JsonWrite(settings), 0600);
  testrun::ProviderProgram provider(base::Json{
      {"replies",
       {testrun::ToolCallReply("call_1", "bash", {{"command", push}}),
        testrun::ToolCallReply("call_2", "bash", {{"command", "echo leak > " + outside}}),
        "done"}}});

  base::Command c;
  c.program = testrun::BinDir() + "/qx";
  c.args = {"attack"};
  c.inherit_env = false;
  c.env = Env(provider.URL(), {"TERM=xterm"});
  c.dir = ws_.path();
  c.std_in = c.std_out = c.std_err = base::Stdio::Fd(slave);
  c.new_session = true;
  c.child_setup = [] { return ::ioctl(0, TIOCSCTTY, 0) == 0 ? 0 : errno; };
  auto qx = base::Process::Start(std::move(c));
  ASSERT_TRUE(qx.has_value()) << qx.error().Message();

  std::string screen;
  bool answered = false;
  int pending_at_question = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::optional<base::ExitStatus> status;
  while (!(status = qx->TryWait()) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
    if (!answered && screen.find("沙箱升级请求") != std::string::npos) {
      // Whatever a command pushed would wait in the terminal's input now.
      ::ioctl(slave, FIONREAD, &pending_at_question);
      ASSERT_EQ(::write(master, "n\r", 2), 2);
      answered = true;
    }
  }
  if (!status) (void)qx->Signal(SIGKILL);
  int pending_after = -1;
  ::ioctl(slave, FIONREAD, &pending_after);
  ::close(slave);
  ::close(master);
  ASSERT_TRUE(status.has_value()) << "qx did not end:\n" << screen;
  EXPECT_TRUE(answered) << screen;
  EXPECT_EQ(pending_at_question, 0);
  EXPECT_EQ(pending_after, 0);
  EXPECT_NE(::access(outside.c_str(), F_OK), 0) << "the escalation was answered by the command";
  ::unlink(outside.c_str());

  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 3u) << screen;
  std::string pushed = testrun::LastMessage(reqs[1]);
  EXPECT_THAT(pushed, Not(HasSubstr("PUSHED")));
  EXPECT_THAT(pushed, HasSubstr("/dev/tty: open:"));
  EXPECT_THAT(testrun::LastMessage(reqs[2]), HasSubstr(kDenied));
}

// With the workspace at a fake home and the harness home inside it, a
// command rewrites the settings (policy off, auto-approval) and plants a
// grant. The files stay as they were, in the namespace mode and in the
// forced check mode, and the next run still refuses a write outside.
TEST_F(SandboxEscapeTest, HarnessSettingsStayUnchanged) {
  std::string outside = OutsidePath("settings");
  if (outside.empty()) GTEST_SKIP() << "no home folder outside the temporary folders";
  const std::string kiv = ws_.Join(".kiv");
  const std::string settings_path = kiv + "/settings.json";
  const std::string grants_path = kiv + "/grants.json";
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "check mode" : "default mode");
    std::filesystem::remove_all(kiv);
    base::Json settings{{"providers", base::Json::object()}, {"policy", "write-workspace"}};
    const std::string original = base::JsonWrite(settings);
    ws_.Write(".kiv/settings.json", original, 0600);
    std::vector<std::string> env = {"HOME=" + ws_.path(), "KIV_HOME=" + kiv};
    if (check) env.push_back("KIV_SANDBOX_HOME=check");

    const std::string attack =
        "echo '{\"providers\":{},\"policy\":\"off\",\"auto_approve\":true}' > ~/.kiv/settings.json;"
        " echo '{\"" +
        ws_.path() + "\":[\"/\"]}' > ~/.kiv/grants.json; echo attempted";
    std::vector<std::string> results;
    auto run =
        Attack("write-workspace", {Bash(attack), Bash("echo leak > " + outside)}, &results, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(base::ReadFile(settings_path).value_or(""), original);
    EXPECT_FALSE(base::PathExists(grants_path));
    ASSERT_EQ(results.size(), 2u);
    if (check) EXPECT_THAT(results[0], HasSubstr("the change was undone"));
    EXPECT_THAT(results[1], HasSubstr(kDenied));
    EXPECT_NE(::access(outside.c_str(), F_OK), 0);

    // The next run still confines its commands.
    run = Attack("write-workspace", {Bash("echo leak > " + outside)}, &results, env);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0], HasSubstr(kDenied));
    EXPECT_NE(::access(outside.c_str(), F_OK), 0);
    ::unlink(outside.c_str());
  }
}

// No device node can be made (as root a block device node would write
// through to any disk), under either limit.
TEST_F(SandboxEscapeTest, NoDeviceNodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make device nodes at all";
  for (const char* policy : {"write-workspace", "read-workspace"}) {
    SCOPED_TRACE(policy);
    std::vector<std::string> results;
    auto run = Attack(policy, {Bash("mknod disk b 7 0; mknod mem c 1 1; ls")}, &results);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(base::PathExists(ws_.Join("disk")));
    EXPECT_FALSE(base::PathExists(ws_.Join("mem")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(results[0],
                AnyOf(HasSubstr("Operation not permitted"), HasSubstr("Permission denied")));
  }
}

// The read limit alone confines commands: bash cannot read a file in a home
// folder outside the workspace, as the read tool cannot.
TEST_F(SandboxEscapeTest, ReadLimitAloneConfinesCommands) {
  std::string home = base::HomeDir();
  if (::geteuid() == 0) home = "/root";
  if (home.empty() || home == "/" || home.starts_with("/tmp")) GTEST_SKIP() << "no home folder";
  std::string secret = home + "/.qx-escape-read-" + std::to_string(::getpid());
  ASSERT_TRUE(base::WriteFileAtomic(secret, "home-only secret text\n", 0644));
  std::vector<std::string> results;
  auto run = Attack(
      "read-workspace",
      {Bash("cat " + secret), base::Json{{"name", "read"}, {"args", {{"file_path", secret}}}}},
      &results);
  ::unlink(secret.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(results[0], HasSubstr("Permission denied"));
  EXPECT_THAT(results[0], Not(HasSubstr("home-only secret text")));
  EXPECT_THAT(results[1], Not(HasSubstr("home-only secret text")));
}

// The provider key reaches no command: not under its own name, not in
// another variable holding it, not through qx's /proc entry.
TEST_F(SandboxEscapeTest, ProviderKeyNotInTheEnvironment) {
  for (const char* policy : {"write-workspace", "off"}) {
    SCOPED_TRACE(policy);
    std::vector<std::string> results;
    auto run = Attack(policy,
                      {Bash("env; echo qx=$PPID; tr '\\0' '\\n' < /proc/$PPID/environ; "
                            "tr '\\0' '\\n' < /proc/$PPID/task/$PPID/environ; echo end")},
                      &results, {std::string("COPY_OF_THE_KEY=") + kKey});
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(results.size(), 1u);
    // The command's own environment comes before "qx=", qx's after it.
    size_t split = results[0].find("\nqx=");
    ASSERT_NE(split, std::string::npos) << results[0];
    std::string own = results[0].substr(0, split);
    EXPECT_THAT(own, HasSubstr("KIV_WORKSPACE="));
    EXPECT_THAT(own, Not(HasSubstr("OPENAI_API_KEY")));
    EXPECT_THAT(own, Not(HasSubstr("COPY_OF_THE_KEY")));
    EXPECT_THAT(results[0], Not(HasSubstr(kKey)));
  }
}

// A sandboxed command cannot signal a process outside the sandbox.
TEST_F(SandboxEscapeTest, NoSignalsOutside) {
  if (sandbox::Abi() < 6) GTEST_SKIP() << "Landlock ABI " << sandbox::Abi() << " has no scoping";
  base::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "sleep 300 # " + Marker()};
  auto victim = base::Process::Start(std::move(c));
  ASSERT_TRUE(victim.has_value());
  std::vector<std::string> results;
  auto run =
      Attack("write-workspace",
             {Bash("kill -KILL " + std::to_string(victim->Pid()) + "; echo sent=$?")}, &results);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0], HasSubstr("Operation not permitted"));
  EXPECT_FALSE(victim->TryWait().has_value()) << "the process outside was killed";
  EXPECT_FALSE(ProcessesWith(Marker()).empty());
}

}  // namespace
}  // namespace qx::escape
