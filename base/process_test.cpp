/*
 * Exercises the process API against real programs such as sh, cat, sleep and env, and checks what
 * the kernel reports rather than any mock. A test builds a Command, often through Sh, starts it
 * directly or through RunCapture, then compares exit status, captured output or error text. Where
 * that is not enough, /proc and waitpid show groups, sessions and zombies. Tests share one
 * process, so its environment, signal dispositions, subreaper flag and children are common state:
 * a test that changes them puts them back, since some checks count every child this process has.
 */
#include "base/process.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The script travels as one argument after -c, so the shell parses it and callers can use
// redirections, background jobs and $$. Streams stay at their Null default, which RunCapture
// relies on to capture stderr apart.
Command Sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Returns at end of input, which a pipe reports once every write end is closed, so a caller must
// close its own copy first or this blocks. An interrupted read is retried; another error ends the
// loop with what has arrived so far.
std::string ReadAllFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads one line (without the LF) from a pipe, byte by byte.
std::string ReadLine(int fd) {
  // Single-byte reads leave whatever follows the LF in the pipe, so consecutive calls get
  // consecutive lines; a larger read could swallow the next one. End of input also ends the line,
  // giving an empty string if nothing came.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session.
struct ProcStat {
  char state = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
};

// Returns false, leaving st untouched, when the process is gone: the file does not open, the text
// is empty and no parenthesis is found.
bool ReadStat(pid_t pid, ProcStat* st) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ")", so the fields are
  // counted from the last one. In "42 (a) b) S 1 42 42" the search lands after "b", and close + 2
  // starts the rest at "S".
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 2));
  // Read just to step over the field between state and group.
  pid_t ppid;
  rest >> st->state >> ppid >> st->pgrp >> st->session;
  return true;
}

// Processes of the group that are still alive (zombies do not count: they
// may wait for a reaper that is not ours).
std::vector<pid_t> LiveMembers(pid_t pgrp) {
  std::vector<pid_t> live;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Names in /proc that are not pids, such as "meminfo", turn into 0 and are skipped below. A
    // process may also vanish between the listing and ReadStat, which then returns false.
    pid_t pid = std::atoi(entry.path().filename().c_str());
    ProcStat st;
    if (pid <= 0 || !ReadStat(pid, &st)) continue;
    if (st.pgrp == pgrp && st.state != 'Z' && st.state != 'X') live.push_back(pid);
  }
  return live;
}

// Polls `done` for up to 20 s; the bound only keeps a broken build from hanging.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the last sleep, so a condition that came true during it still counts.
  return done();
}

// Owns a fresh folder and deletes it with its contents at scope end. Tests declare it before the
// processes that use it, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qx-proc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The shell signals itself through $$, so the status comes from a real signal death: code stays -1
// and the signal is set, while a plain exit has signal 0. Success is thus expected for "exit 0"
// alone.
TEST(ProcessTest, ExitCodesAndSignals) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string text;
  };
  std::vector<Case> cases = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 3", 3, 0, "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(Sh(c.script));
    ASSERT_TRUE(p) << p.error().Message();
    auto st = p->Wait(Background());
    ASSERT_TRUE(st) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    EXPECT_EQ(st->signal, c.signal) << c.script;
    EXPECT_EQ(st->Success(), c.code == 0) << c.script;
    EXPECT_EQ(st->String(), c.text);
  }
}

