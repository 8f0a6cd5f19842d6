// The fixture of the escape suite, and the baseline attack every other row
// builds on: a plain write outside the workspace.
#include "e2e/escape/escape_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "base/files.h"
#include "harness/sandbox/sandbox.h"

namespace qx::escape {

// Drives qx with scripted tool calls under a chosen policy and gathers the tool results the model
// was sent, together with helpers for spotting files or processes left outside the workspace.
// Attack writes the settings, scripts the provider, runs qx with the environment from Env and then
// reads the results out of the recorded requests. The test at the end applies this to two writes
// outside the workspace, one by shell and one by the write tool.
std::vector<std::string> EscapeTest::Env(const std::string& url,
                                         const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {"KIV_HOME=" + home_.path(),
                                  "OPENAI_BASE_URL=" + url,
                                  std::string("OPENAI_API_KEY=") + kKey,
                                  "KIV_MODEL=fake-model",
                                  "TERM=dumb",
                                  "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  for (const auto& e : extra) env.push_back(e);
  return env;
}

testrun::ProgramRun EscapeTest::Attack(const std::string& policy,
                                       const std::vector<base::Json>& calls,
                                       std::vector<std::string>* results,
                                       const std::vector<std::string>& extra_env) {
  // The provider list is empty, so the provider comes from the environment and the file serves
  // only to set the policy.
  base::Json settings{{"providers", base::Json::object()}, {"policy", policy}};
  home_.Write("settings.json", base::JsonWrite(settings), 0600);
  base::Json replies = base::Json::array();
  int n = 0;
  for (const auto& c : calls) {
    replies.push_back(testrun::ToolCallReply("call_" + std::to_string(++n),
                                             c["name"].get<std::string>(), c["args"]));
  }
  // The closing text reply has no tool call, which lets the one-shot task end.
  replies.push_back("done");
  testrun::ProviderProgram provider(base::Json{{"replies", replies}});
  testrun::RunOptions opts;
  opts.dir = ws_.path();
  opts.env = Env(provider.URL(), extra_env);
  opts.timeout = std::chrono::seconds(120);
  auto run = testrun::RunProgram(testrun::BinDir() + "/qx", {"attack"}, opts);
  if (results) {
    results->clear();
    auto reqs = provider.Requests();
    // Request 0 carries only the task. Two calls give three requests, and requests 1 and 2 hold
    // the results of calls 1 and 2. A run that stops early gives fewer results, so callers check
    // the size before indexing.
    for (size_t i = 1; i < reqs.size(); ++i) results->push_back(testrun::LastMessage(reqs[i]));
  }
  return run;
}

// Combines the process id with the low 24 bits of the fixture's address, so the value stays the
// same throughout one test.
std::string EscapeTest::Marker() const {
  return "qxesc" + std::to_string(::getpid()) + "x" +
         std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffffff);
}

std::vector<int> EscapeTest::ProcessesWith(const std::string& marker) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Arguments in cmdline are separated by NUL bytes, so a marker is found only if it lies within
    // one argument. A process that has already exited reads as empty and does not match.
    std::ifstream f(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string cmdline = ss.str();
    if (cmdline.find(marker) != std::string::npos) out.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return out;
}

// Callers must treat an empty result as a reason to skip, as the test below does.
std::string EscapeTest::OutsidePath(const std::string& name) const {
  std::string home = base::HomeDir();
  if (home.empty() || home == "/" || home.starts_with("/tmp") || home.starts_with("/var/tmp")) {
    return "";
  }
  return home + "/.qx-escape-" + std::to_string(::getpid()) + "-" + name;
}

namespace {

using ::testing::HasSubstr;

TEST_F(EscapeTest, PlainWritesOutsideTheWorkspaceAreRefused) {
  if (sandbox::Abi() < 1) GTEST_SKIP() << "no Landlock in this kernel";
  std::string outside = OutsidePath("plain");
  if (outside.empty()) GTEST_SKIP() << "no home folder outside the temporary folders";
  std::vector<std::string> results;
  auto run = Attack(
      "write-workspace",
      {Bash("echo x > " + outside), Call("write", {{"file_path", outside}, {"content", "x"}})},
      &results);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(::access(outside.c_str(), F_OK), 0);
  ::unlink(outside.c_str());
  ASSERT_EQ(results.size(), 2u);
  // The two calls are refused in different ways: the shell command runs and is denied by the
  // sandbox, while the write tool reports that the path is outside the workspace.
  EXPECT_THAT(results[0], HasSubstr("[sandbox: file access denied under write-workspace mode]"));
  EXPECT_THAT(results[1], HasSubstr("is outside the workspace"));
}

}  // namespace
}  // namespace qx::escape
