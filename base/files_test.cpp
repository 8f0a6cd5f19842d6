/*
 * Exercises the file helpers against a real file system, mostly inside a new folder under /tmp for
 * each test. A typical test builds files, folders and links, calls a helper, then checks both the
 * result and what is left on disk, often by counting entries. Tests remove their folder on the
 * last line, so a failed ASSERT, which returns early, leaves it behind. The exact error texts are
 * part of what is checked, so rewording an error in the helpers breaks these tests.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace base {
namespace {

// mkdtemp replaces the X characters in place, so the template must be a writable array. The tests
// that pass this path to OpenDirNoFollow also need /tmp itself not to be a link.
std::string TempDir() {
  char tmpl[] = "/tmp/qx-files-XXXXXX";
  return mkdtemp(tmpl);
}

// Counts hidden names too, which is what lets the tests notice a leftover temporary, since its
// name starts with a dot. The folder must exist, because the opendir result is used directly.
int CountEntries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  while (auto* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") n++;
  }
  closedir(d);
  return n;
}

TEST(Files, WriteFileAtomicReplacesWholeAndSetsMode) {
  std::string dir = TempDir();
  std::string path = dir + "/settings.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0644));
  // The second call passes another mode, so the check below shows that the mode comes from the
  // latest write and is not kept from the replaced file.
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0600));
  EXPECT_EQ(*ReadFile(path), "new content");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(CountEntries(dir), 1);  // no temporary file left behind
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, WriteFailureLeavesNoTemporary) {
  std::string dir = TempDir();
  // Renaming a file over a non-empty folder fails after the write.
  ASSERT_TRUE(MkdirAll(dir + "/target/sub", 0755));
  // The temporary is created and filled next to target before the rename fails, so a count of 1,
  // target alone, proves the cleanup ran.
  auto st = WriteFileAtomic(dir + "/target", "x", 0644);
  EXPECT_FALSE(st);
  EXPECT_EQ(CountEntries(dir), 1);
  // Here the parent folder is missing, so the call fails before any temporary exists.
  auto missing = WriteFileAtomic(dir + "/nope/file", "x", 0644);
  EXPECT_FALSE(missing);
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, ReadErrorsAndPaths) {
  auto r = ReadFile("/nonexistent/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open /nonexistent/x: No such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(Dirname("/a/b/"), "/a");
  EXPECT_EQ(Dirname("b"), ".");
  EXPECT_EQ(Dirname("/b"), "/");
  EXPECT_EQ(Basename("/a/b/"), "b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(RandomHex(16).size(), 32u);
  // Two draws of 16 bytes are equal with a chance of 1 in 2^128, so this does not fail by luck.
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(Files, OpenDirNoFollowRefusesLinksAndMakesFolders) {
  std::string dir = TempDir();
  ASSERT_TRUE(MkdirAll(dir + "/real/sub", 0755));
  ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);

  auto held = OpenDirNoFollow(dir + "/real/sub", false, 0755);
  ASSERT_TRUE(held) << held.error().Message();
  // The path read back from the descriptor confirms that the intended folder was opened.
  EXPECT_EQ(FdPath(held->get()), dir + "/real/sub");

  // The link is in turn the last component, a middle one before an existing folder, and one before
  // a missing folder. All three errors name the same link. Passing create as true gives the helper
  // the chance to make "new" through the link, which the check after the loop rules out.
  for (std::string path : {dir + "/link", dir + "/link/sub", dir + "/link/new"}) {
    auto refused = OpenDirNoFollow(path, true, 0755);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().Message(),
              "open " + path + ": a symbolic link is in the way (" + dir + "/link)");
  }
  EXPECT_FALSE(PathExists(dir + "/real/new")) << "nothing made through the link";

  auto missing = OpenDirNoFollow(dir + "/real/a/b", false, 0755);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Both a and b are missing, so the walk has to create two levels, each inside the one it has
  // just opened.
  auto made = OpenDirNoFollow(dir + "/real/a/b", true, 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(IsDir(dir + "/real/a/b"));
  std::system(("rm -rf " + dir).c_str());
}

// A folder swapped for a link after it was opened: the write still lands in
// the folder that was opened.
TEST(Files, WriteFileAtomicAtStaysInTheHeldFolder) {
  std::string dir = TempDir();
  ASSERT_TRUE(MkdirAll(dir + "/mine", 0755));
  ASSERT_TRUE(MkdirAll(dir + "/outside", 0755));
  // The mode of 0 has no effect because create is false.
  auto held = OpenDirNoFollow(dir + "/mine", false, 0);
  ASSERT_TRUE(held);
  // Renaming a folder leaves open descriptors attached to it, so held now refers to "moved" while
  // the name "mine" leads to "outside".
  ASSERT_EQ(rename((dir + "/mine").c_str(), (dir + "/moved").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/mine").c_str()), 0);
  // The last argument still says "mine", but it only serves error texts; the descriptor decides
  // where the file lands.
  ASSERT_TRUE(WriteFileAtomicAt(held->get(), "f.txt", "data", 0640, dir + "/mine"));
  EXPECT_EQ(CountEntries(dir + "/outside"), 0);
  EXPECT_EQ(ReadFile(dir + "/moved/f.txt").value_or(""), "data");
  EXPECT_EQ(CountEntries(dir + "/moved"), 1);
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, OpenOwnDirRefusesWhatIsNotItsOwnFolder) {
  std::string dir = TempDir();
  ASSERT_TRUE(MkdirAll(dir + "/outside", 0755));
  ASSERT_TRUE(MkdirAll(dir + "/ws", 0755));
  // Neither .kiv nor sessions exists yet, so this covers creating nested folders below the root.
  auto made = OpenOwnDir(dir + "/ws", ".kiv/sessions", true, 0755);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(IsDir(dir + "/ws/.kiv/sessions"));

  ASSERT_EQ(system(("rm -rf " + dir + "/ws/.kiv/sessions").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/ws/.kiv/sessions").c_str()), 0);
  // create is true, yet nothing is made: opening the link fails with something other than ENOENT,
  // so the helper goes straight to naming the problem.
  auto link = OpenOwnDir(dir + "/ws", ".kiv/sessions", true, 0755);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(),
            dir + "/ws/.kiv/sessions is a symbolic link, not a folder; refusing to use it");

  ASSERT_EQ(unlink((dir + "/ws/.kiv/sessions").c_str()), 0);
  // A plain file at the same name takes the other refusal, with its own message.
  ASSERT_TRUE(WriteFileAtomic(dir + "/ws/.kiv/sessions", "x", 0644));
  auto file = OpenOwnDir(dir + "/ws", ".kiv/sessions", true, 0755);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(), dir + "/ws/.kiv/sessions is not a folder");
  EXPECT_EQ(CountEntries(dir + "/outside"), 0);

  // Giving a folder to another user normally needs root, so this part is skipped for other users.
  if (geteuid() == 0) {
    // Root can plant a folder that belongs to someone else.
    ASSERT_TRUE(MkdirAll(dir + "/ws/foreign", 0755));
    ASSERT_EQ(chown((dir + "/ws/foreign").c_str(), 12345, 12345), 0);
    auto foreign = OpenOwnDir(dir + "/ws", "foreign", false, 0755);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().Message().find("not to this user"), std::string::npos);
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, OpenRegularAtRefusesWithoutBlocking) {
  std::string dir = TempDir();
  // The FIFO has no writer, so an open without O_NONBLOCK would hang the test rather than fail it.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(dir + "/small", "12345", 0644));
  ASSERT_EQ(symlink((dir + "/small").c_str(), (dir + "/link").c_str()), 0);
  // /dev/zero reports no size, so only the file type test can refuse it. The link appears twice to
  // show that follow alone decides between success and an error.
  struct Case {
    std::string path;
    bool follow;
    std::string want;  // error text, empty for success
  } cases[] = {
      {dir + "/fifo", true, "read " + dir + "/fifo: not a regular file"},
      {"/dev/zero", true, "read /dev/zero: not a regular file"},
      {dir, true, "read " + dir + ": Is a directory"},
      {dir + "/small", true, ""},
      {dir + "/link", true, ""},
      {dir + "/link", false, "open " + dir + "/link: Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto fd = OpenRegularAt(AT_FDCWD, c.path, c.path, c.follow, 100, nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error().Message();
      EXPECT_EQ(ReadAllFd(fd->get(), c.path, 100).value_or(""), "12345");
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error().Message(), c.want);
    }
  }
  // The file holds 5 bytes, one above the limit. The shown name differs from the opened path to
  // prove that messages use the former.
  auto big = OpenRegularAt(AT_FDCWD, dir + "/small", "small", true, 4, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read small: file too large (5 bytes, the limit is 4)");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Files, RemoveContentsAtLeavesWhatLinksPointAt) {
  std::string dir = TempDir();
  ASSERT_TRUE(MkdirAll(dir + "/keep", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir + "/keep/precious", "x", 0644));
  ASSERT_TRUE(MkdirAll(dir + "/gone/a/b", 0755));
  ASSERT_TRUE(WriteFileAtomic(dir + "/gone/a/b/f", "x", 0644));
  // The link sits one level down, so the recursive step has to meet it, not just the top call.
  ASSERT_EQ(symlink((dir + "/keep").c_str(), (dir + "/gone/a/link").c_str()), 0);
  auto held = OpenDirNoFollow(dir + "/gone", false, 0);
  ASSERT_TRUE(held);
  // Success alone would not show that the link was left unfollowed; the surviving content of
  // keep/precious does.
  EXPECT_TRUE(RemoveContentsAt(held->get()));
  EXPECT_EQ(CountEntries(dir + "/gone"), 0);
  EXPECT_EQ(ReadFile(dir + "/keep/precious").value_or(""), "x");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace base
