#include "harness/term/screen.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace qx::term {
namespace {

// A pseudo-terminal: the screen writes to the slave side, the test reads
// what reached the terminal from the master side.
class PtyTest : public testing::Test {
 protected:
  void SetUp() override {
    winsize ws{};
    ws.ws_col = 20;
    ws.ws_row = 5;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0)
      GTEST_SKIP() << "no pseudo-terminals here";
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(PtyTest, StartPaintStop) {
  termios before;
  ASSERT_EQ(tcgetattr(slave_, &before), 0);
  Screen s(slave_);
  ASSERT_TRUE(s.Start(/*mouse=*/true));
  EXPECT_EQ(s.Size(), std::make_pair(20, 5));
  EXPECT_EQ(Drain(), "\x1b[?1049h\x1b[?25l\x1b[2J\x1b[H\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  termios raw;
  ASSERT_EQ(tcgetattr(slave_, &raw), 0);
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);

  // The first frame draws every line; later frames only what changed.
  struct Frame {
    std::vector<std::string> lines;
    int row, col;
    std::string want;
  };
  const Frame frames[] = {
      {{"a", "b"},
       1,
       2,
       "\x1b[?2026h\x1b[?25l\x1b[Ha\x1b[K\r\nb\x1b[K\x1b[J\x1b[2;3H\x1b[?25h\x1b[?2026l"},
      {{"a", "c"}, 1, 2, "\x1b[?2026h\x1b[?25l\x1b[2;1Hc\x1b[K\x1b[2;3H\x1b[?25h\x1b[?2026l"},
      {{"a", "c"}, 1, 2, ""},
      {{"a", "c"}, 0, 0, "\x1b[?2026h\x1b[1;1H\x1b[?25h\x1b[?2026l"},
      {{"a"}, -1, 0, "\x1b[?2026h\x1b[?25l\x1b[2;1H\x1b[J\x1b[?25l\x1b[?2026l"},
      // Lines beyond the height are cut.
      {{"a", "1", "2", "3", "4", "5", "6"},
       9,
       0,
       "\x1b[?2026h\x1b[?25l\x1b[2;1H1\x1b[K\x1b[3;1H2\x1b[K\x1b[4;1H3\x1b[K\x1b[5;1H4\x1b[K\x1b[?"
       "25l\x1b[?2026l"},
  };
  for (const auto& f : frames) {
    s.Paint(f.lines, f.row, f.col);
    EXPECT_EQ(Drain(), f.want) << testing::PrintToString(f.lines);
  }
  s.Invalidate();
  s.Paint({"z"}, 0, 1);
  EXPECT_EQ(Drain(), "\x1b[?2026h\x1b[?25l\x1b[Hz\x1b[K\x1b[J\x1b[1;2H\x1b[?25h\x1b[?2026l");

  s.SetMouse(true);
  EXPECT_EQ(Drain(), "");
  s.SetMouse(false);
  EXPECT_EQ(Drain(), "\x1b[?1002l\x1b[?1006l");
  s.SetMouse(true);
  EXPECT_EQ(Drain(), "\x1b[?1002h\x1b[?1006h");

  s.Stop();
  EXPECT_EQ(Drain(), "\x1b[?1002l\x1b[?1006l\x1b[?2004l\x1b[?25h\x1b[2J\x1b[H\x1b[?1049l");
  termios after;
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  // Stopped: nothing more reaches the terminal.
  s.Stop();
  s.Paint({"x"}, 0, 0);
  s.SetMouse(false);
  EXPECT_EQ(Drain(), "");
}

TEST_F(PtyTest, ResizeIsNoticedOnce) {
  Screen s(slave_);
  ASSERT_TRUE(s.Start(/*mouse=*/false));
  winsize ws{};
  ws.ws_col = 33;
  ws.ws_row = 9;
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  // The kernel signals the foreground group of the terminal, which this
  // test is not; the signal is raised by hand.
  raise(SIGWINCH);
  for (int i = 0; i < 2000 && s.Size().first != 33; ++i) usleep(1000);
  EXPECT_EQ(s.Size(), std::make_pair(33, 9));
  bool noticed = false;
  for (int i = 0; i < 2000 && !noticed; ++i) {
    noticed = s.TakeResize();
    if (!noticed) usleep(1000);
  }
  EXPECT_TRUE(noticed);
  EXPECT_FALSE(s.TakeResize());
  Drain();
  // After a resize the whole frame is drawn again.
  s.Paint({"q"}, -1, 0);
  EXPECT_EQ(Drain().find("\x1b[Hq"), std::strlen("\x1b[?2026h\x1b[?25l"));
  s.Stop();
}

TEST(ScreenTest, NotATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Screen s(p[1]);
  auto st = s.Start(true);
  EXPECT_FALSE(st);
  s.Stop();
  s.Paint({"x"}, 0, 0);
  EXPECT_EQ(s.BytesWritten(), 0u);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace qx::term
