#include "base/json_value.h"
#include "harness/tools/artifacts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using testutil::TempDir;

// Bytes that tell every position apart (a repeating 251-byte cycle), so a
// tail taken from the wrong place shows.
std::string Pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('!' + (from + i) % 251 % 90);
  return s;
}

TEST(ArtifactsTest, SavesNumberedFilesAndRemovesTheFolder) {
  TempDir tmp;
  auto made = Artifacts::NewIn(tmp.path());
  ASSERT_TRUE(made) << made.error().Message();
  auto store = *made;
  EXPECT_EQ(base::Dirname(store->Dir()), tmp.path());
  EXPECT_TRUE(base::Basename(store->Dir()).starts_with("kiv-artifacts-"));

  // One counter shared by every name, from 1.
  auto a = store->Save("bash", "one");
  auto b = store->Save("grep", "two");
  auto c = store->Create("bash");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, store->Dir() + "/bash-1.txt");
  EXPECT_EQ(*b, store->Dir() + "/grep-2.txt");
  EXPECT_EQ(c->path, store->Dir() + "/bash-3.txt");
  ::close(c->fd);
  EXPECT_EQ(base::ReadFile(*b).value_or(""), "two");
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const std::string dir = store->Dir();
  store->Close();
  EXPECT_FALSE(base::PathExists(dir));
  auto late = store->Save("bash", "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), kArtifactsUnavailable);
  store->Close();  // again: nothing happens
}

TEST(ArtifactsTest, NewUsesTmpdir) {
  TempDir tmp;
  const char* old = ::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto made = Artifacts::New();
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made);
  EXPECT_EQ(base::Dirname((*made)->Dir()), tmp.path());
}

// The spool keeps the last 64 KiB and spills the whole stream to a file as
// soon as it is longer; reads from any absolute offset get what is kept.
TEST(OutputSpoolTest, KeepsTheTailAndSpillsEverything) {
  struct Case {
    size_t total;
    size_t chunk;
  };
  const Case cases[] = {
      {0, 1},          {10, 3},         {kOutputTail, 4096}, {kOutputTail + 1, 4096},
      {200000, 65536}, {200000, 70000}, {200000, 1},         {3 * kOutputTail, 65535},
  };
  TempDir tmp;
  auto store = *Artifacts::NewIn(tmp.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << c.total << " chunk " << c.chunk);
    const std::string all = Pattern(c.total);
    OutputSpool spool(store, "bash");
    for (size_t at = 0; at < c.total; at += c.chunk) {
      spool.Append(std::string_view(all).substr(at, c.chunk));
    }
    spool.Finish();
    EXPECT_EQ(spool.Size(), c.total);
    const size_t kept = std::min(c.total, kOutputTail);
    EXPECT_EQ(spool.Tail(kOutputTail), all.substr(c.total - kept));
    EXPECT_EQ(spool.Tail(5), all.substr(c.total - std::min<size_t>(5, c.total)));

    // Reading from an offset: whole when still kept, else cut to the tail.
    for (uint64_t from : {uint64_t{0}, uint64_t{c.total / 2}, uint64_t{c.total}}) {
      auto s = spool.ReadFrom(from);
      EXPECT_EQ(s.end, c.total);
      EXPECT_EQ(s.first, std::max<uint64_t>(from, c.total - kept));
      EXPECT_EQ(s.bytes, all.substr(s.first));
      EXPECT_EQ(s.Cut(from), from < c.total - kept);
    }

    if (c.total > kOutputTail) {
      ASSERT_FALSE(spool.Path().empty());
      EXPECT_EQ(base::ReadFile(spool.Path()).value_or("<missing>"), all);
    } else {
      EXPECT_EQ(spool.Path(), "");
    }
  }
}

TEST(OutputSpoolTest, WithoutAStoreKeepsOnlyTheTail) {
  OutputSpool spool(nullptr, "job");
  const std::string all = Pattern(100000);
  spool.Append(all);
  EXPECT_EQ(spool.Path(), "");
  EXPECT_EQ(spool.Tail(kOutputTail), all.substr(100000 - kOutputTail));
}

// A command that finds the artifacts folder in the shared temporary folder
// and puts a link in its place gets nothing written where the link points;
// the folder's own files still go when the harness closes.
TEST(ArtifactsTest, FolderSwappedForALinkIsNotFollowed) {
  TempDir tmp;
  const std::string outside = tmp.path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(outside, 0755));
  auto made = Artifacts::NewIn(tmp.path());
  ASSERT_TRUE(made);
  auto store = *made;
  const std::string dir = store->Dir(), moved = tmp.path() + "/moved";
  ASSERT_TRUE(store->Save("bash", "before"));
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.c_str()), 0);

  auto saved = store->Save("bash", "after");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(),
            "artifacts folder " + dir + " was moved or replaced; not saving there");
  EXPECT_FALSE(store->Create("bash"));
  {
    OutputSpool spool(store, "bash", 4);
    spool.Append("more than four bytes");
    spool.Finish();
    EXPECT_EQ(spool.Path(), "");
    EXPECT_EQ(spool.Tail(4), "ytes");
  }
  EXPECT_EQ(base::ReadFile(moved + "/bash-1.txt").value_or(""), "before");

  store->Close();
  DIR* d = ::opendir(outside.c_str());
  ASSERT_NE(d, nullptr);
  int outside_entries = 0;
  while (auto* e = ::readdir(d)) outside_entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(outside_entries, 0);
  EXPECT_FALSE(base::PathExists(moved + "/bash-1.txt")) << "removed through the descriptor";
  EXPECT_TRUE(base::PathExists(dir)) << "the planted link is not ours to remove";
}

}  // namespace
}  // namespace qx::tools
