#include "harness/tui/history.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tui {
namespace {

using tools::testutil::TempDir;

std::vector<std::string> FileLines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  auto lines = base::Split(*text, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(LineHistoryTest, AddKeepsOneEntryPerRepeatAndSkipsEmpty) {
  TempDir dir;
  LineHistory h(dir.Join("home"));
  h.Load();
  for (const char* line : {"a", "a", "", "b", "a"}) h.Add(line);
  EXPECT_EQ(h.Items(), (std::vector<std::string>{"a", "b", "a"}));
  const std::string path = dir.Join("home/history");
  EXPECT_EQ(FileLines(path), (std::vector<std::string>{"a", "b", "a"}));
  // A line can hold a pasted secret: the file is the user's alone.
  EXPECT_EQ(Mode(path), 0600u);

  LineHistory again(dir.Join("home"));
  again.Load();
  EXPECT_EQ(again.Items(), h.Items());
}

TEST(LineHistoryTest, AnOlderFileIsClosedToOthers) {
  TempDir dir;
  dir.Write("history", "old\n");
  ASSERT_EQ(::chmod(dir.Join("history").c_str(), 0644), 0);
  LineHistory h(dir.path());
  h.Load();
  h.Add("new");
  EXPECT_EQ(Mode(dir.Join("history")), 0600u);
  EXPECT_EQ(FileLines(dir.Join("history")), (std::vector<std::string>{"old", "new"}));
}

TEST(LineHistoryTest, LoadsTheNewest500AndRewritesPast5000) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 5000; ++i) text += "line " + std::to_string(i) + "\n\n";
  dir.Write("history", text);
  LineHistory h(dir.path());
  h.Load();
  ASSERT_EQ(h.Items().size(), 500u);
  EXPECT_EQ(h.Items().front(), "line 4501");
  EXPECT_EQ(h.Items().back(), "line 5000");
  // The file holds 5,000 lines: the next one takes it past the limit and
  // it is replaced by the newest 500.
  h.Add("line 5001");
  auto lines = FileLines(dir.Join("history"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 4502");
  EXPECT_EQ(lines.back(), "line 5001");
  EXPECT_EQ(Mode(dir.Join("history")), 0600u);
  h.Add("line 5002");
  EXPECT_EQ(FileLines(dir.Join("history")).size(), 501u);
}

TEST(LineHistoryTest, BrowsingKeepsTheDraft) {
  LineHistory h;
  for (const char* line : {"one", "two"}) h.Add(line);
  struct Step {
    bool up;
    std::string current;  // the input line before the key (Up only)
    std::optional<std::string> want;
  };
  const Step steps[] = {
      {false, "", std::nullopt},    // at the end already
      {true, "draft", "two"},       // the draft is kept
      {true, "two", "one"},         //
      {true, "one", std::nullopt},  // at the oldest
      {false, "", "two"},           //
      {false, "", "draft"},         // back at the end
      {false, "", std::nullopt},    //
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(s.up ? h.Up(s.current) : h.Down(), s.want);
  }
  // A new line starts browsing again from the end with no draft.
  h.Up("x");
  h.Add("three");
  EXPECT_EQ(h.Down(), std::nullopt);
  EXPECT_EQ(h.Up(""), "three");
  EXPECT_EQ(h.Down(), "");
}

}  // namespace
}  // namespace qx::tui