TEST(ProcessTest, PipesThroughCat) {
  Command c;
  c.program = "cat";  // found through PATH
  c.std_in = Stdio::Pipe();
  c.std_out = Stdio::Pipe();
  auto p = Process::Start(std::move(c));
  ASSERT_TRUE(p) << p.error().Message();
  // The program was given as a bare name, so a slash here shows that Path holds the resolved file.
  EXPECT_NE(p->Path().find('/'), std::string::npos);
  std::string data = "hello\nworld\n";
  // All 12 bytes go in before anything is read back. That cannot deadlock because they fit in the
  // pipe's buffer; a much larger payload would need reading and writing side by side.
  ASSERT_EQ(write(p->StdinFd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // cat ends when its input does. Without this it would keep stdout open and ReadAllFd below would
  // never return.
  p->CloseStdin();
  EXPECT_EQ(ReadAllFd(p->StdoutFd()), data);
  auto st = p->Wait(Background());
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
}

TEST(ProcessTest, OutputCapturedSeparatelyOrCombined) {
  auto sep = RunCapture(Background(), Sh("echo out; echo err >&2; exit 2"));
  ASSERT_TRUE(sep) << sep.error().Message();
  EXPECT_EQ(sep->out, "out\n");
  EXPECT_EQ(sep->err, "err\n");
  EXPECT_EQ(sep->status.code, 2);

  Command c = Sh("echo one; echo two >&2; echo three");
  // Both streams share one pipe, so the kernel keeps the order of the writes and "two" lands
  // between "one" and "three". With two pipes that order would be lost.
  c.std_err = Stdio::SameAsStdout();
  auto comb = RunCapture(Background(), std::move(c));
  ASSERT_TRUE(comb);
  EXPECT_EQ(comb->out, "one\ntwo\nthree\n");
  EXPECT_EQ(comb->err, "");
}

TEST(ProcessTest, StreamsToGivenDescriptorAndFile) {
  TempDir dir;
  std::string log = dir.path() + "/log";
  // Two runs on the same log: the first creates the file, the second must add to it.
  for (int i = 0; i < 2; i++) {
    Command c = Sh("echo line" + std::to_string(i) + "; echo err >&2");
    c.std_out = Stdio::File(log);
    c.std_err = Stdio::SameAsStdout();
    auto p = Process::Start(std::move(c));
    ASSERT_TRUE(p) << p.error().Message();
    ASSERT_TRUE(p->Wait(Background()));
  }
  std::ifstream f(log);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "line0\nerr\nline1\nerr\n");  // appended, not truncated

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Command c = Sh("echo via-fd");
  c.std_out = Stdio::Fd(p[1]);
  auto proc = Process::Start(std::move(c));
  ASSERT_TRUE(proc);
  // The parent's copy of the write end has to go too, or ReadAllFd would wait for an end of input
  // that never comes.
  close(p[1]);  // the child has its own copy now
  EXPECT_EQ(ReadAllFd(p[0]), "via-fd\n");
  close(p[0]);
}

TEST(ProcessTest, Environment) {
  setenv("QX_PROC_TEST_A", "parent", 1);
  setenv("QX_PROC_TEST_C", "kept", 1);
  Command over = Sh("echo \"$QX_PROC_TEST_A $QX_PROC_TEST_B $QX_PROC_TEST_C\"");
  // A is given twice on top of the parent's value, so the result must be the last entry,
  // "override". B is new, and C shows that an untouched parent variable passes through.
  over.env = {"QX_PROC_TEST_B=added", "QX_PROC_TEST_A=first", "QX_PROC_TEST_A=override"};
  auto r = RunCapture(Background(), std::move(over));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "override added kept\n");

  Command only;
  // env is run directly because a shell may add variables of its own, which would spoil the exact
  // comparison.
  only.program = "/usr/bin/env";
  only.inherit_env = false;
  only.env = {"ONLY=1", "TWO=2"};
  auto e = RunCapture(Background(), std::move(only));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "ONLY=1\nTWO=2\n");
  unsetenv("QX_PROC_TEST_A");
  unsetenv("QX_PROC_TEST_C");
}

TEST(ProcessTest, MergeEnvKeepsPositionAndLastValue) {
  // A=3 replaces A=1 in the first slot, B=5 replaces B=2 in the second, then C and EMPTY are
  // appended in order. An empty value is still a value and stays.
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "A=3"}, {"C=4", "B=5", "EMPTY="}),
            (std::vector<std::string>{"A=3", "B=5", "C=4", "EMPTY="}));
}

TEST(ProcessTest, WorkingFolder) {
  TempDir dir;
  Command c = Sh("pwd");
  c.dir = dir.path();
  auto r = RunCapture(Background(), std::move(c));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, dir.path() + "\n");
}

