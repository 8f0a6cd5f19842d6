#include "harness/store/file_text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"

namespace qx::store {
namespace {

class TempFile {
 public:
  explicit TempFile(size_t size) {
    char tmpl[] = "/tmp/qx-file-text-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::string text(size, 'x');
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads every byte, as a decoder would.
size_t CountX(std::string_view v) {
  size_t n = 0;
  for (char c : v) n += c == 'x';
  return n;
}

TEST(FileText, SmallFilesAreReadAndMissingOnesSaySo) {
  TempFile f(1000);
  auto t = FileText::Open(f.path());
  ASSERT_TRUE(t);
  EXPECT_EQ(CountX(t->View()), 1000u);
  EXPECT_FALSE(t->Truncated());

  auto missing = FileText::Open(f.path() + ".none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// Another program cuts a mapped file short while it is being read: the
// process lives, the lost pages read as zeros and the view says so.
TEST(FileText, AFileCutShortWhileMappedIsNoCrash) {
  TempFile f(3 << 20);
  auto t = FileText::Open(f.path());
  ASSERT_TRUE(t);
  FileText moved = std::move(*t);  // the guard follows the view
  ASSERT_EQ(truncate(f.path().c_str(), 8192), 0);
  EXPECT_EQ(moved.View().size(), size_t{3} << 20);
  EXPECT_EQ(CountX(moved.View()), 8192u);
  EXPECT_TRUE(moved.Truncated());

  auto again = FileText::Read(f.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->View().size(), 8192u);
  EXPECT_FALSE(again->Truncated());
}

// The guard takes only its own views: a SIGBUS anywhere else still ends the
// process as it would without the guard (killed by the signal, or, in a
// sanitizer build, by the sanitizer's handler that was there first).
TEST(FileTextDeathTest, OtherBusErrorsStillKill) {
  TempFile f(3 << 20);
  auto guarded = FileText::Open(f.path());  // installs the handler
  ASSERT_TRUE(guarded);
  auto ended_by_the_fault = [](int status) {
    if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS;
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) < 10;
  };
  EXPECT_EXIT(
      {
        int fd = open(f.path().c_str(), O_RDONLY);
        auto* p =
            static_cast<volatile const char*>(mmap(nullptr, 3 << 20, PROT_READ, MAP_SHARED, fd, 0));
        if (ftruncate(open(f.path().c_str(), O_WRONLY), 0) != 0) std::exit(12);
        std::exit(p[2 << 20] == 'x' ? 10 : 11);  // still here: wrong
      },
      ended_by_the_fault, "");
}

}  // namespace
}  // namespace qx::store
