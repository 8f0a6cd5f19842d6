/*
 * Tests the pattern code on its own and then the glob tool on real files. The GlobMatchTest cases
 * are tables of inputs and expected results that touch no files. The GlobToolTest fixture builds a
 * temporary workspace, gives its files fixed modification times, and runs the tool through a
 * Registry with JSON arguments, comparing the exact text that comes back. One test calls FindGlob
 * directly to check which entries are listed, before any formatting.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "base/strings.h"
#include "harness/tools/file_tools.h"
#include "harness/tools/fs_testutil.h"
#include "harness/tools/glob_match.h"

namespace qx::tools {
namespace {

using ::testing::ElementsAre;
using testutil::MemoryArtifacts;
using testutil::TempDir;

// The results are compared in order too, so these rows also fix the sequence of the alternatives.
TEST(GlobMatchTest, BraceExpansion) {
  std::string seven, eight;
  for (int i = 0; i < 7; ++i) seven += "{a,b}";
  // Seven two-way groups give 2^7 = 128 alternatives, the most that is still expanded here; the
  // eighth doubles that to 256.
  eight = seven + "{a,b}";
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"*.{ts,tsx}", {"*.ts", "*.tsx"}},
      {"{a}.txt", {"a.txt"}},
      {"x{}y", {"xy"}},
      {"{a,{b,c}}", {"a", "b", "c"}},
      {"{a,b}{c,d}", {"ac", "ad", "bc", "bd"}},
      {"{a,[b,c]}", {"a", "[b,c]"}},   // commas in a class do not split
      {"[{]{x,y}", {"[{]x", "[{]y"}},  // a brace in a class opens nothing
      {"\\{a,b}", {"\\{a,b}"}},        // an escaped brace neither
      {"x{a,b", {"x{a,b"}},            // no closing brace
      {"[{a,b}", {"[{a,b}"}},          // an unclosed class ends the scan
      {eight, {eight}},                // 256 alternatives: used as written
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandBraces(c.in), c.want) << c.in;
  EXPECT_EQ(ExpandBraces(seven).size(), 128u);
}

TEST(GlobMatchTest, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*.go", "c.go", true},
      {"*.go", "a/b/c.go", true},  // no "/": the base name at any depth
      {"*.go", "a/b/c.goo", false},
      {"src/*.go", "src/a.go", true},
      {"src/*.go", "src/x/a.go", false},
      {"src/**/*.go", "src/a.go", true},
      {"src/**/*.go", "src/x/y/a.go", true},
      {"src/**/*.go", "lib/src/a.go", false},
      {"**/*.h", "a.h", true},
      {"**/*.h", "x/y/a.h", true},
      {"**", "x/y/a.h", true},
      {"a/**/**/b", "a/b", true},
      {"*.{ts,tsx}", "x/a.tsx", true},
      {"*.{ts,tsx}", "x/a.ts", true},
      {"*.{ts,tsx}", "x/a.t", false},
      {"{a}.txt", "a.txt", true},
      {"/abs/*.go", "abs/a.go", false},
      {"./a.go", "a.go", false},
      {"?.go", "\xC3\xA9.go", true},  // one character, not one byte
      {"?.go", "ab.go", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[\\]]", "]", true},
      {"a\\*", "a*", true},
      {"a\\*", "ab", false},
      {"[", "[", false},  // malformed: matches nothing
      {"[]", "]", false},
      {"a\\", "a", false},
      {"*a*b*c", "xaybzc", true},
      {"*a*b*c", "xaybzcd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GlobPattern(c.pattern).Match(c.path), c.want) << c.pattern << " ~ " << c.path;
  }
}

// The rows with "[" and "{*.c}" mark the difference from GlobPattern: here a class is plain text
// and a star inside braces matches only itself.
TEST(GlobMatchTest, IncludeFilter) {
  struct Case {
    const char* glob;
    const char* name;
    bool want;
  } cases[] = {
      {"*.{js,jsx}", "a.js", true},
      {"*.{js,jsx}", "a.jsx", true},
      {"*.{js,jsx}", "a.ts", false},
      {"*.{js,jsx}", "a.js.map", false},
      {"*.\xC3\xA9", "caf\xC3\xA9", false},
      {"*.\xC3\xA9", "x.\xC3\xA9", true},
      {"?.c", "\xC3\xA9.c", true},
      {"[ab].c", "[ab].c", true},
      {"[ab].c", "a.c", false},
      {"a{b", "a{b", true},
      {"{*.c}", "*.c", true},
      {"{*.c}", "x.c", false},
      {"a.c", "abc", false},
  };
  for (const auto& c : cases) {
    auto f = IncludeFilter::Compile(c.glob);
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.glob;
    EXPECT_EQ((*f)->Match(c.name), c.want) << c.glob << " ~ " << c.name;
  }
}

