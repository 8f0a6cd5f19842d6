/*
 * Drives the memory tool as a caller would, with JSON arguments in and text out, and checks the
 * bytes left on disk. The fixture gives each test its own workspace and home, so both stores start
 * out missing. Args builds the arguments and Call runs the tool, folding errors into the returned
 * string so that tables of calls and texts can cover both outcomes. Where a test needs a store the
 * tool would not write itself, it puts the file in place directly.
 */
#include "base/json_value.h"
#include "harness/tools/memory.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using testutil::TempDir;

class MemoryTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so ws_ and home_ must stay above
  // deps_, which is built from their paths.
  MemoryTest() : deps_(MemoryDepsFor(ws_.path(), home_.path())) {}

  // The tool's text, or "error: " and its error.
  std::string Call(std::string_view args) {
    auto r = MemoryTool(deps_, base::Background(), args);
    if (!r) return "error: " + r.error().Message();
    return r->text;
  }
  // An empty parameter is left out of the object altogether, so Args("update", "k", "") sends no
  // content field. Writing through the JSON library also escapes newlines and quotes in the
  // values.
  std::string Args(std::string_view action, std::string_view key = "",
                   std::string_view content = "", std::string_view scope = "") {
    base::Json j = base::Json::object();
    j["action"] = action;
    if (!key.empty()) j["key"] = key;
    if (!content.empty()) j["content"] = content;
    if (!scope.empty()) j["scope"] = scope;
    return base::JsonWrite(j);
  }

  TempDir ws_;
  TempDir home_;
  MemoryDeps deps_;
};

// One session against fresh stores; every row runs on what the rows above
// left behind.
TEST_F(MemoryTest, ActionsAndTheirTexts) {
  const std::string d = MemoryDate();
  const std::string proj = deps_.project_path;
  const std::string user = deps_.user_path;
  struct Step {
    std::string args;
    std::string want;
  };
  // No row here writes anything, so the project store is still missing when the first real add
  // runs below. The last row asks to update a key that does not exist and still gets the content
  // error, because arguments are checked before the store is loaded.
  const std::vector<Step> steps = {
      {"{}", "error: action is required (list|find|add|update|delete)"},
      {Args("forget"), "error: invalid action \"forget\" (use list|find|add|update|delete)"},
      {Args("list"), "(both memory scopes are empty)"},
      {Args("list", "", "", "user"), "## user memory (" + user + ")\n(empty)"},
      {Args("list", "", "", "team"), "error: invalid scope \"team\" (use project|user)"},
      {Args("add", "k", "c", "team"), "error: invalid scope \"team\" (use project|user)"},
      {Args("add", "  ", "c"), "error: key is required (a short unique topic string)"},
      {Args("add", "a\nb", "c"), "error: key must be a single line"},
      {Args("add", "a\rb", "c"), "error: key must be a single line"},
      {Args("add", "k", " \n "), "error: content is required for add (one concise entry)"},
      {Args("update", "k", ""), "error: content is required for update"},
  };
  for (const Step& s : steps) EXPECT_EQ(Call(s.args), s.want) << s.args;
  std::string added = Call(Args("add", "  build-cmd ", " make -j2 \n"));
  // A missing file reads as "", which then fails the comparison with a readable difference.
  std::string file = base::ReadFile(proj).value_or("");
  EXPECT_EQ(file, "[\n  {\n    \"key\": \"build-cmd\",\n    \"content\": \"make -j2\",\n"
                  "    \"updated\": \"" + d + "\"\n  }\n]\n");
  // The reported size must be that of the indented file, final newline included.
  EXPECT_EQ(added, fmt::format("added [build-cmd] to project memory (1 entries, {} bytes)",
                               file.size()));

  // Order matters in this table: the list row counts on the three changes before it, and shows
  // that the updated build-cmd keeps its place ahead of zeta.
  const std::vector<Step> more = {
      {Args("add", "build-cmd", "x"),
       "error: key \"build-cmd\" already exists in project memory; use update to rewrite it"},
      {Args("update", "nope", "x"), "error: unknown key \"nope\" in project memory; list it first"},
      {Args("delete", "nope"), "error: unknown key \"nope\" in project memory; list it first"},
      {Args("find", " "),
       "error: key is required for find (a search term: exact key first, then substrings of keys "
       "or contents)"},
      {Args("add", "style", "tabs", "user"), ""},
      {Args("add", "zeta", "z"), ""},
      {Args("update", "build-cmd", "ninja"), ""},
      {Args("list"), "## project memory (" + proj + ", 2 entries)\n- [build-cmd] " + d +
                         ": ninja\n- [zeta] " + d + ": z\n\n\n## user memory (" + user +
                         ", 1 entries)\n- [style] " + d + ": tabs"},
      {Args("find", "nothing"), "no entries matching \"nothing\" in project memory (" + proj + ")"},
      {Args("delete", "build-cmd"), "deleted [build-cmd] from project memory (1 entries left)"},
      {Args("list", "", "", "project"),
       "## project memory (" + proj + ", 1 entries)\n- [zeta] " + d + ": z"},
  };
  for (const Step& s : more) {
    std::string got = Call(s.args);
    // An empty want asks only that the call succeed, which spares the table the byte counts in
    // those texts.
    if (s.want.empty()) {
      // rfind from position 0 can match only at the very start, so npos means that the text does
      // not begin with "error".
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << s.args << " -> " << got;
    } else {
      EXPECT_EQ(got, s.want) << s.args;
    }
  }
}

