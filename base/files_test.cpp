#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace base {
namespace {

std::string TempDir() {
  char tmpl[] = "/tmp/qx-files-XXXXXX";
  return mkdtemp(tmpl);
}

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
  auto st = WriteFileAtomic(dir + "/target", "x", 0644);
  EXPECT_FALSE(st);
  EXPECT_EQ(CountEntries(dir), 1);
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
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
}  // namespace base