TEST(ProcessTest, StartFailuresNameProgramAndCause) {
  TempDir dir;
  std::string plain = dir.path() + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // A path with a slash skips the PATH search, so the missing execute bit has to show up as
  // "Permission denied".
  chmod(plain.c_str(), 0644);

  struct Case {
    Command cmd;
    std::vector<std::string> parts;
  };
  Command missing;
  missing.program = "/nonexistent/qx-prog";
  Command unknown;
  unknown.program = "qx-no-such-program";
  Command noexec;
  noexec.program = plain;
  Command baddir = Sh("true");
  baddir.dir = dir.path() + "/missing";
  Command hook = Sh("true");
  // Fails the start from inside the child; the errno value must come back to the parent as text.
  hook.child_setup = [] { return EPERM; };
  std::vector<Case> cases;
  cases.push_back({missing, {"/nonexistent/qx-prog", "No such file or directory"}});
  cases.push_back({unknown, {"exec: \"qx-no-such-program\": executable file not found in $PATH"}});
  cases.push_back({noexec, {plain, "Permission denied"}});
  cases.push_back(
      {baddir, {"/bin/sh", "chdir " + dir.path() + "/missing", "No such file or directory"}});
  cases.push_back({hook, {"/bin/sh", "child setup", "Operation not permitted"}});
  for (auto& c : cases) {
    // Each case lists fragments instead of the full message, so the wording between program, step
    // and cause may change without breaking the test.
    auto p = Process::Start(c.cmd);
    ASSERT_FALSE(p) << c.parts[0];
    for (const auto& part : c.parts) EXPECT_THAT(p.error().Message(), HasSubstr(part));
  }
  // The failed children were reaped by Start.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  // With WNOHANG, waitpid would give 0 for a child still running and a pid for a zombie. ECHILD
  // means this process has no children at all, which also covers any left by earlier tests.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ChildSetupRunsBeforeExec) {
  Command c = Sh("umask");
  // The mask belongs to the child and survives exec, so the shell prints it while the test's own
  // mask is unchanged. The hook makes a single system call, as code between fork and exec must.
  c.child_setup = [] {
    umask(077);
    return 0;
  };
  auto r = RunCapture(Background(), std::move(c));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "0077\n");
}

