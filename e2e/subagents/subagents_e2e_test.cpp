// Delegation as a user meets it: a one-shot task whose model hands work to a
// background sub-agent, waits for its settle notice and then answers.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "harness/tools/fs_testutil.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using tools::testutil::TempDir;

// The user text of every message of a request, in order.
std::vector<std::string> UserTexts(const base::Json& request) {
  std::vector<std::string> out;
  for (const auto& m : request["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"]);
  }
  return out;
}

TEST(SubagentsE2E, OneShotTaskCollectsItsBackgroundSubagent) {
  TempDir home, ws;
  // The root's next step and the child's only step run at the same time,
  // so they get the same reply whichever comes first.
  base::Json script = {
      {"replies",
       {testrun::ToolCallReply("call_1", "subagent",
                               {{"description", "summarise notes"},
                                {"prompt", "Summarise the notes in notes.txt"}}),
        "Notes summarised.", "Notes summarised.",
        "Final: the notes say hello."}}};
  testrun::ProviderProgram provider(script);
  testrun::RunOptions opts;
  opts.dir = ws.path();
  opts.env = {"KIV_HOME=" + home.path(), "OPENAI_BASE_URL=" + provider.URL(),
              "OPENAI_API_KEY=sk-e2e", "KIV_MODEL=fake-model", "TERM=dumb"};
  auto r = testrun::RunProgram(testrun::BinDir() + "/qx", {"summarise", "my", "notes"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("[info] your background subagent settled — id: agent_1_"));
  EXPECT_THAT(r.out, HasSubstr(", label: summarise notes, outcome: completed\n"));
  EXPECT_THAT(r.out, EndsWith("Final: the notes say hello.\n"));

  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // One of the two middle requests is the child's: its own prompt, only
  // the delegated task.
  int child = 0;
  for (int i : {1, 2}) {
    std::string system = reqs[i]["messages"][0]["content"];
    if (system.find("background subagent (label \"summarise notes\")") == std::string::npos) continue;
    ++child;
    EXPECT_EQ(UserTexts(reqs[i]), std::vector<std::string>{"Summarise the notes in notes.txt"});
  }
  EXPECT_EQ(child, 1);
  // The collecting turn hands the settle notice to the model after its
  // request to collect.
  auto last = UserTexts(reqs[3]);
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2],
            "Collect the settled background results above and give the user your final "
            "consolidated answer now.");
  EXPECT_THAT(last.back(),
              HasSubstr("[system notice] your background subagent settled — id: agent_1_"));
  EXPECT_THAT(last.back(), HasSubstr("final assistant message:\nNotes summarised."));
}

}  // namespace
}  // namespace qx