TEST_F(MemoryTest, KeysCountCodePointsAndAreTrimmed) {
  std::string k64, k65;
  // This character takes three bytes in UTF-8, so k64 is 192 bytes long; a limit counted in bytes
  // would refuse it.
  for (int i = 0; i < 64; ++i) k64 += "键";
  k65 = k64 + "键";
  EXPECT_EQ(Call(Args("add", k65, "c")), "error: key too long (max 64 characters)");
  EXPECT_EQ(Call(Args("add", k64, "c")).rfind("added [" + k64 + "]", 0), 0u);
  auto entries = LoadMemory(deps_.project_path, "project");
  ASSERT_TRUE(entries);
  // One entry also shows that the refused 65-character key left nothing behind.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().key, k64);
}

TEST_F(MemoryTest, CapCountsEscapesAndRefusesOneByteMore) {
  const std::string d = MemoryDate();
  // The file of one entry with key "k" and an empty content.
  const std::string frame =
      "[\n  {\n    \"key\": \"k\",\n    \"content\": \"\",\n    \"updated\": \"" + d +
      "\"\n  }\n]\n";
  // Every "<" is written as \u003c: six bytes.
  size_t room = kMemoryCap - frame.size();
  // The frame is 75 bytes, which leaves 4021: 670 escaped characters fill 4020 and a single "a"
  // the last one, so the file lands exactly on the cap.
  std::string content(room / 6, '<');
  content += std::string(room % 6, 'a');
  EXPECT_EQ(Call(Args("add", "k", content)),
            "added [k] to project memory (1 entries, 4096 bytes)");
  std::string file = base::ReadFile(deps_.project_path).value_or("");
  EXPECT_EQ(file.size(), kMemoryCap);
  EXPECT_NE(file.find("\\u003c"), std::string::npos);

  // One more plain byte makes 4097, the smallest size that must be refused.
  EXPECT_EQ(Call(Args("update", "k", content + "a")),
            "error: project memory would exceed the 4096-byte cap (4097 bytes, 1 entries); view "
            "it, then update or delete stale entries instead");
  EXPECT_EQ(Call(Args("add", "k2", "x")).rfind("error: project memory would exceed", 0), 0u);
  // Neither refusal may have touched the file, so it is compared byte for byte with the earlier
  // copy.
  EXPECT_EQ(base::ReadFile(deps_.project_path).value_or(""), file);
}

TEST_F(MemoryTest, ReadingAcceptsAnyKeyCaseAndEmptyForms) {
  struct Case {
    std::string file;
    std::string want;  // the list of the project store
  };
  const std::string p = deps_.project_path;
  // The error rows give only the start of the text, since the parser's own message follows it. The
  // rows cover the empty forms, field names in mixed case with an unknown field, a wrong outer
  // type, broken syntax and a wrong field type.
  const std::vector<Case> cases = {
      {"", "## project memory (" + p + ")\n(empty)"},
      {" \n\t", "## project memory (" + p + ")\n(empty)"},
      {"null", "## project memory (" + p + ")\n(empty)"},
      {R"([{"KEY":"a","Content":"b","UPDATED":"2020-01-02","extra":1}])",
       "## project memory (" + p + ", 1 entries)\n- [a] 2020-01-02: b"},
      {R"({"key":"a"})", "error: project memory file is corrupted (invalid JSON): "},
      {"[{", "error: project memory file is corrupted (invalid JSON): "},
      {R"([{"key":5}])", "error: project memory file is corrupted (invalid JSON): "},
  };
  for (const Case& c : cases) {
    ws_.Write(".kiv/memory.json", c.file);
    std::string got = Call(Args("list", "", "", "project"));
    // Cutting the result to the length of want makes this a prefix check for every row.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.file;
    if (c.want.rfind("error", 0) == 0) {
      EXPECT_NE(got.find("ask the user to fix or remove the file"), std::string::npos);
      // Every action on the scope fails alike, and nothing rewrites the file.
      for (std::string a : {Args("find", "a"), Args("add", "n", "c"), Args("delete", "a")}) {
        EXPECT_EQ(Call(a).substr(0, c.want.size()), c.want) << a;
      }
      // The failed add and delete must leave the broken file as it was, so that the user can still
      // repair it.
      EXPECT_EQ(ws_.Read(".kiv/memory.json"), c.file);
    }
  }
}

