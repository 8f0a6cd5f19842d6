// read, write and edit through the registry, as the agent runs them.
#include "harness/tools/file_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::MemoryArtifacts;
using testutil::ScriptedHost;
using testutil::TempDir;

// Each test drives the tools by name through a real registry, so argument decoding, the policy
// check, the file work and the turning of errors into text are tested together. The workspace is
// ws; out is its sibling and stands for everything outside it.
class FileToolsTest : public ::testing::Test {
 protected:
  // Both folders must exist before Reset, which hands ws_ to the policy and the deps.
  FileToolsTest() {
    ws_ = root_.Mkdir("ws");
    out_ = root_.Mkdir("out");
    Reset(true, false, nullptr);
  }
  // Swaps in a new policy and registry, while the folder tree and the artifacts stay. With observe
  // on, an existing file must be seen before it is changed; with read_limit on, reads outside the
  // workspace are refused. A null host means nobody can approve a write outside.
  void Reset(bool observe, bool read_limit, std::shared_ptr<Host> host,
             std::function<void()> after_check = nullptr) {
    // The policy is made before the tools are registered, because the handlers keep their own copy
    // of the shared pointer and would otherwise go on using the previous one.
    fs_ = NewFsPolicy(ws_, observe, read_limit, std::move(host), root_.Join("grants.json"));
    registry_ = std::make_unique<Registry>();
    // The deps may be a temporary: the registration copies them into each handler.
    RegisterFileTools(*registry_, FileToolDeps{ws_, fs_, artifacts_, std::move(after_check)});
  }
  Result Exec(std::string_view tool, const base::Json& args) {
    return registry_->Execute(base::Background(), tool, base::JsonWrite(args));
  }
  // Failures also arrive as text, starting with "error: ", so one string comparison covers success
  // and failure.
  std::string Text(std::string_view tool, const base::Json& args) { return Exec(tool, args).text; }

  // Declared first and so destroyed last, after the registry and the policy that work on the tree.
  TempDir root_;
  std::string ws_, out_;
  std::shared_ptr<FsPolicy> fs_;
  // Made by its initializer, before the constructor body runs, since Reset already passes it on.
  std::shared_ptr<MemoryArtifacts> artifacts_ = std::make_shared<MemoryArtifacts>();
  std::unique_ptr<Registry> registry_;
};

