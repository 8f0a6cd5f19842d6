// The full-screen chat: a conversation with the root agent in the
// terminal's alternate screen.
//
// One UI thread (the caller of Run) owns every piece of chat state and is
// the only one that paints. The agent's streaming hooks touch only the
// stream hub; its events, idle notices, the end of a turn and its host
// requests (questions, approvals, escalations, answered through forms)
// reach the UI thread through a message queue of 128 entries. The loop
// sleeps on one Waker fed by that queue, the input reader, the hub, the
// resize watcher and the chat's context; a 500 ms ticker runs only while a
// turn runs, so an idle chat uses no CPU and writes nothing.
//
// The App must outlive the Chat. Run restores the terminal on every way
// out; a turn still running at the end is cancelled and waited for (at
// most 2 s before the screen is given back, the rest in the destructor).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/term/input.h"
#include "harness/term/screen.h"
#include "harness/tui/form.h"
#include "harness/tui/tui_host.h"
#include "harness/tui/view.h"

namespace qx::app {
class App;
}

namespace qx::tui {

// KIV_MOUSE when set ("0" or any case of "false" is off), else the
// settings' choice, else on.
bool ResolveMouseOn();

class Chat {
 public:
  // in_fd/out_fd: the terminal (standard input and output by default).
  explicit Chat(app::App& app, int in_fd = 0, int out_fd = 1);
  ~Chat();
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Runs until the user quits or ctx ends. Fails only when the screen
  // cannot start ("进入全屏失败: ...").
  base::Status Run(const base::ContextPtr& ctx);

 private:
  struct EventMsg {
    std::string kind;
    std::string detail;
  };
  struct NoticeMsg {
    std::string text;
  };
  struct RunDoneMsg {
    base::Error err;  // empty when the turn succeeded
  };
  struct HostMsg {
    HostRequest req;
  };
  using Msg = std::variant<EventMsg, NoticeMsg, RunDoneMsg, HostMsg>;

  void InstallHooks();
  void RemoveHooks();
  void Post(Msg m);
  // True when the chat should quit.
  bool HandleMsg(Msg& m);
  bool HandleInput(term::Event& ev);
  bool HandleKey(const term::KeyEv& k);
  void HandleMouse(const term::MouseEv& m);
  void ApplyEvent(const std::string& kind, const std::string& detail);
  void PushToolEvent(std::string line);
  void AppendBlock(Block b);
  void AppendInfo(std::string text);
  void CloseToolGroup();
  void SealHub();
  void StartRun(std::string text);
  void FinishStream(const base::Error& err);
  void Submit();
  void InterruptKey();
  void ToggleMouse();
  void ToggleLastFoldable();
  void ReplayHistory();
  void ShowStatus(std::string text);
  void Paint(bool force);
  void Shutdown();
  void WaitRun(std::chrono::milliseconds limit);
  // Host forms: one is open at a time, later requests wait in line.
  void OpenNextForm();
  void CloseForms();

  app::App& app_;
  const int in_fd_;
  base::Waker waker_;
  term::Screen screen_;
  std::unique_ptr<term::Reader> reader_;
  base::ContextPtr ctx_;
  base::CancelFunc ctx_cancel_;
  StreamHub hub_;
  base::BoundedQueue<Msg> msgs_;
  View view_;
  Frame last_frame_;

  bool running_ = false;
  base::CancelFunc run_cancel_;
  std::jthread run_thread_;
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  bool run_done_ = true;

  std::string goal_text_;
  bool mouse_on_ = true;
  Clock::time_point quit_at_{};
  Clock::time_point last_paint_{};
  bool paint_pending_ = false;
  std::vector<std::string> history_;
  size_t hist_pos_ = 0;

  std::shared_ptr<TuiHost> host_;
  std::unique_ptr<AskForm> form_;
  std::deque<HostRequest> form_queue_;
};

}  // namespace qx::tui