TEST_F(MemoryTest, ListTruncatesAStoreOverTheCap) {
  base::Json arr = base::Json::array();
  // The contents alone come to 25 times 200, or 5000 bytes, so even the compact form passes the
  // cap. The tool would refuse to save such a store, hence the direct write.
  for (int i = 0; i < 25; ++i) {
    arr.push_back({{"key", fmt::format("k{:02d}", i)},
                   {"content", std::string(200, 'x')},
                   {"updated", "2024-01-01"}});
  }
  ws_.Write(".kiv/memory.json", base::JsonWrite(arr, 2));
  std::string got = Call(Args("list", "", "", "project"));
  EXPECT_EQ(got.rfind("## project memory (" + deps_.project_path + ", 25 entries)\n", 0), 0u);
  // Numbering starts at k00, so the twentieth and last entry shown is k19. The two-digit numbers
  // keep the keys equally long.
  EXPECT_NE(got.find("- [k19] "), std::string::npos);
  EXPECT_EQ(got.find("- [k20] "), std::string::npos);
  // Of the two newlines, one ends the last entry's line and the other opens the notice, leaving
  // one blank line between them.
  EXPECT_TRUE(got.ends_with(
      "\n\n[truncated: store exceeds the 4096-byte cap, showing first 20 of 25 entries — update "
      "or delete to slim it]"));
}

TEST_F(MemoryTest, FindOrdersExactThenKeyThenContent) {
  // The file holds the content match first and the exact match last, so the expected order can
  // come only from the grouping and not from the store.
  ws_.Write(".kiv/memory.json", R"([
    {"key": "notes", "content": "the Ümlaut plan", "updated": "2024-01-01"},
    {"key": "ümlaut-rules", "content": "x", "updated": "2024-01-02"},
    {"key": "other", "content": "y", "updated": "2024-01-03"},
    {"key": "ümlaut", "content": "z", "updated": "2024-01-04"}
  ])");
  // The term is trimmed, and its case must be folded beyond ASCII for Ü to match ü. The heading
  // quotes it trimmed but in the case it was given.
  EXPECT_EQ(Call(Args("find", " ÜMLAUT ")),
            "## project memory (" + deps_.project_path +
                ", 3/4 entries match \"ÜMLAUT\")\n"
                "- [ümlaut] 2024-01-04: z\n"
                "- [ümlaut-rules] 2024-01-02: x\n"
                "- [notes] 2024-01-01: the Ümlaut plan (matched in content)");
}

// Two processes add to one store at once; the file lock keeps every entry.
TEST_F(MemoryTest, ConcurrentProcessesLoseNothing) {
  // Fifty entries of at most 75 bytes each stay below 3800 bytes, so the cap cannot cause a
  // refusal here.
  constexpr int kPerProcess = 25;
  std::vector<pid_t> kids;
  for (char who : {'a', 'b'}) {
    // Both children are started before either is waited for, so that their changes can overlap.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child reports through its exit status alone. It leaves by _exit, which runs no
      // destructors, so the fixture the parent still uses is not torn down from here.
      int failed = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        // The letter keeps the keys of the two processes apart, a0 to a24 and b0 to b24, so no add
        // fails as a duplicate.
        auto r = MemoryTool(deps_, base::Background(),
                            Args("add", fmt::format("{}{}", who, i), "v", "user"));
        failed += !r;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto entries = LoadMemory(deps_.user_path, "user");
  ASSERT_TRUE(entries);
  // A lost update would not show in the exit codes, as each add would still report success; only
  // the final count reveals it.
  EXPECT_EQ(entries->size(), 2u * kPerProcess);
}

}  // namespace
}  // namespace qx::tools
