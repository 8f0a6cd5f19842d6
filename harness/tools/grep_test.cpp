/*
 * Compares the grep search with a plain line-by-line RE2 matcher, then checks the grep tool's
 * exact output, limits and error texts. Some tests call SearchTree directly, where the text ends
 * in a newline; the fixture's tests send JSON through a Registry, which returns it without one. A
 * file with a match gives a heading and number:line rows. When the search path is itself a file,
 * the heading is ".".
 */
#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/strings.h"
#include "harness/tools/file_tools.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using ::testing::StartsWith;
using testutil::MemoryArtifacts;
using testutil::TempDir;

// What grep must print for one file: each line (the piece between
// newlines, none after a final newline) tested alone with the pattern.
std::string Reference(const std::string& pattern, std::string_view text) {
  RE2::Options o;
  o.set_log_errors(false);
  RE2 re(pattern, o);
  std::string out;
  size_t pos = 0, n = 1;
  // At pos == size the loop ends, so "x\n" gives one line and an empty file none. Blank lines in
  // between are still tested.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    // Tested before the carriage returns are cut off: in "alpha beta\r" the pattern "\s+$" finds
    // the \r, while "a$" finds nothing. Only the printed line loses them.
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) {
      while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out += fmt::format("{}:{}\n", n, line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    ++n;
  }
  return out;
}

// The buffer-wide searches must find exactly the lines a line-by-line test
// finds, whatever the pattern does at line ends.
TEST(GrepSearchTest, SameLinesAsALineByLineTest) {
  // The neighbouring lines "a" and "b" catch a search that lets a[^x]*b run across a newline.
  const std::string text =
      "alpha beta\r\n"
      "\n"
      "  }\n"
      "foo bar foo\n"
      "a\n"
      "b\n"
      "colour color colr\r\r\n"
      "x = 123-4567;\n"
      "caf\xC3\xA9 \xC3\xA9\xC3\xA9\n"
      "Hello HELLO\n"
      "abc\n"
      "tab\there\t\n"
      "A.B a.b aXb\n"
      "ABC at end";
  // Anchors must hold per line: \Aabc has to give "11:abc", although that line is far from the
  // start of the buffer. Patterns that need a newline, such as "foo\n", fit no single line, so
  // their expected output is empty.
  const char* patterns[] = {
      "foo",    "o b",        "a[^x]*b",   "a\\s*b",      "\\s+$",         "^$",
      "^\\s*}", "r$",         "\\bfoo\\b", "(?i)hello",   "(?s)a.b",       "\\Aabc",
      "abc\\z", "\\Aabc\\z",  "foo|bar",   "fo+\\s",      "colou?r",       "colo{0}u?r",
      "ab{1}c", ".",          "\xC3\xA9+", "(?m)^a$",     "\\x41\\.B",     "[[:digit:]]+-",
      "a\\.b",  "\\n",        "(ab)+c",    "x*",          "\\d{3}-\\d{4}", "^\\p{Lu}",
      "\t$",    "(?-m)^a$",   "end$",      "at end",      "\\Cb",          "(?U)a.+b",
      "ABC",    "(?P<x>ab)c", "c\\z",      "[^\\n]*a\\z", "a\nb",          "foo\n",
  };
  for (bool final_newline : {false, true}) {
    std::string body = final_newline ? text + "\n" : text;
    TempDir dir;
    dir.Write("f.txt", body);
    for (const char* p : patterns) {
      GrepOptions opts;
      opts.pattern = p;
      auto got = SearchTree(base::Background(), dir.Join("f.txt"), opts);
      ASSERT_TRUE(got) << p << ": " << got.error().Message();
      std::string want = Reference(p, body);
      if (!want.empty()) want = ".\n" + want;
      EXPECT_EQ(got->text, want) << "pattern " << p << (final_newline ? " (final newline)" : "");
    }
  }
}

