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
//
// The clock and the update probe are injectable so the chat's handling of
// keys and messages can be driven off-screen (see ChatPeer in the tests).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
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
#include "harness/tui/history.h"
#include "harness/tui/view.h"

namespace qx::app {
class App;
}

namespace qx::tools {
class Host;
}
namespace qx::agent {
struct ToolEvent;
}
namespace qx::store {
struct SessionInfo;
}

namespace qx::tui {

struct ChatOptions {
  // The terminal (standard input and output by default).
  int in_fd = 0;
  int out_fd = 1;
  // Steady clock of the Ctrl+C window and the status messages.
  std::function<Clock::time_point()> now;
  // The latest released version, or empty when unknown. Called once on a
  // background thread at start (not for the "dev" build) with a context
  // that ends after 5 s. Absent: there is no release channel to ask yet.
  std::function<std::string(const base::ContextPtr&)> latest_version;
};

// Sessions the resume popup offers: the newest, as the store lists them
// (and as /resume N counts them). Only their files are read.
inline constexpr int kSessionRows = 20;
// A session as the resume popup lists it: "01-02 15:04 · title" (the
// start time in its file name), or "更早 · title" without one.
std::string SessionRow(const store::SessionInfo& s);

// A sub-agent's tool call as the chat lists it in a tool group: "[label]
// name args" when it starts, "[label] ✗ ..." when it fails or is refused,
// empty otherwise.
std::string ChildToolLine(const agent::ToolEvent& ev);

// KIV_MOUSE when set ("0" or any case of "false" is off), else the
// settings' choice, else on.
bool ResolveMouseOn();

class Chat {
 public:
  explicit Chat(app::App& app, ChatOptions opts = {});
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
  struct UpdateMsg {
    std::string version;
  };
  // The end of a shell command: its output, or why it failed.
  struct BangDoneMsg {
    std::string output;
    std::string err;
  };
  struct CompactDoneMsg {
    std::string summary;
    std::string err;
  };
  // A sub-agent's tool call as one tool-group line.
  struct ChildToolMsg {
    std::string line;
  };
  using Msg = std::variant<EventMsg, NoticeMsg, RunDoneMsg, HostMsg, UpdateMsg, BangDoneMsg,
                           CompactDoneMsg, ChildToolMsg>;
  friend class ChatPeer;

  // Everything of Run that needs no terminal: the context, the hooks, the
  // greeting and the replay of a resumed history.
  void Open(const base::ContextPtr& parent);
  void StartUpdateProbe();
  // The host that answers the agent, the file-system policy and the App
  // while this chat runs.
  std::shared_ptr<TuiHost> NewHost();
  Clock::time_point Now() const { return opts_.now ? opts_.now() : Clock::now(); }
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
  void AppendError(std::string text);
  void CloseToolGroup();
  void SealHub();
  // "/goal <objective>": sets the goal and starts working on it.
  void GoalCommand(const std::string& objective);
  void StartRun(std::string text);
  // Runs body on the task thread with a context Ctrl+C cancels; the chat
  // is `running` until the body's done message is handled (EndTask).
  void StartTask(std::function<void(const base::ContextPtr&)> body);
  void EndTask();
  void FinishStream(const base::Error& err);

  // The input line. Submit is true when the chat should quit.
  bool Submit();
  bool RunSlash(const std::string& cmd);
  void ModelCommand(std::string_view arg);
  void ResumeCommand(std::string_view arg);
  void PopupKey(const std::string& name);
  void ResetForReplay(std::string text);
  void ExecBang(std::string command);
  void FinishBang(const BangDoneMsg& m);
  void FinishCompact(const CompactDoneMsg& m);
  void ToggleBang();
  void UpdateHints();
  void CompleteHint();
  void BrowseHistory(bool up);
  void CycleMode();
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
  const ChatOptions opts_;
  base::Waker waker_;
  term::Screen screen_;
  std::unique_ptr<term::Reader> reader_;
  base::ContextPtr ctx_;
  base::CancelFunc ctx_cancel_;
  uint64_t wake_id_ = 0;
  std::jthread probe_thread_;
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
  LineHistory hist_;
  // Command mode: the line runs as a shell command.
  bool bang_ = false;

  std::shared_ptr<TuiHost> host_;
  std::unique_ptr<AskForm> form_;
  std::deque<HostRequest> form_queue_;
};

}  // namespace qx::tui