TEST(ProcessTest, ChildStartsWithDefaultSigpipe) {
  // Ignored signals are inherited, but a command must see SIGPIPE at its
  // default or `producer | head` never ends the producer.
  struct sigaction ign, old_pipe, old_usr2;
  std::memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  // SIGUSR2 is the control: it must still be ignored in the child, which shows that SIGPIPE is
  // reset on its own and not along with everything else.
  sigaction(SIGUSR2, &ign, &old_usr2);
  auto r = RunCapture(Background(), Sh("grep SigIgn /proc/self/status"));
  // Restored before the first assertion, because a failing ASSERT returns from the test and would
  // leave both signals ignored for later ones.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  ASSERT_TRUE(r);
  // SigIgn is a hexadecimal mask in which signal n has bit n - 1. With SIGPIPE as 13, bit 12
  // (0x1000) must be clear.
  unsigned long long mask = std::stoull(r->out.substr(r->out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_NE(mask & (1ull << (SIGUSR2 - 1)), 0u);
}

TEST(ProcessTest, DestructorWaitsWhenNotAskedToKill) {
  TempDir dir;
  std::string mark = dir.path() + "/mark";
  {
    // The sleep keeps the shell running when the block ends, so the mark can exist afterwards only
    // if the destructor waited.
    Command c = Sh("sleep 0.1; echo done > " + mark);
    c.kill_on_close = false;
    auto p = Process::Start(std::move(c));
    ASSERT_TRUE(p);
  }
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST(ProcessTest, ChildDoesNotInheritOtherDescriptors) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // deliberately without close-on-exec
  auto r = RunCapture(Background(), Sh("ls /proc/self/fd"));
  ASSERT_TRUE(r);
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
  close(p[0]);
  close(p[1]);
}

TEST(ProcessTest, GroupKillLeavesNoSurvivor) {
  // A non-interactive shell has no job control, so its background jobs stay in its own group. The
  // first $! is the last sleep of the pipeline, the second the lone sleep; the final wait keeps
  // the shell alive as leader.
  Command c = Sh("sleep 300 | sleep 300 & echo $!; sleep 300 & echo $!; echo ready; wait");
  c.std_out = Stdio::Pipe();
  auto p = Process::Start(std::move(c));
  ASSERT_TRUE(p);
  pid_t pgrp = p->Pid();
  pid_t first = std::atoi(ReadLine(p->StdoutFd()).c_str());
  pid_t second = std::atoi(ReadLine(p->StdoutFd()).c_str());
  // Once this line arrives, the background jobs have been forked, so the group can be counted
  // without polling.
  ASSERT_EQ(ReadLine(p->StdoutFd()), "ready");
  ProcStat st;
  ASSERT_TRUE(ReadStat(first, &st));
  EXPECT_EQ(st.pgrp, pgrp);
  ASSERT_TRUE(ReadStat(second, &st));
  EXPECT_EQ(st.pgrp, pgrp);
  EXPECT_GE(LiveMembers(pgrp).size(), 4u);  // sh and three sleeps

  ASSERT_TRUE(p->SignalGroup(SIGKILL));
  auto status = p->Wait(Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // Wait covers the leader alone. The sleeps die on their own time and are reaped elsewhere, hence
  // the polling.
  EXPECT_TRUE(Eventually([&] { return LiveMembers(pgrp).empty(); }));
  // The leader is reaped: signalling the process itself is refused.
  EXPECT_FALSE(p->Signal(SIGTERM));
}

TEST(ProcessTest, SignalWithoutOwnGroupReachesOnlyTheProcess) {
  Command c;
  c.program = "sleep";
  c.args = {"300"};
  c.new_process_group = false;
  auto p = Process::Start(std::move(c));
  ASSERT_TRUE(p);
  ProcStat st;
  ASSERT_TRUE(ReadStat(p->Pid(), &st));
  EXPECT_EQ(st.pgrp, getpgrp());
  ASSERT_TRUE(p->SignalGroup(SIGINT));  // must not hit this test's own group
  auto status = p->Wait(Background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGINT);
}

TEST(ProcessTest, WaitReturnsContextErrorAndChildIsStillReaped) {
  // Declared outside the block so the pid can still be checked after the Process is destroyed.
  pid_t pid;
  {
    Command c;
    c.program = "sleep";
    c.args = {"300"};
    auto p = Process::Start(std::move(c));
    ASSERT_TRUE(p);
    pid = p->Pid();

    // This context has ended before Wait is called, whereas the timed one below ends while Wait is
    // blocked; both must give up and leave the child running.
    auto [cancelled, cancel] = WithCancel(Background());
    cancel();
    auto r = p->Wait(cancelled);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kCanceled));

    auto [timed, stop] = WithTimeout(Background(), 50ms);
    r = p->Wait(timed);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
    EXPECT_FALSE(p->Exited());
    EXPECT_FALSE(p->TryWait().has_value());
    stop();
  }
  // The destructor killed and reaped it: no zombie is left to this process.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(ProcessExists(pid));
}

TEST(ProcessTest, CancelWakesAWaiterInAnotherThread) {
  Command c;
  c.program = "sleep";
  c.args = {"300"};
  auto p = Process::Start(std::move(c));
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithCancel(Background());
  // The thread holds its own copy of cancel. As the last of these objects declared before the
  // wait, it is joined before the context and the process are destroyed. The delay lets Wait block
  // first, though an earlier cancel would give the same error.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto r = p->Wait(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
}

TEST(ProcessTest, StopOnCancelAndTerminate) {
  Command c;
  c.program = "sleep";
  c.args = {"300"};
  // Passes a copy, because the same command is started again at the end of the test.
  auto p = Process::Start(c);
  ASSERT_TRUE(p);
  auto [ctx, cancel] = WithCancel(Background());
  p->StopOnCancel(ctx, SIGTERM);
  cancel();
  auto st = p->Wait(Background());
  ASSERT_TRUE(st);
  // SIGTERM rather than the default SIGKILL shows that the signal given to StopOnCancel is the one
  // sent.
  EXPECT_EQ(st->signal, SIGTERM);

  // A command that ignores SIGTERM is killed once the grace period is over.
  Command ready = Sh("trap '' TERM; echo ready; sleep 300");
  ready.std_out = Stdio::Pipe();
  auto q = Process::Start(std::move(ready));
  ASSERT_TRUE(q);
  // Waiting for this line makes sure the trap is set; an earlier SIGTERM would end the shell and
  // the status would not be SIGKILL. The sleep ignores SIGTERM as well, since ignored signals stay
  // ignored across exec.
  ASSERT_EQ(ReadLine(q->StdoutFd()), "ready");
  auto killed = q->Terminate(100ms);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);

  auto polite = Process::Start(c);
  ASSERT_TRUE(polite);
  auto ended = polite->Terminate(10s);
  ASSERT_TRUE(ended);
  // sleep dies from the first signal, so the status is SIGTERM and the long grace period is not
  // used up.
  EXPECT_EQ(ended->signal, SIGTERM);
}

