// The chat's frame cost and bytes written, in process.
//
//   frame: the median time to lay out one frame while an answer streams,
//     with 10,000 transcript lines above it against 100 lines (target: at
//     most 1.5x).
//   bytes: what one streamed chunk costs on the terminal: the bytes a
//     diffed frame writes, against a full repaint of the same frame.
//   keystroke: the median time of one key typed into the input line and
//     the frame it repaints, with 10,000 transcript lines against 100
//     (target: at most 1.5x).
//   sessions: opening the session popup (the newest sessions' titles and
//     rows) with 1,000 saved sessions, against listing the names of their
//     files (target: at most 3x).
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bench/bench_util.h"
#include "harness/llm/message.h"
#include "harness/store/store.h"
#include "harness/term/screen.h"
#include "harness/tui/chat.h"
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

double KeystrokeMicros(int lines) {
  View v;
  FillView(v, lines);
  v.running = false;
  v.live.clear();
  std::vector<double> samples;
  for (int i = 0; i < 3000; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (i % 40 == 39) {
      v.editor.Reset();
    } else {
      v.editor.Key("", static_cast<char32_t>(i % 2 ? U'字' : U'a'));
    }
    auto f = v.Layout(Clock::now());
    auto t1 = std::chrono::steady_clock::now();
    if (f.lines.empty()) std::abort();
    if (i >= 200) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return bench::Median(samples);
}

void Sessions() {
  char tmpl[] = "/tmp/tui-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  const std::string root = tmpl;
  // 1,000 sessions of 40 messages (about 16 KB each), a minute apart.
  auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  qx::store::Store store(root, [&] { return when; });
  std::vector<qx::llm::Message> msgs(1);
  msgs[0].role = "system";
  msgs[0].content = "system prompt";
  for (int i = 0; i < 40; ++i) {
    qx::llm::Message m;
    m.role = i % 2 ? "assistant" : "user";
    m.content = std::string(400, 'x') + " message " + std::to_string(i);
    msgs.push_back(std::move(m));
  }
  for (int i = 0; i < 1000; ++i) {
    when += std::chrono::minutes(1);
    store.ResetCurrent();
    if (!store.SaveSession(msgs)) {
      std::printf("sessions: cannot save\n");
      return;
    }
  }
  const std::string dir = store.Dir();
  auto list_names = [&] {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) std::abort();
    while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names.size();
  };
  auto open_popup = [&] {
    std::vector<std::string> rows;
    for (const auto& s : store.ListSessions(qx::tui::kSessionRows)) {
      rows.push_back(qx::tui::SessionRow(s));
    }
    return rows.size();
  };
  std::vector<double> names_us, popup_us;
  for (int i = 0; i < 201; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    size_t n = list_names();
    auto t1 = std::chrono::steady_clock::now();
    size_t r = open_popup();
    auto t2 = std::chrono::steady_clock::now();
    if (n < 1000 || r != static_cast<size_t>(qx::tui::kSessionRows)) std::abort();
    names_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    popup_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double names = bench::Median(names_us), popup = bench::Median(popup_us);
  std::printf("sessions: 1000 saved, list names %.1f us, open popup %.1f us (%.2fx)\n", names,
              popup, popup / names);
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !base::RemoveContentsAt(fd) || rmdir(root.c_str()) != 0) {
    std::printf("sessions: %s left behind\n", root.c_str());
  }
  if (fd >= 0) close(fd);
}

}  // namespace

int main() {
  double small = FrameMicros(100);
  double large = FrameMicros(10000);
  std::printf("frame: 100 lines %.1f us, 10000 lines %.1f us (%.2fx)\n", small, large,
              large / small);
  Bytes();
  double key_small = KeystrokeMicros(100);
  double key_large = KeystrokeMicros(10000);
  std::printf("keystroke: 100 lines %.1f us, 10000 lines %.1f us (%.2fx)\n", key_small, key_large,
              key_large / key_small);
  Sessions();
  return 0;
}
