#include "harness/tools/todo.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qx::tools {
namespace {

TEST(TodoTest, RulesResultsAndEvents) {
  TodoState state;
  std::vector<std::string> events;
  state.SetOnChange([&](const std::vector<Todo>& items, bool is_null) {
    events.push_back(TodosJson(items, is_null));
  });
  struct Case {
    std::string args;
    std::string want;   // result text or "error: ..."
    std::string event;  // the reported list; empty when nothing changes
  };
  const std::vector<Case> cases = {
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"in_progress"}]})",
       "todo list updated (2 items)",
       R"([{"content":"a","status":"pending"},{"content":"b","status":"in_progress"}])"},
      {R"({"todos":[{"content":"x","status":"done"}]})",
       "error: invalid status \"done\" (use pending|in_progress|completed)", ""},
      {R"({"todos":[{"content":"x","status":"PENDING"}]})",
       "error: invalid status \"PENDING\" (use pending|in_progress|completed)", ""},
      {R"({"todos":[{"content":" \n","status":"pending"}]})",
       "error: todo content must not be empty", ""},
      {R"({"todos":[{"content":"d","status":"pending"},{"content":"d","status":"completed"}]})",
       "error: duplicate todo content \"d\"", ""},
      {R"({"todos":[{"content":" d ","status":"completed"}]})", "todo list updated (1 item)",
       R"([{"content":" d ","status":"completed"}])"},
      {R"({"todos":[]})", "todo list updated (0 items)", "[]"},
      {R"({})", "todo list updated (0 items)", "null"},
      {R"({"todos":"a"})", "error: invalid arguments", ""},
  };
  for (const Case& c : cases) {
    // Leaves only this call's reports to compare, as the state and its callback are shared by all
    // cases.
    events.clear();
    auto r = TodoWriteTool(state, base::Background(), c.args);
    std::string got = r ? r->text : "error: " + r.error().Message();
    // Only the length of want is compared, so a case passes when the reply merely begins with its
    // text.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.args;
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.args;
    } else {
      EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.args;
    }
  }
  // A refused call keeps the list in place.
  ASSERT_TRUE(TodoWriteTool(state, base::Background(),
                            R"({"todos":[{"content":"keep","status":"pending"}]})"));
  // The status check fails before Replace is reached, so "keep" must survive.
  ASSERT_FALSE(TodoWriteTool(state, base::Background(),
                             R"({"todos":[{"content":"n","status":"nope"}]})"));
  ASSERT_EQ(state.Items().size(), 1u);
  EXPECT_EQ(state.Items()[0].content, "keep");
  state.Clear();
  EXPECT_EQ(events.back(), "null");
  EXPECT_TRUE(state.Items().empty());
}

// Writers on several threads: every change is reported whole and in the
// order the list took it, so the last report is the list that stays.
TEST(TodoTest, ConcurrentWritersReportInOrder) {
  TodoState state;
  std::vector<std::string> events;  // guarded by the state's own lock
  state.SetOnChange([&](const std::vector<Todo>& items, bool is_null) {
    events.push_back(TodosJson(items, is_null));
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; state outlives the
    // threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each call sends one item with its own text, such as "3-199", so no two reports are alike
        // and a wrong last one shows.
        std::string args = R"({"todos":[{"content":")" + std::to_string(t) + "-" +
                           std::to_string(i) + R"(","status":"pending"}]})";
        EXPECT_TRUE(TodoWriteTool(state, base::Background(), args));
      }
    });
  }
  // After the joins no writer is left, so events can be read without the state's lock.
  for (auto& th : threads) th.join();
  // 4 threads with 200 calls each make 800 reports.
  ASSERT_EQ(events.size(), 800u);
  EXPECT_EQ(events.back(), TodosJson(state.Items(), false));
}

}  // namespace
}  // namespace qx::tools