// Each test gets a fresh fixture, and so its own folder, policy and registry.
class GlobToolTest : public ::testing::Test {
 protected:
  GlobToolTest() {
    ws_ = dir_.Mkdir("ws");
    // The grants file lies beside the workspace, not in it, so a search of the workspace cannot
    // list it.
    fs_ = NewFsPolicy(ws_, false, false, nullptr, dir_.Join("grants.json"));
    RegisterFileTools(registry_, FileToolDeps{ws_, fs_, artifacts_});
  }
  // Writes a file with a modification time `t` seconds after an epoch.
  void Touch(std::string_view rel, long t) {
    std::string p = dir_.Write(std::string("ws/") + std::string(rel), "x");
    // Explicit times make the expected order independent of how fast the files are written, and
    // let two files tie exactly.
    struct timespec ts[2] = {{1700000000 + t, 0}, {1700000000 + t, 0}};
    // A failed ASSERT leaves only Touch; the calling test goes on with the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  // Returns the text of successes and errors alike, so tests can compare an "error: ..." message
  // directly.
  std::string Glob(const base::Json& args) {
    return registry_.Execute(base::Background(), "glob", base::JsonWrite(args)).text;
  }

  // Declared first and so destroyed last, after the members that refer to the folder.
  TempDir dir_;
  std::string ws_;
  std::shared_ptr<FsPolicy> fs_;
  // Initialized before the constructor body runs, which hands it to the tools; tests keep this
  // pointer to look at what was saved.
  std::shared_ptr<MemoryArtifacts> artifacts_ = std::make_shared<MemoryArtifacts>();
  Registry registry_;
};

// The two files at time 5 tie and are ordered by path, and notes.txt, though newest, is filtered
// out by the pattern. With "path" set, results are relative to that folder, and a missing folder
// counts as no match, not as an error.
TEST_F(GlobToolTest, NewestFirstThenByPath) {
  Touch("old.go", 1);
  Touch("src/b.go", 5);
  Touch("src/a.go", 5);
  Touch("src/deep/c.go", 3);
  Touch("src/notes.txt", 9);
  EXPECT_EQ(Glob({{"pattern", "*.go"}}),
            "src/a.go\nsrc/b.go\nsrc/deep/c.go\nold.go\n(4 paths, modification-time order)");
  EXPECT_EQ(Glob({{"pattern", "src/*.go"}}),
            "src/a.go\nsrc/b.go\n(2 paths, modification-time order)");
  EXPECT_EQ(Glob({{"pattern", "*.go"}, {"path", "src/deep"}}),
            "c.go\n(1 path, modification-time order)");
  EXPECT_EQ(Glob({{"pattern", "*.go"}, {"path", "missing"}}), "no files matched");
  EXPECT_EQ(Glob({{"pattern", "*.rs"}}), "no files matched");
  EXPECT_EQ(Glob({{"pattern", ""}}), "error: pattern is required");
}

// Each entry that must be left out has a name that fits "*.txt", so only its kind or its folder
// can exclude it. The link to "a" is listed itself but not followed, or "link_to_dir.txt/file.txt"
// would appear as well.
TEST_F(GlobToolTest, FilesAndLinksButNoFoldersNorVersionControl) {
  Touch("a/file.txt", 1);
  dir_.Mkdir("ws/dir.txt");
  dir_.Symlink("a", "ws/link_to_dir.txt");
  dir_.Symlink("nowhere", "ws/dangling.txt");
  Touch(".git/config.txt", 2);
  Touch("sub/.hg/x.txt", 2);
  Touch("sub/.svn/x.txt", 2);
  Touch(".hidden.txt", 0);
  auto found = FindGlob(base::Background(), ws_, "*.txt");
  ASSERT_TRUE(found);
  std::vector<std::string> paths;
  for (const auto& m : *found) paths.push_back(m.path);
  // The links keep their creation time, which the test does not control, so paths are compared in
  // sorted order.
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ElementsAre(".hidden.txt", "a/file.txt", "dangling.txt", "link_to_dir.txt"));

  // A root that is itself a version-control folder is walked.
  auto inside = FindGlob(base::Background(), ws_ + "/.git", "*.txt");
  ASSERT_TRUE(inside);
  // Fatal, because the next line reads element 0.
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].path, "config.txt");
}

TEST_F(GlobToolTest, LongListGoesToArtifacts) {
  // One more than the 100 paths shown inline. The index is also the time, so f100.c is the newest
  // and f000.c the oldest.
  for (int i = 0; i < 101; ++i) Touch(fmt::format("f{:03}.c", i), i);
  std::string text = Glob({{"pattern", "*.c"}});
  std::vector<std::string> newest;
  for (int i = 100; i >= 0; --i) newest.push_back(fmt::format("f{:03}.c", i));
  // Stops at f001.c; f000.c may appear only in the saved list.
  std::vector<std::string> first(newest.begin(), newest.begin() + 100);
  EXPECT_EQ(text, "101 paths matched (modification-time order); first 100:\n" +
                      base::Join(first, "\n") +
                      "\n\nthe complete sorted list was saved to /artifacts/glob-1.txt");
  ASSERT_EQ(artifacts_->saved.size(), 1u);
  EXPECT_EQ(artifacts_->saved[0].first, "glob");
  EXPECT_EQ(artifacts_->saved[0].second, base::Join(newest, "\n") + "\n");

  // Without a store the long result fails.
  Registry bare;
  // Same workspace and policy, but a null store, so the result is still too long and has nowhere
  // to go.
  RegisterFileTools(bare, FileToolDeps{ws_, fs_, nullptr});
  EXPECT_EQ(bare.Execute(base::Background(), "glob", R"({"pattern":"*.c"})").text,
            "error: artifacts store unavailable");
  // Exactly 100 stay inline.
  ASSERT_EQ(::unlink(dir_.Join("ws/f000.c").c_str()), 0);
  EXPECT_THAT(Glob({{"pattern", "*.c"}}),
              ::testing::EndsWith("\n(100 paths, modification-time order)"));
}

}  // namespace
}  // namespace qx::tools
