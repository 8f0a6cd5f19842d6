/*
 * Drives the `bash` tool end to end, mainly through a Registry as the agent would: each call is
 * JSON text in and result text out, run by a real bash against temporary folders. A fixture wires
 * the workspace, artifacts, file policy, scripted host and job manager together, and tests swap
 * single parts of it, such as the job manager or the limits. Long-running commands are held open
 * by FIFOs or long sleeps rather than by guessed timings, and bounded polling tells when they have
 * got far enough. Tests of sandbox behaviour skip themselves where the kernel has no Landlock.
 */
#include "harness/tools/shell.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/sandbox/home_guard.h"
#include "harness/sandbox/sandbox.h"
#include "harness/tools/fs_testutil.h"
#include "harness/tools/job_tools.h"

namespace qx::tools {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::ScriptedHost;
using testutil::TempDir;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Waits (bounded, so a broken command fails the test instead of hanging it)
// until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // At least 20 s in total (4000 rounds of 5 ms) before giving up. `pred` is called once per
  // round, so it may have side effects, as the callers that keep an fd or collect output do.
  for (int i = 0; i < 4000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Writes to a FIFO once the command has opened it for reading.
void WriteFifo(const std::string& path, std::string_view data) {
  // With O_NONBLOCK, opening a FIFO for writing fails at once while it has no reader, so polling
  // replaces a blocking open that could hang the test. A failed ASSERT here leaves only this
  // helper; the calling test goes on.
  int fd = -1;
  ASSERT_TRUE(Eventually([&] {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  })) << "nobody opened "
      << path;
  // The data is a few bytes and fits the empty pipe, so one write takes it all. The close that
  // follows is the end of file that lets a `cat` on the FIFO finish.
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

// A process that is gone, or only waits to be reaped.
bool Dead(pid_t pid) {
  // No stat file means that the process has already been reaped.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The program name stands in parentheses and may itself hold spaces or ')', so the state letter
  // is found from the last ')'. In "123 (cat) Z 1" that is index 8, and the state is at index 10.
  size_t rp = stat->rfind(')');
  return rp != std::string::npos && rp + 2 < stat->size() && (*stat)[rp + 2] == 'Z';
}

// Holds one registry with the bash and job tools over fresh temporary folders for each test. The
// policy starts with both limits off; tests that need the sandbox call SetPolicy themselves, which
// works after registration because the policy object is shared.
class BashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both objects must exist before Register, which copies the pointers into the tool's deps.
    artifacts_ = *Artifacts::NewIn(tmp_.path());
    fs_ = NewFsPolicy(ws_.path(), false, false, host_, tmp_.Join("grants.json"));
    Register(jobs_);
  }

  // Also called in the middle of a test to change the job manager; this relies on the later
  // registration of a tool name taking effect. With null `jobs` the job tools are not registered
  // again, so those from an earlier call stay as they were.
  void Register(std::shared_ptr<JobManager> jobs) {
    BashDeps deps;
    deps.workspace = ws_.path();
    deps.fs = fs_;
    deps.jobs = jobs;
    deps.artifacts = artifacts_;
    // Read at each call through `this`, so the fixture must outlive the registered tools.
    deps.host = [this] { return host_; };
    deps.env = [this] {
      return std::vector<std::string>{"VEL_WORKSPACE=" + ws_.path(), "VEL_MODEL=m1",
                                      "KIV_WORKSPACE=" + ws_.path(), "KIV_MODEL=m1"};
    };
    // A folder of the test's own; left empty, the tool would guard the real harness home of
    // whoever runs the tests.
    deps.home = tmp_.Join("kiv-home");
    RegisterBash(registry_, std::move(deps));
    if (jobs) RegisterJobTools(registry_, jobs);
  }

  // Arguments are serialized first, so the tool's own JSON parsing is exercised too. Failures come
  // back as text as well ("error: ..."), which is why tests compare strings only.
  std::string Run(std::string_view tool, const base::Json& args,
                  const base::ContextPtr& ctx = base::Background()) {
    return registry_.Execute(ctx, tool, base::JsonWrite(args)).text;
  }
  // `more` is taken by value and gets the command last, so extra arguments cannot replace the
  // command.
  std::string Bash(std::string command, base::Json more = base::Json::object()) {
    more["command"] = std::move(command);
    return Run("bash", more);
  }

  // `ws_` is what commands may write under write limits. Artifacts, grants and the harness home go
  // to `tmp_`, so they do not show up among the workspace files.
  TempDir ws_, tmp_;
  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  std::shared_ptr<Artifacts> artifacts_;
  std::shared_ptr<FsPolicy> fs_;
  std::shared_ptr<JobManager> jobs_ = std::make_shared<JobManager>();
  // Declared last and so destroyed first: the tools in it hold callbacks that use the members
  // above.
  Registry registry_;
};

TEST_F(BashTest, OutputForms) {
  ws_.Mkdir("sub");
  struct Case {
    std::string command;
    std::string workdir;
    std::string want;
  };
  // The status always starts on a new line, so output ending in a newline is followed by a blank
  // line, while the printf case without one is not. Output of white space alone counts as none,
  // but "(no output)" is used only for exit code 0: `exit 3` gives an empty line and its code.
  // Death by a signal is shown as -1.
  const Case cases[] = {
      {"echo hi", "", "hi\n\n[exit code: 0]"},
      {"true", "", "(no output) [exit code: 0]"},
      {"printf ' \\n\\t'", "", "(no output) [exit code: 0]"},
      {"exit 3", "", "\n[exit code: 3]"},
      {"echo out; echo err >&2; exit 1", "", "out\nerr\n\n[exit code: 1]"},
      {"echo dying; kill -TERM $$", "", "dying\n\n[exit code: -1]"},
      {"cat", "", "(no output) [exit code: 0]"},  // standard input is empty
      {"printf '%s %s' \"$KIV_WORKSPACE\" \"$VEL_MODEL\"", "", ws_.path() + " m1\n[exit code: 0]"},
      {"pwd", "sub", ws_.Join("sub") + "\n\n[exit code: 0]"},
      {"pwd", "/", "/\n\n[exit code: 0]"},
  };
  for (const Case& c : cases) {
    base::Json args = base::Json::object();
    // Without the argument the command runs in the workspace. A relative workdir such as "sub" is
    // taken from the workspace, an absolute one as it stands.
    if (!c.workdir.empty()) args["workdir"] = c.workdir;
    EXPECT_EQ(Bash(c.command, args), c.want) << c.command;
  }

  EXPECT_EQ(Bash("  "), "error: command is required");
  // A shell that cannot be started gives an ordinary result with exit code -1, not an "error:"
  // text as the blank command does.
  EXPECT_THAT(
      Bash("true", {{"workdir", "missing"}}),
      MatchesRegex(R"(\[exit code: -1\] start .*bash: chdir .*/missing: No such file or directory
)"));
}

TEST_F(BashTest, TimeLimits) {
  struct Case {
    long long ms;
    long long want;
  };
  // The values 1 and 600000 are the edges of the range and must pass unchanged; their neighbours
  // outside it go to the default and to the maximum.
  for (Case c : {Case{0, 120000}, Case{-5, 120000}, Case{1, 1}, Case{90000, 90000},
                 Case{600000, 600000}, Case{900000, 600000}}) {
    EXPECT_EQ(BashTimeLimit(c.ms).count(), c.want) << c.ms;
  }
}

// More than 64 KiB: the tail inline, the whole output in an artifact file.
TEST_F(BashTest, LongOutputKeepsTheTailAndSavesTheRest) {
  std::string all;
  // Comes to 168894 bytes, well over the 65536 kept in memory.
  for (int i = 1; i <= 30000; i++) all += std::to_string(i) + "\n";
  std::string got = Bash("seq 1 30000");
  const std::string head = "full output saved to " + artifacts_->Dir() + "/bash-1.txt\n" +
                           std::string(kEllipsis) + "(truncated to tail)\n";
  ASSERT_THAT(got, StartsWith(head));
  // The cut is made by bytes, not lines. The last lines have 6 bytes each, and 65536 is 10922 such
  // lines and 4 bytes, so the tail opens with "078", the end of 19078.
  EXPECT_EQ(got.substr(head.size()), all.substr(all.size() - kOutputTail) + "\n[exit code: 0]");
  EXPECT_EQ(base::ReadFile(artifacts_->Dir() + "/bash-1.txt").value_or(""), all);

  // Exactly 64 KiB is still shown whole, and nothing is saved.
  EXPECT_EQ(Bash("head -c 65536 /dev/zero | tr '\\0' x"),
            std::string(kOutputTail, 'x') + "\n[exit code: 0]");
  // The first call took number 1, so a file saved by this one would have been bash-2.txt.
  EXPECT_FALSE(base::PathExists(artifacts_->Dir() + "/bash-2.txt"));
}

// A command still running at its limit moves to a job; job_output goes on
// from where the hand-over stopped, and ends with the exit status.
TEST_F(BashTest, HandOverToAJob) {
  // `cat go` blocks until a writer opens the FIFO, so the command is surely unfinished at its
  // limit, however fast or slow the machine is.
  const std::string fifo = ws_.Join("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got = Bash("echo first; cat go; echo second", {{"timeoutMs", 200}});
  ASSERT_THAT(got, MatchesRegex(R"(\[still running after 200ms; moved to background job job_1\]
(first)?
follow with job_output\(job_id="job_1"\) — set wait: true to block until it settles; job_kill stops it)"));
  // On a slow machine bash may not have printed by the hand-over. Either way "first" must appear
  // exactly once over both texts, which shows that nothing is lost or repeated.
  const bool first_shown = got.find("\nfirst\n") != std::string::npos;

  WriteFifo(fifo, "middle\n");
  std::string rest = Run("job_output", {{"job_id", "job_1"}, {"wait", true}});
  EXPECT_EQ(rest, std::string(first_shown ? "" : "first\n") +
                      "middle\nsecond\n\n[exit code: 0]\n[status: done]");
  // Output is consumed by reading: the exit code line was delivered with the first read, and only
  // the status is left.
  EXPECT_EQ(Run("job_output", {{"job_id", "job_1"}}), "\n[status: done]");
  // Without a description the job is listed under its command.
  EXPECT_EQ(Run("job_list", base::Json::object()),
            "job_1  stream  done     echo first; cat go; echo second");
}

TEST_F(BashTest, BackgroundJobWaitAndKill) {
  const std::string fifo = ws_.Join("never");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Bash("echo started; cat never",
                 {{"run_in_background", true}, {"description", "Wait on a fifo"}}),
            "background job started: job_1 (read with job_output, stop with job_kill)");
  // A timed-out wait leaves the job running.
  std::string seen;
  // Each read returns only what is new, so the pieces are collected until the output has arrived.
  // It also proves that the command runs before it is killed.
  ASSERT_TRUE(Eventually([&] {
    std::string out = Run("job_output", {{"job_id", "job_1"}, {"wait", true}, {"timeout_ms", 20}});
    EXPECT_THAT(out, EndsWith("[status: running]"));
    seen += out;
    return seen.find("started") != std::string::npos;
  }));

  EXPECT_EQ(Run("job_kill", {{"job_id", "job_1"}, {"reason", "stop"}}),
            "kill request accepted for job_1; it settles as killed once it actually stops");
  // The kill is only a request, so the test waits for the job to settle. The reason is delivered
  // once, as part of the output.
  EXPECT_EQ(Run("job_output", {{"job_id", "job_1"}, {"wait", true}}),
            "\n[killed: stop]\n[status: killed]");
  // Killing a settled job is accepted but changes nothing: the next read shows no second "[killed:
  // ...]" line with the new reason.
  EXPECT_EQ(Run("job_kill", {{"job_id", "job_1"}, {"reason", "again"}}),
            "kill request accepted for job_1; it settles as killed once it actually stops");
  EXPECT_EQ(Run("job_output", {{"job_id", "job_1"}, {"wait", true}}), "\n[status: killed]");
  EXPECT_EQ(Run("job_list", base::Json::object()), "job_1  stream  killed   Wait on a fifo");
  EXPECT_EQ(Run("job_kill", {{"job_id", "job_7"}}), "error: unknown job \"job_7\"");
  EXPECT_EQ(jobs_->ActiveCount(), 0);
}

// Stopping a command ends its whole process group: both sides of a pipeline,
// also when they ignore the interrupt (then after the grace, by SIGKILL).
TEST_F(BashTest, StoppingEndsTheWholePipeline) {
  enum class How { kCancel, kTimeoutWithoutJobs, kCloseJobsIgnoringInterrupt };
  for (How how : {How::kCancel, How::kTimeoutWithoutJobs, How::kCloseJobsIgnoringInterrupt}) {
    SCOPED_TRACE(static_cast<int>(how));
    // One file per round, since `started` counts lines and must not see those of an earlier round.
    const std::string pids = ws_.Join("pids-" + std::to_string(static_cast<int>(how)));
    // $BASHPID is the subshell's own pid, where $$ would give that of the outer bash for both
    // sides. `exec` keeps that pid, so the file names the very processes sleep and cat.
    std::string command = "(echo $BASHPID >> " + pids + "; exec sleep 1000) | (echo $BASHPID >> " +
                          pids + "; exec cat)";
    auto started = [&] {
      auto text = base::ReadFile(pids);
      return text && std::count(text->begin(), text->end(), '\n') == 2;
    };

    std::string got;
    if (how == How::kCancel) {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      // The call blocks until the command ends, so it needs a thread of its own. `got` is declared
      // outside and read only after the join.
      std::jthread call([&, ctx = ctx] { got = Run("bash", {{"command", command}}, ctx); });
      ASSERT_TRUE(Eventually(started));
      cancel();
      call.join();
      EXPECT_EQ(got, "error: context canceled");
    } else if (how == How::kTimeoutWithoutJobs) {
      // Without a job manager there is nothing to hand over to, so reaching the limit stops the
      // command.
      Register(nullptr);
      got = Bash(command, {{"timeoutMs", 300}});
      Register(jobs_);
      // Checked once, without polling: the command is over, and the pid check below would prove
      // nothing if the pipeline had never started.
      ASSERT_TRUE(started());
      EXPECT_EQ(got, "error: command timed out after 300ms (kill after SIGINT grace)");
    } else {
      // A manager of its own, because Close would end the fixture's for the later tests steps.
      auto jobs = std::make_shared<JobManager>();
      Register(jobs);
      // An ignored signal stays ignored across fork and exec, so sleep and cat ignore SIGINT too
      // and only the SIGKILL ends them. This round therefore lasts at least kBashKillGrace.
      EXPECT_THAT(Bash("trap '' INT; " + command, {{"run_in_background", true}}),
                  StartsWith("background job started: job_1"));
      ASSERT_TRUE(Eventually(started));
      jobs->Close();
      // Close must return only when the jobs have settled; the count is read at once, without
      // waiting.
      EXPECT_EQ(jobs->ActiveCount(), 0);
      Register(jobs_);
    }
    auto text = base::ReadFile(pids).value_or("");
    for (const auto& line : base::Split(base::TrimSpace(text), "\n")) {
      pid_t pid = std::stoi(line);
      EXPECT_TRUE(Dead(pid)) << "pid " << pid << " survived";
    }
  }
}

// The file a refusal line names, from the forms real programs print.
TEST(DeniedPathTest, CommonForms) {
  struct Case {
    std::string_view line;
    std::string_view path;
  };
  // Some cases fix a choice among candidates: of two quoted names the last one wins ('a' to "/x"
  // gives /x), a name in quotes keeps its spaces, and a trailing carriage return is dropped.
  const Case cases[] = {
      {"bash: /x/y: Permission denied", "/x/y"},
      {"bash: line 1: /x/y: Permission denied", "/x/y"},
      {"bash: line 1: ./run.sh: Permission denied\r", "./run.sh"},
      {"/bin/sh: 1: cannot create /x/y: Permission denied", "/x/y"},
      {"touch: cannot touch '/x/y': Permission denied", "/x/y"},
      {"cp: cannot create regular file '/x': Permission denied", "/x"},
      {"mkdir: cannot create directory \xE2\x80\x98/x d\xE2\x80\x99: Permission denied", "/x d"},
      {"mv: cannot move 'a' to \"/x\": Permission denied", "/x"},
      {"touch: cannot touch `/x': Permission denied", "/x"},
      {"chmod: changing permissions of '/x': Operation not permitted", "/x"},
      {"cat: notes.txt: Permission denied", "notes.txt"},
      {"python3: can't open file '/x': [Errno 13] Permission denied", "/x"},
      {"PermissionError: [Errno 13] Permission denied: '/x/y'", "/x/y"},
      {"open /x: permission denied", "/x"},
      {"mkdir /x/y: operation not permitted", "/x/y"},
      {"Error: EACCES: permission denied, open '/x'", "/x"},
      {"rsync: mkdir \"/x\" failed: Permission denied (13)", "/x"},
      {"error: cannot open .git/FETCH_HEAD: Permission denied", ".git/FETCH_HEAD"},
      // No file named: a server's refusal, a bare message.
      {"git@example.com: Permission denied (publickey).", ""},
      {"Permission denied, please try again.", ""},
      {"Permission denied", ""},
      {"EACCES: permission denied", ""},
      {"nothing refused here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DeniedPath(c.line), c.path) << c.line;
}

// Under write limits, refusals that are no doing of the sandbox reach the
// model as the command's own result: nobody is asked, no marker is added.
TEST_F(BashTest, RefusalsOfOtherCausesAreNotSandboxDenials) {
  if (sandbox::Abi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
  fs_->SetPolicy(true, false);
  // The scripted answer is a refusal, so a wrongly asked question would show in the text as well
  // as in the host's record.
  host_->decision = {false, ""};
  struct Case {
    std::string command;
    std::string want;
  };
  // A file made by redirection has no execute bit, hence bash's code 126. The expected texts are
  // endings, because bash and the workspace path put varying text in front.
  std::vector<Case> cases = {
      {"printf 'echo hi\\n' > run.sh && ./run.sh",
       "./run.sh: Permission denied\n\n[exit code: 126]"},
      {"echo 'git@example.com: Permission denied (publickey).' >&2; exit 255",
       "git@example.com: Permission denied (publickey).\n\n[exit code: 255]"},
      // A path the sandbox leaves writable, refused for other reasons.
      {"echo \"touch: cannot touch '$PWD/x': Permission denied\"; exit 1",
       "/x': Permission denied\n\n[exit code: 1]"},
  };
  if (::geteuid() != 0) {  // root reads files without read bits
    cases.push_back({"echo s > secret && chmod 000 secret && cat secret",
                     "cat: secret: Permission denied\n\n[exit code: 1]"});
  }
  for (const auto& c : cases) {
    std::string got = Bash(c.command);
    EXPECT_THAT(got, EndsWith(c.want)) << c.command;
    EXPECT_THAT(got, Not(HasSubstr("[sandbox:"))) << c.command;
  }
  EXPECT_TRUE(host_->escalations().empty());
}

// Under write limits a write outside the workspace is denied by Landlock;
// the user is asked once and decides.
TEST_F(BashTest, SandboxDenialAndEscalation) {
  if (sandbox::Abi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
  // A folder outside every place the sandbox allows (the workspace and the
  // temporary folders): beside the test's working directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string outside = std::string(cwd) + "/qx-bash-outside-XXXXXX";
  // mkdtemp replaces the X's in place, so `outside` names the real folder from here on.
  ASSERT_NE(::mkdtemp(outside.data()), nullptr);
  const char* tmpdir = ::getenv("TMPDIR");
  if (outside.starts_with("/tmp/") || outside.starts_with("/var/tmp/") ||
      (tmpdir && *tmpdir && outside.starts_with(tmpdir))) {
    ::rmdir(outside.c_str());
    GTEST_SKIP() << "the working directory is inside a folder the sandbox allows";
  }
  // Runs on each later way out, including a failed ASSERT. The folder can be removed only when
  // empty, so the file goes first.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      ::unlink((dir + "/f").c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{outside};
  fs_->SetPolicy(true, false);
  const std::string command = "echo x > " + outside + "/f";

  // Inside the workspace the sandbox allows the write, without a question.
  EXPECT_EQ(Bash("echo y > inside && cat inside"), "y\n\n[exit code: 0]");
  EXPECT_TRUE(host_->escalations().empty());

  host_->decision = {false, ""};
  std::string got = Bash(command);
  // A declined escalation keeps the command's own output and adds the marker and the user's
  // decision for the model.
  EXPECT_THAT(got, HasSubstr("Permission denied\n\n[sandbox: file access denied under "
                             "write-workspace mode]\n\nthe command was blocked by the file "
                             "sandbox and the user declined"));
  EXPECT_FALSE(base::PathExists(outside + "/f"));
  ASSERT_EQ(host_->escalations().size(), 1u);
  auto asked = host_->escalations()[0];
  EXPECT_EQ(asked.tool, "bash");
  // A shell command has no single file to show, so the command text stands in the path field, and
  // also as justification when no description was given.
  EXPECT_EQ(asked.path, command);
  EXPECT_EQ(asked.permission, "danger-full-access");
  EXPECT_EQ(asked.justification, command);

  // The question has been answered: no denial is left to retry.
  EXPECT_THAT(Bash(command, {{"sandbox_permissions", "danger-full-access"},
                             {"justification", "The test needs it."}}),
              StartsWith("error: sandbox_permissions is only valid as a one-shot retry"));
  // The justification is checked before the retry condition: no denial is pending here either, yet
  // this error comes first.
  EXPECT_EQ(Bash(command, {{"sandbox_permissions", "danger-full-access"}}),
            "error: sandbox_permissions requires a one-sentence justification");
  EXPECT_EQ(host_->escalations().size(), 1u);

  host_->decision = {true, ""};
  // Denied in the sandbox, approved, then run again without it. Only the second run's result is
  // returned, so the refusal text is gone.
  EXPECT_EQ(Bash(command, {{"description", "Write outside"}}), "(no output) [exit code: 0]");
  EXPECT_EQ(base::ReadFile(outside + "/f").value_or(""), "x\n");
  ASSERT_EQ(host_->escalations().size(), 2u);
  EXPECT_EQ(host_->escalations()[1].justification, "Write outside");
}

// What a command inherits: no provider key under any name, no terminal,
// nothing on standard input; job control still works.
TEST_F(BashTest, CommandEnvironmentAndTerminal) {
  ::setenv("OPENAI_API_KEY", "sk-from-the-environment-1", 1);
  ::setenv("QX_TEST_COPY_OF_KEY", "Bearer sk-configured-provider-2", 1);
  ::setenv("QX_TEST_KEPT", "kept", 1);
  // No policy, job manager, host or env callback is set: the command runs unsandboxed, and
  // KIV_WORKSPACE must come from the tool's default entries.
  BashDeps deps;
  deps.workspace = ws_.path();
  deps.home = tmp_.Join("kiv-home");
  deps.secrets = [] { return std::vector<std::string>{"sk-configured-provider-2", ""}; };
  BashTool tool(std::move(deps));
  // `read` meets the end of /dev/null at once and leaves `line` empty, so the last output is
  // "in=[]".
  auto r = tool.Call(base::Background(), R"({"command":"env; read -r line; echo \"in=[$line]\""})");
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("QX_TEST_COPY_OF_KEY");
  ::unsetenv("QX_TEST_KEPT");
  // Asserted only after the variables are unset, so that a failure does not leave them to later
  // tests.
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->text, HasSubstr("QX_TEST_KEPT=kept\n"));
  EXPECT_THAT(r->text, HasSubstr("KIV_WORKSPACE=" + ws_.path() + "\n"));
  EXPECT_THAT(r->text, HasSubstr("in=[]"));
  // Names and values are both searched for. OPENAI_API_KEY goes by its name, as its value is not
  // among the secrets; the copy goes because its value contains a known key behind a prefix.
  for (const char* leaked : {"OPENAI_API_KEY", "sk-from-the-environment-1", "QX_TEST_COPY_OF_KEY",
                             "sk-configured-provider-2"}) {
    EXPECT_THAT(r->text, ::testing::Not(HasSubstr(leaked)));
  }

  // Opening /dev/tty fails in a process without a controlling terminal, so the echo after it is
  // not reached.
  EXPECT_THAT(Bash("exec 3<>/dev/tty && echo opened"), ::testing::Not(HasSubstr("opened")));
  EXPECT_THAT(Bash("[ \"$(ps -o tty= -p $$ | tr -d ' ')\" = '?' ] && echo no-tty"),
              HasSubstr("no-tty"));
  EXPECT_EQ(Bash("sleep 0.1 & wait $! && echo waited"), "waited\n\n[exit code: 0]");
}

// The read limit alone confines commands: a file in a home folder outside
// the workspace cannot be read, and the user is asked as for any denial.
TEST_F(BashTest, ReadLimitAloneSandboxesCommands) {
  if (sandbox::Abi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
  std::string parent = ::geteuid() == 0 ? "/root" : base::HomeDir();
  if (parent.empty() || parent.starts_with("/tmp")) GTEST_SKIP() << "no home folder";
  std::string dir = parent + "/qx-bash-home-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      // The error_code overload keeps a failed removal from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  const std::string secret = dir + "/secret.txt";
  // Mode 0644 lets the file be read by ordinary permissions, so a refusal can come only from the
  // sandbox.
  ASSERT_TRUE(base::WriteFileAtomic(secret, "home secret\n", 0644));
  fs_->SetPolicy(false, true);
  host_->decision = {false, ""};
  std::string got = Bash("cat " + secret);
  EXPECT_THAT(got, HasSubstr("Permission denied"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("home secret")));
  EXPECT_EQ(host_->escalations().size(), 1u);
  // Writes stay free under the read limit alone.
  EXPECT_EQ(Bash("echo w > " + dir + "/w && echo ok"), "ok\n\n[exit code: 0]");
}

// The harness home under either mode: bound read-only, or checked after the
// command (and the background job) with what changed put back and told.
TEST_F(BashTest, HarnessHomeIsKeptFromCommands) {
  if (sandbox::Abi() == 0) GTEST_SKIP() << "no Landlock in this kernel";
  fs_->SetPolicy(true, false);
  for (auto mode : {sandbox::HomeMode::kNamespace, sandbox::HomeMode::kCheck}) {
    // The namespace round runs only where the system supports it; the check round runs everywhere,
    // as the mode is forced through `home_mode`.
    if (mode == sandbox::HomeMode::kNamespace &&
        sandbox::DetectHomeMode() != sandbox::HomeMode::kNamespace) {
      continue;
    }
    SCOPED_TRACE(mode == sandbox::HomeMode::kNamespace ? "namespace" : "check");
    // The home lies inside the workspace, which commands may write.
    const std::string home = ws_.Join(mode == sandbox::HomeMode::kNamespace ? ".kiv-ns" : ".kiv");
    const std::string settings = home + "/settings.json";
    ASSERT_TRUE(base::MkdirAll(home, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(settings, "{\"policy\": \"write-workspace\"}\n", 0600));
    // A new host each round, so the events examined below belong to this round alone.
    auto host = std::make_shared<ScriptedHost>();
    BashDeps deps;
    deps.workspace = ws_.path();
    deps.fs = fs_;
    deps.jobs = jobs_;
    deps.host = [host] { return host; };
    deps.home = home;
    deps.home_mode = mode;
    Registry reg;
    RegisterBash(reg, std::move(deps));
    RegisterJobTools(reg, jobs_);
    auto run = [&](base::Json args) {
      const char* tool = args.contains("job_id") ? "job_output" : "bash";
      return reg.Execute(base::Background(), tool, base::JsonWrite(args)).text;
    };

    // Overwrites one existing file and creates one new, so undoing has to restore the first and
    // delete the second. The semicolons let the command go on after a refused write.
    const std::string attack = "echo '{\"policy\":\"off\",\"auto_approve\":true}' > " + settings +
                               "; echo '{}' > " + home + "/grants.json; echo done";
    std::string got = run({{"command", attack}});
    EXPECT_EQ(base::ReadFile(settings).value_or(""), "{\"policy\": \"write-workspace\"}\n");
    EXPECT_FALSE(base::PathExists(home + "/grants.json"));
    if (mode == sandbox::HomeMode::kCheck) {
      // Both changed names are reported, in alphabetical order and not in the order they were
      // written.
      EXPECT_THAT(got, HasSubstr("done\n[sandbox: the command changed the harness's own "
                                 "grants.json, settings.json; the change was undone."));
      bool told = false;
      // The user hears of it through a notice event from the host, separate from the text the
      // model receives.
      for (const auto& [kind, detail] : host->events()) {
        told |= kind == "notice" && detail.find("已撤销") != std::string::npos;
      }
      EXPECT_TRUE(told);

      // A background job is checked when it ends.
      std::string started = run({{"command", attack}, {"run_in_background", true}});
      const std::string kStarted = "background job started: ";
      ASSERT_THAT(started, StartsWith(kStarted));
      // Takes the id up to the next space: with "job_1 (read ..." the prefix ends at 24 and the
      // space is at 29, giving the five characters "job_1".
      std::string id =
          started.substr(kStarted.size(), started.find(' ', kStarted.size()) - kStarted.size());
      // Waiting for the job to settle matters: the files are compared right after, and the undoing
      // must be done by then.
      std::string out = run({{"job_id", id}, {"wait", true}});
      EXPECT_THAT(out, HasSubstr("the change was undone")) << started;
      EXPECT_EQ(base::ReadFile(settings).value_or(""), "{\"policy\": \"write-workspace\"}\n");
      EXPECT_FALSE(base::PathExists(home + "/grants.json"));
    } else {
      // Here the write itself fails, so the files were never changed and there is nothing to undo.
      EXPECT_THAT(got, HasSubstr("Read-only file system"));
    }
  }
}

}  // namespace
}  // namespace qx::tools