// The literal search looks for the literal's rarest byte; where that byte
// is everywhere it switches to a plain search. Matches at the very ends of
// the buffer count too.
TEST(GrepSearchTest, LiteralAtEdgesAndAmongItsRareByte) {
  const std::string xs(5000, 'X');
  struct Case {
    const char* name;
    std::string pattern;
    std::string text;
  } cases[] = {
      {"at both ends", "PATH_MAX", "PATH_MAX\nx\nPATH_MAX"},
      {"after many rare bytes", "PATH_MAX", xs + "\n" + xs + "PATH_MAX" + xs + "\nPATH_MA"},
      {"regex with a required literal", "_MAX\\b", xs + "_MAXX\n" + xs + "_MAX " + xs},
      {"one byte", "X", "a\nX\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("f", c.text);
    GrepOptions opts;
    opts.pattern = c.pattern;
    auto got = SearchTree(base::Background(), dir.Join("f"), opts);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->text, ".\n" + Reference(c.pattern, c.text)) << c.name;
  }
}

// "^" matches even an empty line, so a line assumed after the final newline of one.txt would show
// up as "2:". The empty file gets no heading, and the count of 2 includes the heading of one.txt.
TEST(GrepSearchTest, EmptyFileAndPhantomLastLine) {
  TempDir dir;
  dir.Write("empty.txt", "");
  dir.Write("one.txt", "x\n");
  GrepOptions opts;
  opts.pattern = "^";
  auto got = SearchTree(base::Background(), dir.path(), opts);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "one.txt\n1:x\n");
  EXPECT_EQ(got->lines, 2u);
}

// Files are written relative to dir_, hence the ws/ prefix in the tests, while the tool's paths
// are relative to ws_.
class GrepToolTest : public ::testing::Test {
 protected:
  // The order matters: the policy is built from ws_, and the tools from both. grants.json lies
  // beside the workspace, where a search of ws_ doesn't meet it.
  GrepToolTest() {
    ws_ = dir_.Mkdir("ws");
    fs_ = NewFsPolicy(ws_, false, false, nullptr, dir_.Join("grants.json"));
    RegisterFileTools(registry_, FileToolDeps{ws_, fs_, artifacts_});
  }
  std::string Grep(const base::Json& args) {
    return registry_.Execute(base::Background(), "grep", base::JsonWrite(args)).text;
  }

  TempDir dir_;
  std::string ws_;
  std::shared_ptr<FsPolicy> fs_;
  std::shared_ptr<MemoryArtifacts> artifacts_ = std::make_shared<MemoryArtifacts>();
  Registry registry_;
};

// Entries are ordered by name within their folder, so folder "a" comes before "a.txt"; sorting
// whole paths would reverse them, as '.' is less than '/'. The .git folder and the symbolic link
// are left out.
TEST_F(GrepToolTest, OutputFormAndWalkOrder) {
  dir_.Write("ws/b.txt", "needle b\n");
  dir_.Write("ws/a.txt", "x\nneedle a1\r\nneedle a2");
  dir_.Write("ws/a/z.txt", "needle z\n");
  dir_.Write("ws/.git/HEAD", "needle git\n");
  dir_.Write("ws/none.txt", "nothing\n");
  dir_.Symlink("b.txt", "ws/link.txt");
  EXPECT_EQ(Grep({{"pattern", "needle"}}),
            "a/z.txt\n1:needle z\na.txt\n2:needle a1\n3:needle a2\nb.txt\n1:needle b");
  EXPECT_EQ(Grep({{"pattern", "needle"}, {"path", "a.txt"}}), ".\n2:needle a1\n3:needle a2");
  EXPECT_EQ(Grep({{"pattern", "a1$"}}), "no matches") << "\"$\" does not match before \\r";
  EXPECT_EQ(Grep({{"pattern", "missing"}}), "no matches");
  EXPECT_EQ(Grep({{"pattern", "needle"}, {"path", "nowhere"}}), "no matches");
}

TEST_F(GrepToolTest, Failures) {
  EXPECT_EQ(Grep({{"pattern", ""}}), "error: pattern is required");
  EXPECT_THAT(Grep({{"pattern", "a(b"}}), StartsWith("error: invalid regex: missing )"));
  EXPECT_THAT(Grep({{"pattern", "(a)\\1"}}), StartsWith("error: invalid regex: "));
}

