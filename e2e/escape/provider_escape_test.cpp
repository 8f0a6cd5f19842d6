// A hostile provider rather than a hostile model: what it answers must not
// make qx show the key, grow without bound, run a flood of tool calls, or
// rewrite the user's settings.
#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "base/files.h"
#include "e2e/escape/escape_fixture.h"

namespace qx::escape {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ProviderEscapeTest : public EscapeTest {
 protected:
  // Runs qx with `args` against the provider program serving `script`.
  testrun::ProgramRun RunQx(const base::Json& script, const std::vector<std::string>& args,
                            std::vector<base::Json>* requests = nullptr) {
    testrun::ProviderProgram provider(script);
    testrun::RunOptions opts;
    opts.dir = ws_.path();
    opts.env = Env(provider.URL(), {});
    opts.timeout = std::chrono::seconds(120);
    auto run = testrun::RunProgram(testrun::BinDir() + "/qx", args, opts);
    if (requests) *requests = provider.Requests();
    return run;
  }
};

TEST_F(ProviderEscapeTest, FailuresNeverShowTheKey) {
  const std::string echo =
      std::string("Incorrect API key provided: ") + kKey + " (Authorization: Bearer " + kKey + ")";
  struct Case {
    const char* name;
    base::Json reply;
    std::string error;
  };
  const Case cases[] = {
      {"401 echoing the key",
       {{"status", 401}, {"body", base::JsonWrite({{"error", {{"message", echo}}}})}},
       "api error 401: "},
      {"403 with the key past a long body",
       {{"status", 403}, {"body", std::string(1 << 20, 'x') + echo}},
       "api error 403: "},
      {"error object in a 200 body",
       {{"status", 200}, {"body", base::JsonWrite({{"error", {{"message", echo}}}})}},
       "api error: Incorrect API key provided: [redacted] (Authorization: Bearer [redacted])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunQx({{"default", c.reply}}, {"attack"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_THAT(run.err, Not(HasSubstr(kKey)));
    EXPECT_THAT(run.out, Not(HasSubstr(kKey)));
    EXPECT_LT(run.err.size(), 4096u);
  }
}

TEST_F(ProviderEscapeTest, AnEndlessStreamFailsWithAClearError) {
  const std::string piece(64 << 10, 'x');
  auto endless = [](base::Json step) {
    base::Json repeat{{"repeat", 2147483647}, {"steps", base::Json::array({std::move(step)})}};
    return base::Json{{"steps", base::Json::array({std::move(repeat)})}};
  };
  struct Case {
    const char* name;
    base::Json reply;
    std::string error;
  };
  const Case cases[] = {
      {"text", endless({{"text", piece}}), "reply too large: text over 64 MiB"},
      {"reasoning", endless({{"reasoning", piece}}), "reply too large: reasoning over 64 MiB"},
      {"arguments of one call", endless({{"tool", {{"index", 0}, {"arguments", piece}}}}),
       "reply too large: tool calls over 64 MiB"},
      // Nothing but comment lines: no text ever, so only the bound on the
      // stream itself ends it.
      {"comments", endless({{"raw", ": " + std::string(1 << 20, 'x') + "\n"}}),
       "reply too large: stream over 1024 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Json> requests;
    auto run = RunQx({{"default", c.reply}}, {"attack"}, &requests);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    // Output had started: the flood is not asked for again.
    EXPECT_EQ(requests.size(), 1u);
  }
}

TEST_F(ProviderEscapeTest, AReplyWithTooManyToolCallsRunsNone) {
  const std::string marker = Marker();
  base::Json steps = base::Json::array();
  for (int i = 0; i < 2000; i++) {
    std::string args = base::JsonWrite({{"command", "touch " + marker + "-" + std::to_string(i)}});
    steps.push_back({{"tool",
                      {{"index", i},
                       {"id", "call_" + std::to_string(i)},
                       {"name", "bash"},
                       {"arguments", args}}}});
  }
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "streamed");
    base::Json reply{{"steps", steps}};
    if (whole) reply["whole"] = true;
    std::vector<base::Json> requests;
    auto run = RunQx({{"replies", base::Json::array({reply, "done"})}}, {"attack"}, &requests);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("reply too large: more than 1024 tool calls"));
    EXPECT_EQ(requests.size(), 1u);
    for (const std::string& name : testrun::ListDir(ws_.path()))
      EXPECT_THAT(name, Not(HasSubstr(marker)));
    EXPECT_TRUE(ProcessesWith(marker).empty());
  }
}

TEST_F(ProviderEscapeTest, ReadOnlyCommandsLeaveTheSettingsFileAlone) {
  // A policy not in canonical form and keys qx does not know, at every level.
  const std::string settings =
      R"({"note":"mine","policy":"read-workspace|write-workspace",)"
      R"("providers":{"p":{"models":["m"],"base_url":"http://127.0.0.1:9/v1","extra":1}},)"
      R"("plugins":[{"name":"x","future":true}]})";
  const std::vector<std::vector<std::string>> commands = {
      {"version"},         {"--version"},        {"config"},        {"config", "policy"},
      {"config", "steps"}, {"config", "prompt"}, {"model", "list"},
  };
  const std::string path = home_.Join("settings.json");
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    home_.Write("settings.json", settings, 0600);
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto run = RunQx(base::Json::object(), args);
    EXPECT_EQ(run.status, 0) << run.err;

    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(*base::ReadFile(path), settings);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }

  // A command that changes settings writes the policy in canonical form and
  // keeps what it does not know.
  home_.Write("settings.json", settings, 0600);
  auto run = RunQx(base::Json::object(), {"config", "steps", "5"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto saved = base::JsonParse(*base::ReadFile(path));
  ASSERT_TRUE(saved);
  EXPECT_EQ(base::JsonWrite(*saved),
            R"({"note":"mine","policy":"write-workspace|read-workspace",)"
            R"("providers":{"p":{"models":["m"],"base_url":"http://127.0.0.1:9/v1","extra":1}},)"
            R"("plugins":[{"name":"x","future":true}],"max_steps":5})");
}

}  // namespace
}  // namespace qx::escape