TEST(ProcessTest, RunCaptureCancelKillsTheGroup) {
  // The background sleep keeps the output pipe open: without the group kill
  // the capture would wait for it.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  auto r = RunCapture(ctx, Sh("sleep 300 & echo $!; wait"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  cancel();
}

TEST(ProcessTest, ReadCtxGivesUpWithTheContext) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char buf[16];
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  // The write end is open and the pipe empty, so a plain read would block here for good.
  auto r = ReadCtx(ctx, p[0], buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  ASSERT_EQ(write(p[1], "ab", 2), 2);
  close(p[1]);
  // The descriptor is still usable after the timeout. Two bytes are returned though sixteen were
  // asked for, and the next call gives 0 because the write end is closed.
  r = ReadCtx(Background(), p[0], buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "ab");
  r = ReadCtx(Background(), p[0], buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  close(p[0]);
  cancel();
}

TEST(ProcessTest, StartDetachedRunsInItsOwnSession) {
  TempDir dir;
  std::string log = dir.path() + "/daemon.log";
  // Field 6 of the stat line is the session. Splitting at spaces works because the shell's own
  // name contains none.
  Command c = Sh("echo $$; cut -d' ' -f6 /proc/$$/stat; echo done");
  c.std_out = Stdio::File(log);
  c.std_err = Stdio::SameAsStdout();
  auto pid = StartDetached(std::move(c));
  ASSERT_TRUE(pid) << pid.error().Message();
  // Not a child of this process: nothing here can (or needs to) reap it.
  EXPECT_EQ(waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  std::string text;
  // The program is not a child and cannot be waited for, so the log is polled until its last line
  // is there.
  ASSERT_TRUE(Eventually([&] {
    std::ifstream f(log);
    text.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.find("done\n") != std::string::npos;
  }));
  // The returned pid appears twice: as the shell's own $$ and as its session, so the program leads
  // that session.
  EXPECT_EQ(text, std::to_string(*pid) + "\n" + std::to_string(*pid) + "\ndone\n");

  Command bad;
  bad.program = "/nonexistent/qx-daemon";
  auto failed = StartDetached(std::move(bad));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), HasSubstr("/nonexistent/qx-daemon"));
  EXPECT_THAT(failed.error().Message(), HasSubstr("No such file or directory"));
}

