// The chat's frame cost and bytes written, in process.
//
//   frame: the median time to lay out one frame while an answer streams,
//     with 10,000 transcript lines above it against 100 lines (target: at
//     most 1.5x).
//   bytes: what one streamed chunk costs on the terminal: the bytes a
//     diffed frame writes, against a full repaint of the same frame.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "harness/term/screen.h"
#include "harness/tui/view.h"

namespace {

using qx::tui::Block;
using qx::tui::BlockKind;
using qx::tui::Clock;
using qx::tui::View;

// A view holding `lines` transcript lines (two-line answers) and a running
// turn whose answer grows by one chunk per frame.
void FillView(View& v, int lines) {
  v.width = 100;
  v.height = 30;
  for (int i = 0; i < lines / 2; ++i) {
    v.blocks.Append(Block{BlockKind::kPlain, "answer line " + std::to_string(i) +
                                                 " with some words in it\nand a second line"});
  }
  v.running = true;
  v.live.push_back(qx::tui::Segment{false, "", 0, Clock::now(), {}});
}

double FrameMicros(int lines) {
  View v;
  FillView(v, lines);
  std::vector<double> samples;
  for (int i = 0; i < 3000; ++i) {
    v.live[0].text += (i % 12 == 11) ? "word\n" : "word ";
    auto t0 = std::chrono::steady_clock::now();
    auto f = v.Layout(Clock::now());
    auto t1 = std::chrono::steady_clock::now();
    if (f.lines.empty()) std::abort();
    if (i >= 200) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return bench::Median(samples);
}

void Bytes() {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::printf("bytes: no pseudo-terminal\n");
    return;
  }
  std::jthread drain([master](std::stop_token st) {
    char buf[65536];
    while (!st.stop_requested() && read(master, buf, sizeof buf) > 0) {
    }
  });
  qx::term::Screen screen(slave);
  if (!screen.Start(false)) return;
  View v;
  FillView(v, 1000);
  const int chunks = 2000;
  auto run = [&](bool full) {
    size_t before = screen.BytesWritten();
    for (int i = 0; i < chunks; ++i) {
      v.live[0].text += (i % 12 == 11) ? "word\n" : "word ";
      auto f = v.Layout(Clock::now());
      if (full) screen.Invalidate();
      screen.Paint(f.lines, f.cursor_row, f.cursor_col);
    }
    return static_cast<double>(screen.BytesWritten() - before) / chunks;
  };
  double diffed = run(false);
  double full = run(true);
  screen.Stop();
  close(slave);
  drain.request_stop();
  close(master);
  std::printf("bytes per chunk: diffed %.0f, full repaint %.0f (%.2fx)\n", diffed, full,
              diffed / full);
}

}  // namespace

int main() {
  double small = FrameMicros(100);
  double large = FrameMicros(10000);
  std::printf("frame: 100 lines %.1f us, 10000 lines %.1f us (%.2fx)\n", small, large,
              large / small);
  Bytes();
  return 0;
}
