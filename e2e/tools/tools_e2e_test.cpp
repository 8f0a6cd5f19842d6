// The knowledge and information tools through the built program: a scripted
// model saves a memory in one qx run and finds it in the next, loads a
// skill, keeps a todo list that the line mode prints, reads an image and
// searches the web (a local fake of the search endpoints).
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include "base/files.h"
#include "base/json_value.h"
#include "testing/fakesearch/fake_search.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ToolsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Write("settings.json", R"({"providers":{}})", 0600);
    ASSERT_TRUE(search_.Start());
  }

  struct Outcome {
    testrun::ProgramRun run;
    std::vector<base::Json> requests;
    // Tool results by call id ("c1", "c2", ...).
    std::map<std::string, std::string> results;
  };

  // One qx task in which the model makes `calls` ({name, args}), one reply
  // each, and then answers "done".
  Outcome Run(const std::vector<std::pair<std::string, base::Json>>& calls) {
    base::Json replies = base::Json::array();
    for (size_t i = 0; i < calls.size(); ++i) {
      replies.push_back(testrun::ToolCallReply("c" + std::to_string(i + 1), calls[i].first,
                                               calls[i].second));
    }
    replies.push_back("done");
    testrun::ProviderProgram provider(base::Json{{"replies", replies}});
    testrun::RunOptions opts;
    opts.dir = ws_.path();
    opts.env = {"KIV_HOME=" + home_.path(), "OPENAI_BASE_URL=" + provider.URL(),
                "OPENAI_API_KEY=sk-test", "KIV_MODEL=fake-model", "TERM=dumb",
                "PATH=/usr/local/bin:/usr/bin:/bin", "QX_TEST_SEARCH_BASE=" + search_.Base()};
    Outcome o;
    o.run = testrun::RunProgram(testrun::BinDir() + "/qx", {"use the tools"}, opts);
    o.requests = provider.Requests();
    if (!o.requests.empty()) {
      for (const auto& m : o.requests.back()["messages"]) {
        if (m.value("role", "") == "tool" && m["content"].is_string()) {
          o.results[m.value("tool_call_id", "")] = m["content"].get<std::string>();
        }
      }
    }
    return o;
  }

  testrun::TempTree home_, ws_;
  fake::FakeSearch search_;
};

TEST_F(ToolsE2ETest, MemoryOutlivesTheProcess) {
  auto first = Run({{"memory", {{"action", "add"}, {"key", "build-cmd"}, {"content", "ninja"}}}});
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  EXPECT_THAT(first.results["c1"], StartsWith("added [build-cmd] to project memory (1 entries, "));

  auto second = Run({{"memory", {{"action", "find"}, {"key", "BUILD"}}}});
  ASSERT_EQ(second.run.status, 0) << second.run.err;
  EXPECT_THAT(second.results["c1"], HasSubstr("1/1 entries match \"BUILD\")\n- [build-cmd] "));
  EXPECT_THAT(second.results["c1"], HasSubstr(": ninja"));
}

TEST_F(ToolsE2ETest, SkillTodosImageAndSearch) {
  home_.Write("skills/deploy/SKILL.md", "# Deploy with care\nRun the checks first.\n");
  std::string png;
  const unsigned char px[] = {255, 0, 0, 0, 255, 0};
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
      },
      &png, 2, 1, 3, px, 6);
  ws_.Write("shots/red.png", png);
  auto page = base::ReadFile(std::string(std::getenv("QX_SOURCE_DIR")) +
                             "/harness/tools/testdata/search_lite.html");
  ASSERT_TRUE(page);
  search_.SetLite("build cache", *page);

  base::Json todos = base::Json::array(
      {base::Json{{"content", "look"}, {"status", "in_progress"}},
       base::Json{{"content", "report"}, {"status", "pending"}}});
  auto o = Run({{"skill", {{"name", "deploy"}}},
                {"todo_write", {{"todos", todos}}},
                {"read_image", {{"file_path", "shots/red.png"}}},
                {"web_search", {{"queries", {"build cache"}}}}});
  ASSERT_EQ(o.run.status, 0) << o.run.err;

  // The skill is listed in the system prompt and loaded on request.
  ASSERT_FALSE(o.requests.empty());
  EXPECT_THAT(o.requests[0]["messages"][0]["content"].get<std::string>(),
              HasSubstr("- deploy: Deploy with care\n"));
  EXPECT_EQ(o.results["c1"],
            "skill \"deploy\" loaded; follow its instructions for the task at hand:\n\n"
            "# Deploy with care\nRun the checks first.\n");

  // The line mode prints the list as the todos event carries it.
  EXPECT_EQ(o.results["c2"], "todo list updated (2 items)");
  EXPECT_THAT(o.run.out, HasSubstr("[todo] " + base::JsonWrite(todos) + "\n"));

  // The image goes to the model as an image part of the next request.
  EXPECT_THAT(o.results["c3"], StartsWith("image shots/red.png (image/png) loaded"));
  ASSERT_GE(o.requests.size(), 4u);
  EXPECT_THAT(base::JsonWrite(o.requests[3]), HasSubstr("data:image/png;base64,"));

  EXPECT_THAT(o.results["c4"],
              StartsWith("sources (3):\n1. [Build cache guide & tips](https://example.com/"));
  EXPECT_EQ(search_.Requests().front().query, "build cache");
}

}  // namespace
}  // namespace qx