// As a subreaper this process inherits what its children leave behind:
// ReapOrphans collects those, never the status a Process waits for, and
// EndDescendants ends what left every group.
TEST(ProcessTest, SubreaperReapsOrphansAndEndsDescendants) {
  ASSERT_TRUE(BecomeSubreaper());
  // Clears the flag on every way out, including a failed ASSERT, so later tests do not inherit
  // orphans.
  struct Reset {
    ~Reset() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
  } reset;
  auto zombie = [](pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z';
  };

  auto owned = Process::Start(Sh("exit 7"));
  ASSERT_TRUE(owned);
  // The redirection keeps the subshell off the capture pipe, so RunCapture returns while it still
  // sleeps. Its parent shell is gone by then, so it is reparented here and becomes this process's
  // zombie when it exits.
  auto orphan = RunCapture(Background(), Sh("(sleep 0.2; exit 3) >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(orphan);
  const pid_t orphan_pid = std::stoi(orphan->out);
  // Both must be zombies first. Then a count of 1 from ReapOrphans means it took the orphan and
  // passed over the owned child, whose code 7 is still there for Wait.
  ASSERT_TRUE(Eventually([&] { return zombie(owned->Pid()) && zombie(orphan_pid); }));
  EXPECT_EQ(ReapOrphans(), 1);
  EXPECT_FALSE(ProcessExists(orphan_pid));
  auto st = owned->Wait(nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7);

  // A background job does not lead a group, so setsid need not fork and $! remains the pid of the
  // sleep, now in a session of its own beyond the reach of group signals.
  auto escaped = RunCapture(Background(), Sh("setsid sleep 300 >/dev/null 2>&1 & echo $!"));
  ASSERT_TRUE(escaped);
  const pid_t sleeper = std::stoi(escaped->out);
  std::vector<pid_t> below = Descendants();
  EXPECT_NE(std::find(below.begin(), below.end(), sleeper), below.end());
  EXPECT_GE(EndDescendants(1s), 1);
  EXPECT_FALSE(ProcessExists(sleeper));
  EXPECT_TRUE(Descendants().empty());
}

TEST(ProcessTest, LookPath) {
  TempDir dir;
  std::string exe = dir.path() + "/qx-tool";
  std::ofstream(exe) << "#!/bin/sh\n";
  chmod(exe.c_str(), 0755);
  std::string plain = dir.path() + "/qx-plain";
  std::ofstream(plain) << "x";
  std::filesystem::create_directory(dir.path() + "/qx-dir");
  // Folders carry execute bits too, so the mode alone cannot rule this one out; the lookup has to
  // check for a regular file.
  chmod((dir.path() + "/qx-dir").c_str(), 0755);

  // The missing first folder must be passed over rather than end the search, and "sh" is found
  // only in the last entry.
  std::string path_list = "/nonexistent:" + dir.path() + ":/bin";
  struct Case {
    std::string name;
    std::string want;  // empty: not found
  };
  std::vector<Case> cases = {
      {"qx-tool", exe},   {"sh", "/bin/sh"}, {"qx-plain", ""},  // not executable
      {"qx-dir", ""},                                           // a folder
      {"qx-missing", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    auto r = LookPath(c.name, path_list);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(),
                "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want);
    }
  }
  // A name with a slash is not searched.
  EXPECT_EQ(*LookPath(exe, "/bin"), exe);
  // A slash skips the search but not the check that the file can be executed.
  EXPECT_FALSE(LookPath(plain, "/bin"));
}

TEST(ProcessTest, ExecutablePathIsThisTest) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p);
  // Ties the test to the name of the binary it is linked into; renaming that binary means changing
  // this string.
  EXPECT_EQ(std::filesystem::path(*p).filename(), "base_test");
  EXPECT_TRUE(std::filesystem::exists(*p));
}

TEST(ProcessTest, WithoutSecretsDropsKeysByNameAndValue) {
  const std::vector<std::string> env = {"KEY=sk-long-secret",
                                        "COPY=sk-long-secret",
                                        "AUTH=Bearer sk-long-secret",
                                        "SHORT=abc",
                                        "PATHLIKE=/abc/def",
                                        "KEEP=1",
                                        "NOVALUE"};
  // KEY goes by name, COPY and AUTH because their values hold the long secret. "abc" has 3 bytes,
  // so it drops SHORT, whose whole value it is, but not PATHLIKE, which merely contains it. The
  // empty secret must be ignored, as it would match every value, and an entry without "=" is kept.
  EXPECT_EQ(WithoutSecrets(env, {"KEY"}, {"sk-long-secret", "abc", ""}),
            (std::vector<std::string>{"PATHLIKE=/abc/def", "KEEP=1", "NOVALUE"}));
  EXPECT_EQ(WithoutSecrets(env, {}, {}), env);
}

// The key leaves the block /proc shows, while getenv and children still
// see it.
TEST(ProcessTest, HideEnvFromProcKeepsTheValueForUs) {
  ::setenv("QX_HIDE_TEST", "hidden-value-123", 1);
  // The second name is not set in the environment and must simply be skipped.
  HideEnvFromProc({"QX_HIDE_TEST", "QX_NOT_SET"});
  EXPECT_STREQ(std::getenv("QX_HIDE_TEST"), "hidden-value-123");
  // The child inherits the environment by default, so its echo shows that the moved entry is still
  // passed on.
  auto out = RunCapture(Background(), Command{"/bin/sh", {"-c", "echo $QX_HIDE_TEST"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "hidden-value-123\n");
  ::unsetenv("QX_HIDE_TEST");
}

}  // namespace
}  // namespace base
