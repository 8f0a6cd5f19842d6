// The file tools as the model meets them: an agent with the real tools and
// policy, driven by the scripted provider over loopback. The assertions read
// the tool results from the next request the model was sent.
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/agent/agent.h"
#include "harness/llm/client.h"
#include "harness/tools/file_tools.h"
#include "harness/tools/fs_testutil.h"
#include "testing/fakeprovider/fake_provider.h"

namespace qx {
namespace {

using fake::Reply;
using namespace std::chrono_literals;

TEST(FsToolsE2ETest, RefusedWriteAndGrepReachTheModel) {
  tools::testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string outside = dir.Join("outside.txt");
  dir.Write("ws/src/a.txt", "hello\nworld\r\nhello again\n");
  dir.Write("ws/b.txt", "nothing\n");

  fake::Provider provider;
  ASSERT_TRUE(provider.Start());
  auto client = llm::NewClient("fake", provider.BaseURL(), "key", "test-model");
  client->SetRetryPause(1ms);
  agent::AgentOptions opts;
  opts.client = client;
  opts.system_text = "You are a test.\n";
  agent::Agent agent(std::move(opts));
  // A harness without a host: the write outside cannot be approved.
  auto fs = tools::NewFsPolicy(ws, true, false, nullptr, dir.Join("home/grants.json"));
  tools::RegisterFileTools(
      agent.registry(),
      tools::FileToolDeps{ws, fs, std::make_shared<tools::testutil::MemoryArtifacts>()});

  base::Json write_args = {{"file_path", outside}, {"content", "x"}};
  provider.Enqueue(Reply()
                       .ToolCall(0, "w1", "write", base::JsonWrite(write_args))
                       .ToolCall(1, "g1", "grep", R"({"pattern":"^hel+o"})"));
  provider.Enqueue(Reply::Text("done"));

  auto out = agent.Run(base::Background(), "write outside, then grep");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "done");

  auto reqs = provider.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  base::Json msgs = reqs[1].Json()["messages"];
  std::map<std::string, std::string> results;
  for (const auto& m : msgs) {
    if (m.value("role", "") == "tool") results[m["tool_call_id"]] = m["content"];
  }
  EXPECT_EQ(results["w1"],
            "error: [sandbox: file access denied under write-workspace mode] path \"" + outside +
                "\" is outside the workspace \"" + ws +
                "\"; to write it, user approval is required and was not granted (or no host is "
                "available) \xE2\x80\x94 this is final for this file");
  EXPECT_EQ(results["g1"], "src/a.txt\n1:hello\n3:hello again");
  EXPECT_FALSE(base::PathExists(outside));

  // The tools offered to the model are the catalogue's file tools.
  std::vector<std::string> offered;
  base::Json first = reqs[0].Json();
  for (const auto& t : first["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_THAT(offered, ::testing::ElementsAre("edit", "glob", "grep", "read", "write"));
}

}  // namespace
}  // namespace qx