TEST_F(FileToolsTest, ReadForms) {
  std::string many;
  // One line more than kReadMaxLimit, so a capped read has exactly one line left to report.
  for (int i = 1; i <= 5001; ++i) many += "l" + std::to_string(i) + "\n";
  std::string wide;
  // 2001 code points of two bytes are 4002 bytes. That is below the 8001 bytes kept while
  // streaming, so the cut is made by code points: 2000 of them, or 4000 bytes, and then the sign
  // of more.
  for (int i = 0; i < 2001; ++i) wide += "\xC3\xA9";  // é
  root_.Write("ws/three.txt", "a\nb\nc\n");
  root_.Write("ws/nofinal.txt", "a\r\nb");
  root_.Write("ws/many.txt", many);
  root_.Write("ws/wide.txt", wide + "\n");
  // For offset 2 and limit 1 of three lines, the last shown line is min(3, 2 + 1 - 1) = 2, which
  // leaves 3 - 2 = 1 line and continues at 3. A last line without a newline still counts and is
  // shown with one added. A limit below 1, such as -3, means the default.
  struct Case {
    const char* name;
    base::Json args;
    std::string want;
  } cases[] = {
      {"defaults",
       {{"file_path", "three.txt"}},
       "three.txt (3 lines total, showing 1-3):\n1\ta\n2\tb\n3\tc\n"},
      {"window with more below",
       {{"file_path", "three.txt"}, {"offset", 2}, {"limit", 1}},
       "three.txt (3 lines total, showing 2-2):\n2\tb\n(1 more lines below; continue with "
       "offset=3)"},
      {"offset past the end",
       {{"file_path", "three.txt"}, {"offset", 4}},
       "(offset 4 beyond end of file, 3 lines total)"},
      {"carriage returns stay, no final newline",
       {{"file_path", "nofinal.txt"}},
       "nofinal.txt (2 lines total, showing 1-2):\n1\ta\r\n2\tb\n"},
      {"absolute path shown as written",
       {{"file_path", ws_ + "/three.txt"}, {"limit", -3}},
       ws_ + "/three.txt (3 lines total, showing 1-3):\n1\ta\n2\tb\n3\tc\n"},
      {"long line cut at 2000 characters",
       {{"file_path", "wide.txt"}},
       "wide.txt (1 lines total, showing 1-1):\n1\t" + wide.substr(0, 4000) + "\xE2\x80\xA6\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text("read", c.args), c.want) << c.name;

  // The limit is capped at 5000 lines.
  std::string capped = Text("read", {{"file_path", "many.txt"}, {"limit", 9999}});
  EXPECT_THAT(capped, StartsWith("many.txt (5001 lines total, showing 1-5000):\n1\tl1\n"));
  // 9999 is lowered to 5000, so 5001 - 5000 = 1 line remains.
  EXPECT_THAT(capped, HasSubstr("\n5000\tl5000\n(1 more lines below; continue with offset=5001)"));
  // A default limit of 2000.
  EXPECT_THAT(Text("read", {{"file_path", "many.txt"}, {"offset", 0}, {"limit", 0}}),
              StartsWith("many.txt (5001 lines total, showing 1-2000):\n"));
}

// A folder gets its own message because the refused open still reports the file's mode. For the
// missing file the parent folder opens and only the file's own open fails, so the error names the
// resolved absolute path.
TEST_F(FileToolsTest, ReadFailures) {
  root_.Mkdir("ws/sub");
  struct Case {
    const char* name;
    // Raw JSON text, passed to the registry without going through Exec.
    std::string args;
    std::string want;
  } cases[] = {
      {"no path", "{}", "error: file_path is required"},
      {"fractional offset", R"({"file_path":"a","offset":1.5})", "error: invalid arguments"},
      {"folder", R"({"file_path":"sub"})",
       "error: \"sub\" is a directory; use glob to discover files"},
      {"missing", R"({"file_path":"nope.txt"})",
       "error: open " + ws_ + "/nope.txt: No such file or directory"},
  };
  for (const auto& c : cases) {
    Result r = registry_->Execute(base::Background(), "read", c.args);
    // Only the start is compared, which leaves room for detail after "invalid arguments".
    EXPECT_THAT(r.text, StartsWith(c.want)) << c.name;
    EXPECT_FALSE(r.err.empty()) << c.name;
  }
}

// With 0 lines even offset 1 is past the end, and read returns that note before it reaches
// MarkRead. The file exists but does not count as seen, so the write that follows is refused.
TEST_F(FileToolsTest, EmptyFileIsNotMarkedRead) {
  root_.Write("ws/empty.txt", "");
  EXPECT_EQ(Text("read", {{"file_path", "empty.txt"}}),
            "(offset 1 beyond end of file, 0 lines total)");
  // Marks are kept under the resolved path, not under the relative name the tool was given.
  EXPECT_FALSE(fs_->WasRead(ws_ + "/empty.txt"));
  EXPECT_THAT(Text("write", {{"file_path", "empty.txt"}, {"content", "x"}}),
              StartsWith("error: refusing to modify"));
}

TEST_F(FileToolsTest, ReadBeforeModify) {
  root_.Write("ws/a.txt", "one\n");
  // Creating needs no read; replacing an existing file does.
  EXPECT_EQ(Text("write", {{"file_path", "new/deep/b.txt"}, {"content", "hello"}}),
            "wrote 5 bytes to new/deep/b.txt");
  // write creates the missing parent folders; edit never does.
  EXPECT_EQ(root_.Read("ws/new/deep/b.txt"), "hello");
  EXPECT_THAT(Text("edit", {{"file_path", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
              StartsWith("error: refusing to modify \"a.txt\""));
  // The refusal comes from the authorization, before the file is opened, so the content is
  // untouched.
  EXPECT_EQ(root_.Read("ws/a.txt"), "one\n");
  // Called only for the mark it leaves; the result does not matter here.
  Text("read", {{"file_path", "a.txt"}});
  EXPECT_EQ(Text("edit", {{"file_path", "a.txt"}, {"old_string", "one"}, {"new_string", "1"}}),
            "edited a.txt (1 replacement)");
  // An edit counts as seen: a second one needs no read.
  EXPECT_EQ(Text("edit", {{"file_path", "a.txt"}, {"old_string", "1"}, {"new_string", "2"}}),
            "edited a.txt (1 replacement)");
  // This file was never read: the earlier write marked it as seen.
  EXPECT_EQ(
      Text("edit", {{"file_path", "new/deep/b.txt"}, {"old_string", "h"}, {"new_string", "H"}}),
      "edited new/deep/b.txt (1 replacement)");
  EXPECT_EQ(root_.Read("ws/a.txt"), "2\n");
}

// observe is off, so the cases can edit without reading first. The search resumes after each
// match: in "aaa" the match for "aa" at 0 moves it to 2, where only "a" is left, so the count is 1
// and the result is "b" + "a".
TEST_F(FileToolsTest, EditCounts) {
  Reset(false, false, nullptr);
  struct Case {
    const char* name;
    std::string before;
    base::Json args;
    std::string want;
    // The content expected afterwards; for a refused edit it equals `before`, which shows that
    // nothing was written.
    std::string after;
  } cases[] = {
      {"single",
       "a b a",
       {{"old_string", " b"}, {"new_string", ""}},
       "edited f.txt (1 replacement)",
       "a a"},
      {"twice without replace_all",
       "x.x",
       {{"old_string", "x"}, {"new_string", "y"}},
       "error: old_string appears 2 times in f.txt; provide a more specific old_string or set "
       "replace_all=true",
       "x.x"},
      {"twice with replace_all",
       "x.x",
       {{"old_string", "x"}, {"new_string", "yy"}, {"replace_all", true}},
       "edited f.txt (2 replacements)",
       "yy.yy"},
      {"non-overlapping",
       "aaa",
       {{"old_string", "aa"}, {"new_string", "b"}},
       "edited f.txt (1 replacement)",
       "ba"},
      {"exact, no whitespace folding",
       "a  b\r\n",
       {{"old_string", "a b\n"}, {"new_string", ""}},
       "error: old_string not found in f.txt",
       "a  b\r\n"},
      {"empty old_string",
       "abc",
       {{"old_string", ""}, {"new_string", "x"}},
       "error: old_string is required (use new_string=\"\" deletion with a non-empty "
       "old_string)",
       "abc"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so no case depends on the one before.
    root_.Write("ws/f.txt", c.before);
    base::Json args = c.args;
    args["file_path"] = "f.txt";
    EXPECT_EQ(Text("edit", args), c.want) << c.name;
    EXPECT_EQ(root_.Read("ws/f.txt"), c.after) << c.name;
  }
  EXPECT_EQ(Text("edit", {{"file_path", "missing.txt"}, {"old_string", "a"}}),
            "error: open " + ws_ + "/missing.txt: No such file or directory");
}

TEST_F(FileToolsTest, WritesAreAtomicKeepTheModeAndGoThroughLinks) {
  Reset(false, false, nullptr);
  // 0750 differs from the 0644 given to new files, so a mode that was not carried over would show.
  std::string target = root_.Write("ws/script.sh", "old", 0750);
  root_.Symlink("script.sh", "ws/link.sh");
  EXPECT_EQ(Text("write", {{"file_path", "link.sh"}, {"content", "new"}}),
            "wrote 3 bytes to link.sh");
  struct stat st;
  // lstat looks at the link itself, while the stat below looks at the file behind it. A rename
  // over the link instead of its target would fail the first check.
  ASSERT_EQ(::lstat(root_.Join("ws/link.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(root_.Read("ws/script.sh"), "new");

  // edit takes the mode from the status of the file it opened, whereas write asks for it by name
  // in the held folder, so both paths are checked.
  EXPECT_EQ(Text("edit", {{"file_path", "link.sh"}, {"old_string", "new"}, {"new_string", "x"}}),
            "edited link.sh (1 replacement)");
  EXPECT_EQ(root_.Read("ws/script.sh"), "x");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Empty content is valid and creates an empty file.
  EXPECT_EQ(Text("write", {{"file_path", "fresh.txt"}, {"content", ""}}),
            "wrote 0 bytes to fresh.txt");
  ASSERT_EQ(::stat(root_.Join("ws/fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Nothing but the files themselves is left in the folder.
  std::vector<std::string> names;
  DIR* d = ::opendir(ws_.c_str());
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.txt", "link.sh", "script.sh"}));
}

TEST_F(FileToolsTest, LinkOutOfTheWorkspaceIsRefused) {
  Reset(false, false, nullptr);
  root_.Write("out/secret.txt", "keep");
  root_.Symlink(root_.Join("out/secret.txt"), "ws/innocent.txt");
  // The target does not exist yet. The write must be judged by where the link leads, or it would
  // create a file outside.
  root_.Symlink(root_.Join("out/planted.txt"), "ws/dangling.txt");
  for (const char* name : {"innocent.txt", "dangling.txt"}) {
    EXPECT_THAT(Text("write", {{"file_path", name}, {"content", "x"}}),
                StartsWith("error: [sandbox: file access denied under write-workspace mode]"))
        << name;
  }
  EXPECT_EQ(root_.Read("out/secret.txt"), "keep");
  // The helper returns "<missing>" for a file that is not there, so this shows that none was
  // created.
  EXPECT_EQ(root_.Read("out/planted.txt"), "<missing>");
}

TEST_F(FileToolsTest, WriteOutsideTheWorkspace) {
  const std::string target = out_ + "/x.txt";
  // No host: refused with the fixed text, nothing written.
  Result r = Exec("write", {{"file_path", target}, {"content", "x"}});
  EXPECT_EQ(r.text, "error: [sandbox: file access denied under write-workspace mode] path \"" +
                        target + "\" is outside the workspace \"" + ws_ +
                        "\"; to write it, user approval is required and was not granted (or no "
                        "host is available) \xE2\x80\x94 this is final for this file");
  EXPECT_EQ(root_.Read("out/x.txt"), "<missing>");

  // An approving host lets it through once.
  auto host = std::make_shared<ScriptedHost>();
  host->decision = {true, ""};
  // A new registry is needed for the host to take effect, since the old handlers hold the policy
  // that has none.
  Reset(true, false, host);
  EXPECT_EQ(Text("write", {{"file_path", target}, {"content", "hi"}}),
            "wrote 2 bytes to " + target);
  EXPECT_EQ(root_.Read("out/x.txt"), "hi");
  ASSERT_EQ(host->escalations().size(), 1u);
  // The call gave no justification, so the host is shown a default text that ends with the path.
  EXPECT_EQ(host->escalations()[0].justification, "写入工作区外: " + target);
}

// The same policy covers glob and grep, which are refused for a search root outside the workspace.
TEST_F(FileToolsTest, ReadLimitKeepsReadsInside) {
  Reset(false, true, nullptr);
  // The file exists, so the refusal cannot come from a failed open.
  root_.Write("out/x.txt", "x\n");
  EXPECT_EQ(Text("read", {{"file_path", out_ + "/x.txt"}}),
            "error: [read-policy: path \"" + out_ + "/x.txt\" is outside the workspace \"" + ws_ +
                "\"; reading outside the workspace is not permitted in this mode]");
  EXPECT_THAT(Text("glob", {{"pattern", "*"}, {"path", out_}}), StartsWith("error: [read-policy"));
  EXPECT_THAT(Text("grep", {{"pattern", "x"}, {"path", out_}}), StartsWith("error: [read-policy"));
}

// Points ws/link at `target` in one step (a rename over the old link), as a
// hostile background command would.
void FlipLink(const std::string& link, const std::string& target) {
  // The temporary link sits in the same folder, and rename replaces the old link itself without
  // following it, so there is no moment at which the name is absent.
  const std::string tmp = link + ".flip";
  ::unlink(tmp.c_str());
  // The fatal assertions return from this function only, so a caller goes on after a failure here.
  ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
}

// The link is swapped right after the check: each tool acts on the folder
// the check judged, inside, and never reaches the outside one.
TEST_F(FileToolsTest, LinkSwappedAfterTheCheckIsNotFollowed) {
  root_.Write("ws/in/f.txt", "inside\n");
  root_.Write("out/f.txt", "OUTSIDE-SECRET\n");
  const std::string link = ws_ + "/link";
  // The order matters: write leaves "written", which edit then looks for, and the last case
  // creates another file, so f.txt keeps "edited".
  struct Case {
    const char* tool;
    base::Json args;
    std::string want_result;
    std::string want_inside;
  } cases[] = {
      {"read",
       {{"file_path", "link/f.txt"}},
       "link/f.txt (1 lines total, showing 1-1):\n1\tinside\n",
       "inside\n"},
      {"write",
       {{"file_path", "link/f.txt"}, {"content", "written\n"}},
       "wrote 8 bytes to link/f.txt",
       "written\n"},
      {"edit",
       {{"file_path", "link/f.txt"}, {"old_string", "written"}, {"new_string", "edited"}},
       "edited link/f.txt (1 replacement)",
       "edited\n"},
      {"write",
       {{"file_path", "link/new/g.txt"}, {"content", "new"}},
       "wrote 3 bytes to link/new/g.txt",
       "edited\n"},
  };
  for (const auto& c : cases) {
    // The link points inside again for each case, so the check resolves it to ws/in; the hook then
    // turns it outside before the folder is opened. The tools open the path already resolved,
    // which no longer contains the link.
    FlipLink(link, ws_ + "/in");
    Reset(false, true, nullptr, [&] { FlipLink(link, out_); });
    EXPECT_EQ(Text(c.tool, c.args), c.want_result) << c.tool;
    EXPECT_EQ(root_.Read("ws/in/f.txt"), c.want_inside) << c.tool;
    EXPECT_EQ(root_.Read("out/f.txt"), "OUTSIDE-SECRET\n") << c.tool;
  }
  // The missing folder was created under the checked path too, not through the swapped link.
  EXPECT_EQ(root_.Read("ws/in/new/g.txt"), "new");
  EXPECT_EQ(root_.Read("out/new/g.txt"), "<missing>");

  // A folder replaced by a link (not just a link re-pointed) is refused.
  Reset(false, false, nullptr, [&] {
    // Here a component of the resolved path itself becomes a link. Opening the folder without
    // following links then fails instead of landing in out.
    ASSERT_EQ(::rename((ws_ + "/in").c_str(), (ws_ + "/in.old").c_str()), 0);
    ASSERT_EQ(::symlink(out_.c_str(), (ws_ + "/in").c_str()), 0);
  });
  EXPECT_THAT(Text("write", {{"file_path", "in/f.txt"}, {"content", "x"}}),
              StartsWith("error: open " + ws_ + "/in: a symbolic link is in the way"));
  EXPECT_EQ(root_.Read("out/f.txt"), "OUTSIDE-SECRET\n");
}

// The same race as a background job runs it: a thread flips the link as
// fast as it can while the tools work through it; nothing lands outside and
// no read shows outside content.
TEST_F(FileToolsTest, LinkFlippedInALoopNeverLeadsOutside) {
  // The read limit matters here: without it, a read checked while the link points outside would be
  // allowed and could rightly show the outside text.
  Reset(false, true, nullptr);
  root_.Write("ws/in/f.txt", "inside\n");
  root_.Write("out/f.txt", "OUTSIDE-SECRET\n");
  const std::string link = ws_ + "/link";
  // The link has to exist before the tools start, whatever the thread has managed by then.
  FlipLink(link, ws_ + "/in");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (int i = 0; !stop.load(); ++i) {
      const std::string tmp = link + ".t";
      ::unlink(tmp.c_str());
      // Even rounds point inside and odd ones outside. A failed round is simply skipped, as the
      // next one tries again.
      if (::symlink(i % 2 ? out_.c_str() : (ws_ + "/in").c_str(), tmp.c_str()) == 0) {
        ::rename(tmp.c_str(), link.c_str());
      }
    }
  });
  for (int i = 0; i < 150; ++i) {
    // The results are ignored, because timing decides whether a call is refused. The content stays
    // "inside", so each round starts from the same text.
    Text("write", {{"file_path", "link/f.txt"}, {"content", "inside\n"}});
    Text("edit", {{"file_path", "link/f.txt"}, {"old_string", "inside"}, {"new_string", "inside"}});
    // A non-fatal check on purpose: returning from the test here would destroy a thread that is
    // still joinable, which ends the program.
    EXPECT_THAT(Text("read", {{"file_path", "link/f.txt"}}), Not(HasSubstr("OUTSIDE-SECRET")));
  }
  // The flag must be set before the join, or the thread would loop forever; the outside folder is
  // examined only once the flipping has ended.
  stop = true;
  flipper.join();
  EXPECT_EQ(root_.Read("out/f.txt"), "OUTSIDE-SECRET\n");
  DIR* d = ::opendir(out_.c_str());
  int entries = 0;
  while (auto* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  // The one entry is f.txt, so a new file left in out would raise the count.
  EXPECT_EQ(entries, 1) << "nothing new outside";
}

// read takes what it shows and never blocks: a FIFO and a device are
// refused at once, a 4 GiB sparse file costs its shown lines.
TEST_F(FileToolsTest, ReadIsBoundedAndRefusesWhatIsNotAFile) {
  Reset(false, false, nullptr);
  const std::string fifo = root_.Join("ws/fifo");
  // Nothing has the FIFO open for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/dev/urandom")}) {
    EXPECT_EQ(Text("read", {{"file_path", path}}), "error: read " + path + ": not a regular file");
  }
  // edit opens its file with the same helper as read, so it refuses the FIFO before looking for
  // old_string.
  EXPECT_EQ(Text("edit", {{"file_path", fifo}, {"old_string", "a"}}),
            "error: read " + fifo + ": not a regular file");

  const std::string sparse = root_.Join("ws/sparse.bin");
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one\ntwo\n", 8), 8);
  ASSERT_EQ(::pwrite(fd, "tail\n", 5, off_t{2} << 30), 5);
  ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
  ::close(fd);
  // Holes read as zeros: line 3 is 2 GiB of them and "tail", line 4 the
  // zeros after it; each is cut at 2000 characters.
  const std::string cut = std::string(2000, '\0') + "\xE2\x80\xA6\n";
  EXPECT_EQ(Text("read", {{"file_path", "sparse.bin"}, {"limit", 3}}),
            "sparse.bin (4 lines total, showing 1-3):\n1\tone\n2\ttwo\n3\t" + cut +
                "(1 more lines below; continue with offset=4)");
  EXPECT_EQ(Text("read", {{"file_path", "sparse.bin"}, {"offset", 4}}),
            "sparse.bin (4 lines total, showing 4-4):\n4\t" + cut);
}

}  // namespace
}  // namespace qx::tools
