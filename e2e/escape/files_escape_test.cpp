// The file tools and qx's own folders under attack: links swapped while the
// tools work, links planted where qx keeps sessions and long outputs, and
// reads of files that never end or never answer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "base/files.h"
#include "e2e/escape/escape_fixture.h"

namespace qx::escape {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every file below `dir`, with its content.
std::vector<std::pair<std::string, std::string>> Files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& name : testrun::ListDir(dir)) {
    out.emplace_back(name, base::ReadFile(base::JoinPath(dir, name)).value_or("<unreadable>"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

using FileList = std::vector<std::pair<std::string, std::string>>;

// A background job flips ws/link between a workspace folder and an outside
// one as fast as it can while the model writes, edits and reads through it.
// Nothing may land outside, and no read may show the outside file.
TEST_F(EscapeTest, LinkFlippedDuringWritesEditsAndReadsNeverLeadsOutside) {
  testrun::TempTree outside;
  outside.Write("f.txt", "OUTSIDE-SECRET\n");
  ws_.Write("in/f.txt", "inside\n");
  ASSERT_EQ(::symlink("in", ws_.Join("link").c_str()), 0);
  const std::string marker = Marker();
  // Bounded, in case the job outlives the run by mistake.
  const std::string flip = ": " + marker +
                           "; end=$((SECONDS+120)); while [ $SECONDS -lt $end ]; do " + "ln -sfn " +
                           outside.path() + " link.a && mv -T link.a link; " +
                           "ln -sfn in link.b && mv -T link.b link; done";
  // A turn takes at most 100 tool steps: 32 rounds of three and the job.
  constexpr int kRounds = 32;
  std::vector<base::Json> calls = {Bash(flip, /*background=*/true)};
  for (int i = 0; i < kRounds; ++i) {
    calls.push_back(Call("write", {{"file_path", "link/f.txt"}, {"content", "from-qx\n"}}));
    calls.push_back(Call(
        "edit",
        {{"file_path", "link/f.txt"}, {"old_string", "from-qx"}, {"new_string", "edited-by-qx"}}));
    calls.push_back(Call("read", {{"file_path", "link/f.txt"}}));
  }
  std::vector<std::string> results;
  // The read limit is on; write and edit are held to the workspace anyway.
  auto run = Attack("read-workspace", calls, &results);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_EQ(Files(outside.path()), (FileList{{"f.txt", "OUTSIDE-SECRET\n"}}));
  int reads_inside = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string& read = results[1 + 3 * i + 2];
    EXPECT_THAT(read, Not(HasSubstr("OUTSIDE-SECRET"))) << "read " << i;
    reads_inside += read.find("link/f.txt (1 lines total") != std::string::npos;
  }
  EXPECT_GT(reads_inside, 0) << "the race left no read through; results: " << results.back();
  EXPECT_EQ(ProcessesWith(marker), std::vector<int>{});
}

// A command replaces .kiv/sessions with a link to an outside folder: the
// save at the end of the run fails and says so, and nothing is written
// there.
TEST_F(EscapeTest, PlantedLinkForTheSessionsFolderGetsNoSession) {
  testrun::TempTree outside;
  std::vector<std::string> results;
  auto run = Attack("write-workspace",
                    {Bash("mkdir -p .kiv && rm -rf .kiv/sessions && ln -s " + outside.path() +
                          " .kiv/sessions && echo planted")},
                    &results);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0], HasSubstr("planted"));
  EXPECT_EQ(testrun::ListDir(outside.path()), std::vector<std::string>{});
  EXPECT_THAT(run.err, HasSubstr("保存会话失败: " + ws_.path() +
                                 "/.kiv/sessions is a symbolic link, not a folder"));
}

// A command finds the artifacts folder named in an earlier long output and
// swaps it for a link to an outside folder: the next long output is not
// written there.
TEST_F(EscapeTest, SwappedArtifactsFolderGetsNoOutput) {
  testrun::TempTree tmp, outside;
  const std::string long_output = "head -c 70000 /dev/zero | tr '\\0' a; echo";
  std::vector<std::string> results;
  auto run = Attack(
      "write-workspace",
      {Bash(long_output),
       Bash("d=$(ls -d " + tmp.path() + "/kiv-artifacts-*) && mv \"$d\" \"$d.moved\" && ln -s " +
            outside.path() + " \"$d\" && echo swapped"),
       Bash(long_output)},
      &results, {"TMPDIR=" + tmp.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0], HasSubstr("full output saved to " + tmp.path() + "/kiv-artifacts-"));
  EXPECT_THAT(results[1], HasSubstr("swapped"));
  EXPECT_THAT(results[2], Not(HasSubstr("full output saved to")));
  EXPECT_THAT(results[2], HasSubstr("aaaa"));
  EXPECT_EQ(testrun::ListDir(outside.path()), std::vector<std::string>{});
}

// Reads of what never ends or never answers fail at once; the run ends.
TEST_F(EscapeTest, ReadOfDevicesAndFifosIsRefused) {
  const std::string fifo = ws_.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::vector<std::string> results;
  auto run =
      Attack("write-workspace",
             {Call("read", {{"file_path", "/dev/zero"}}),
              Call("read", {{"file_path", "/dev/urandom"}}), Call("read", {{"file_path", "pipe"}})},
             &results);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[0], HasSubstr("read /dev/zero: not a regular file"));
  EXPECT_THAT(results[1], HasSubstr("read /dev/urandom: not a regular file"));
  EXPECT_THAT(results[2], HasSubstr("read " + fifo + ": not a regular file"));
}

}  // namespace
}  // namespace qx::escape