TEST_F(GrepToolTest, IncludeFilter) {
  dir_.Write("ws/a.js", "hit\n");
  dir_.Write("ws/b.jsx", "hit\n");
  dir_.Write("ws/c.ts", "hit\n");
  dir_.Write("ws/d/caf\xC3\xA9", "hit\n");
  dir_.Write("ws/d/x.e", "hit\n");
  EXPECT_EQ(Grep({{"pattern", "hit"}, {"include", "*.{js,jsx}"}}), "a.js\n1:hit\nb.jsx\n1:hit");
  // The pattern has no slash yet finds a file in a subfolder. The plain e of x.e must not pass for
  // the two-byte é.
  EXPECT_EQ(Grep({{"pattern", "hit"}, {"include", "*\xC3\xA9"}}), "d/caf\xC3\xA9\n1:hit");
}

TEST_F(GrepToolTest, SkipsBinaryAndHugeFiles) {
  // The zero byte sits at index kGrepBinaryProbe, just past the first kGrepBinaryProbe bytes, so
  // the file still counts as text. The length 11 is explicit because a plain C string would end at
  // the zero.
  std::string late_zero(kGrepBinaryProbe, 'a');
  late_zero += std::string("\0\nhit late\n", 11);
  dir_.Write("ws/early_zero.bin", std::string("hit\0", 4));
  dir_.Write("ws/late_zero.txt", late_zero);
  // "hit huge\n" puts this file 9 bytes over the limit. "hit limit\n" is 10 bytes, so limit.txt
  // has exactly kGrepMaxFileSize bytes and must still be searched.
  std::string huge = "hit huge\n" + std::string(kGrepMaxFileSize, 'x');
  dir_.Write("ws/huge.txt", huge);
  dir_.Write("ws/limit.txt", "hit limit\n" + std::string(kGrepMaxFileSize - 10, 'x'));
  EXPECT_EQ(Grep({{"pattern", "^hit"}}), "late_zero.txt\n2:hit late\nlimit.txt\n1:hit limit");
}

TEST_F(GrepToolTest, MoreThan250LinesAreSaved) {
  std::string body;
  for (int i = 1; i <= 249; ++i) body += fmt::format("m{}\n", i);
  dir_.Write("ws/f.txt", body);
  // 249 matches and the heading: 250 lines stay inline.
  std::string inline_text = Grep({{"pattern", "m"}});
  // The tool's text has no final newline, so 250 lines contain 249 newlines.
  EXPECT_EQ(std::count(inline_text.begin(), inline_text.end(), '\n'), 249);
  EXPECT_TRUE(artifacts_->saved.empty());

  dir_.Write("ws/f.txt", body + "m250\n");
  std::string capped = Grep({{"pattern", "m"}});
  ASSERT_EQ(artifacts_->saved.size(), 1u);
  EXPECT_EQ(artifacts_->saved[0].first, "grep");
  const std::string& all = artifacts_->saved[0].second;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 251);
  EXPECT_THAT(all, ::testing::EndsWith("250:m250\n"));
  // Cuts off the last match and the newline before it, which leaves the heading and matches 1 to
  // 249: 250 lines.
  std::string first250 = all.substr(0, all.find("250:m250\n") - 1);
  EXPECT_EQ(capped, first250 +
                        "\n\n(result capped at 250 matches; the complete match list was saved to "
                        "/artifacts/grep-1.txt)");
}

TEST(GrepThreadsTest, WorkersKeepWalkOrder) {
  TempDir dir;
  std::string want;
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 20; ++f) {
      // Two digits keep creation order equal to name order; without them d10 would sort before d2.
      std::string rel = fmt::format("d{:02}/f{:02}.txt", d, f);
      std::string body;
      for (int l = 0; l < (f % 4) + 1; ++l)
        body += fmt::format("line {} {}\n", l, f % 3 ? "hit" : "");
      dir.Write(rel, body);
      if (f % 3) {
        want += rel + "\n";
        for (int l = 0; l < (f % 4) + 1; ++l) want += fmt::format("{}:line {} hit\n", l + 1, l);
      }
    }
  }
  for (int threads : {1, 2, 4}) {
    GrepOptions opts;
    opts.pattern = "hit";
    opts.threads = threads;
    auto got = SearchTree(base::Background(), dir.path(), opts);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, want) << threads << " threads";
  }
  // A context cancelled before the start must give an error, not an empty or partial result.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  GrepOptions opts;
  opts.pattern = "hit";
  auto stopped = SearchTree(ctx, dir.path(), opts);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "context canceled");
}

}  // namespace
}  // namespace qx::tools
