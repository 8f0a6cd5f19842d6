#include "harness/main/run_modes.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/signals.h"
#include "base/strings.h"
#include "harness/app/app.h"
#include "harness/main/cli.h"
#include "harness/term/screen.h"
#include "harness/selfupdate/selfupdate.h"
#include "harness/tui/chat.h"

namespace qx::cli {
namespace {

std::unique_ptr<app::App> BootApp() {
  app::Options opts;
  opts.default_skill = "kiv-usage";
  // The harness is the end of the program: what commands left running goes
  // with it.
  opts.end_descendants_on_close = true;
  auto a = app::App::New(std::move(opts));
  if (!a) Fatal(a.error());
  return std::move(*a);
}

// Closes the harness (its artifacts folder goes) before the fatal exit.
[[noreturn]] void CloseAndFatal(app::App& a, const base::Error& err) {
  a.Close();
  Fatal(err);
}

// Ctrl-C, and the signals that ask the program to end (a closed terminal,
// kill), all stop the task the same way, so its Close still runs.
std::pair<base::ContextPtr, base::CancelFunc> InterruptContext() {
  auto r = base::NotifyContext(base::Background(), {SIGINT, SIGTERM, SIGHUP});
  if (!r) Fatal(r.error());
  return std::move(*r);
}

enum class ResumeForm { kChat, kPlain };

// Session files tried, newest first, before resuming gives up.
constexpr int kResumeTries = 50;

// The plain form says when a session was restored (the chat shows the
// restored history itself); the chat form says when none was.
// A newest file that cannot be read is named with its error, and the
// newest readable one is restored instead: starting fresh in silence would
// hide both the damage and the older sessions.
void TryResume(app::App& a, ResumeForm form) {
  auto latest = a.Harness().Store().LatestReadableSession(kResumeTries);
  if (!latest) {
    std::fprintf(stderr, "无法读取会话目录: %s\n", latest.error().Message().c_str());
    if (form == ResumeForm::kChat) std::printf("没有可恢复的历史会话\n");
    return;
  }
  // Each error names its file ("read <path>: ...", "解析会话 <path>: ...").
  for (size_t i = 0; i < latest->unreadable.size(); ++i) {
    std::fprintf(stderr, "%s: %s\n", i == 0 ? "最新的会话文件无法读取" : "较早的会话文件也无法读取",
                 latest->unreadable[i].second.Message().c_str());
  }
  if (!latest->data.messages.empty()) {
    if (!latest->unreadable.empty()) {
      std::printf("改为恢复最近一个可读取的会话: %s\n", latest->path.c_str());
    }
    store::SessionData& data = latest->data;
    a.Restore(std::move(data.messages), std::move(data.system), std::move(data.cache_key));
    if (form == ResumeForm::kPlain) std::printf("已恢复上一次会话的上下文\n");
    return;
  }
  if (form == ResumeForm::kChat || !latest->unreadable.empty()) {
    std::printf("没有可恢复的历史会话\n");
  }
}

int RunLineMode(bool resume, ResumeForm form, bool plan) {
  auto a = BootApp();
  // A closed terminal or kill ends the program between any two lines; the
  // harness is closed first so nothing the commands started outlives it.
  app::App* app = a.get();
  auto ending = base::SignalWatcher::Start({SIGTERM, SIGHUP}, [app](int sig) {
    app->Close();
    std::fflush(stdout);
    std::_Exit(128 + sig);
  });
  if (!ending) CloseAndFatal(*a, ending.error());
  if (resume) TryResume(*a, form);
  if (plan) a->Root().SetPlanMode(true);
  // The line mode binds the interrupt signal to the turn in progress itself.
  a->PlainREPL(base::Background());
  (*ending)->Release();
  a->Close();
  return 0;
}

}  // namespace

int RunTaskCmd(const std::vector<std::string>& args) {
  std::string text(base::TrimSpace(base::Join(args, " ")));
  // Before the app, so no fatal exit can pass by its Close.
  auto [ctx, release] = InterruptContext();
  auto a = BootApp();
  if (!text.empty() && text[0] == '!') {
    std::string command(base::TrimSpace(std::string_view(text).substr(1)));
    auto out = a->RunBang(ctx, command);
    if (!out) CloseAndFatal(*a, out.error());
    if (!out->empty()) std::printf("%s\n", out->c_str());
  } else if (auto st = a->RunTask(ctx, text); !st) {
    CloseAndFatal(*a, st.error());
  }
  release();
  a->Close();
  return 0;
}

int RunPlain(bool resume) { return RunLineMode(resume, ResumeForm::kPlain, /*plan=*/false); }

int RunChat(bool resume, bool plan) {
  auto a = BootApp();
  // The signals that end the program end the chat's loop, which gives the
  // terminal back and lets the harness close; a crash on any thread gives
  // it back from the terminate handler.
  auto ending = base::NotifyContext(base::Background(), {SIGTERM, SIGHUP, SIGINT});
  if (!ending) CloseAndFatal(*a, ending.error());
  auto [ctx, release] = std::move(*ending);
  std::set_terminate([] {
    term::RestoreOnCrash();
    std::abort();
  });
  if (resume) TryResume(*a, ResumeForm::kChat);
  if (plan) a->Root().SetPlanMode(true);
  base::Status st;
  {
    tui::ChatOptions opts;
    // The chat asks once in the background; any failure only means no hint.
    opts.latest_version = [](const base::ContextPtr& c) -> std::string {
      auto r = selfupdate::Check(c, selfupdate::Base());
      return r && *r ? (*r)->version : "";
    };
    tui::Chat chat(*a, std::move(opts));
    st = chat.Run(ctx);
  }
  release();
  if (!st) CloseAndFatal(*a, st.error());
  a->Close();
  return 0;
}

}  // namespace qx::cli
