/*
 * Runs the full-screen chat: one loop sleeps on a waker, then handles queued messages and terminal
 * input, changes the view and paints it. Agent turns, shell commands and compaction run one at a
 * time on a task thread. That thread does not touch the view: streamed text goes through the hub,
 * and everything else comes back as a message posted to the loop's queue. Opening the chat creates
 * its context first, since the hooks, the host and the tasks depend on it. Closing runs in a fixed
 * order: stop the task, answer waiting forms, wait briefly, end the context, then remove the
 * hooks.
 */
#include "harness/tui/chat.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "harness/agent/agent.h"
#include "harness/app/app.h"
#include "harness/config/config.h"
#include "harness/llm/message.h"
#include "harness/selfupdate/selfupdate.h"
#include "harness/store/store.h"
#include "harness/term/text.h"
#include "harness/tools/host.h"

namespace qx::tui {
namespace {

// Unforced paints that come sooner than this after the last one are put off, not lost: Paint sets
// paint_pending_ and the loop wakes when the 60 ms are over. Streaming is thus held to about 16
// frames a second, while forced paints ignore the limit.
constexpr auto kThrottle = std::chrono::milliseconds(60);
// How often a running turn is repainted even when nothing arrives, so that its statistics keep
// moving.
constexpr auto kTick = std::chrono::milliseconds(500);
constexpr auto kStatusFor = std::chrono::seconds(3);
constexpr auto kQuitWindow = std::chrono::seconds(3);
constexpr size_t kMsgCapacity = 128;
// Applied on top of the task's own context, so Ctrl+C still ends a compaction sooner.
constexpr auto kCompactTimeout = std::chrono::seconds(120);
// glibc's default starting threshold; setting it stops its moving up.
constexpr int kMmapThreshold = 128 * 1024;

// Kept by hand: a command added to or removed from RunSlash or Submit needs its line changed here
// too.
constexpr std::string_view kHelpText =
    "/help   显示本帮助\n"
    "!       空输入框按 ! 进入命令模式：所输命令回车直接执行（再按 ! 退出）\n"
    "/init   分析代码库并生成/更新 AGENTS.md\n"
    "/model  弹窗选择模型；/model 提供商/模型 直填切换\n"
    "/resume 弹窗恢复历史会话；/resume N 按序号恢复\n"
    "/plan   进入/退出计划模式（F2 同效）\n"
    "/goal   查看当前 goal 状态\n"
    "/compact 压缩会话历史为摘要（历史过长时也会在回合开始自动压缩）\n"
    "/new    保存当前会话并清屏开新会话（/clear 同效）\n"
    "/exit   退出（/quit 同效；Ctrl+C 空闲时按两次退出，Ctrl+D 同）\n"
    "运行中输入消息回车 = 并入当前任务（当前步骤后生效，不打断在跑的工具；Ctrl+C "
    "中断会丢弃未生效的排队消息）\n"
    "快捷键：Ctrl+O 展开/折叠思考与工具块 · Tab 补全/切换模式（auto→计划→审批） · Shift+Tab "
    "切换鼠标 · PgUp/PgDn 翻页\n"
    "鼠标：滚轮滚动 · 单击展开 · 拖选复制";

// Sent as the user's message by /init.
constexpr std::string_view kInitPrompt =
    "请先分析当前工作区的代码结构：目录布局、构建命令、测试命令、"
    "技术栈与架构约定。然后在工作区根目录创建 AGENTS.md，"
    "作为编码代理的工作指南，包含：项目概览、构建与测试命令、"
    "代码风格与关键约定、常见陷阱。如果 AGENTS.md 已存在，"
    "请检查并补充缺失的内容，而不是重写。保持简洁、便于快速浏览，"
    "只写稳定的事实——AGENTS.md 不会自动注入上下文（默认提示词保持精简），"
    "之后会话中的代理会按需读取它。";

// Four characters for each started group of three bytes, plus one for the NUL that EVP_EncodeBlock
// writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8, without the NUL, and the resize cuts
// it off. Empty input allocates one byte and returns an empty string.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives an empty line until there has been a round or a tool call. Figures that are not known are
// left out rather than shown as zero: the speed below 1 tok/s, the token counts until usage was
// seen, and the cache share while it is negative.
std::string StatsLine(const llm::StatsSnapshot& l, const agent::ToolStatsSnapshot& t) {
  if (l.rounds == 0 && t.calls == 0) return {};
  std::vector<std::string> parts;
  parts.push_back(fmt::format("{} 轮 · {} 步", l.rounds, t.calls));
  parts.push_back(fmt::format("LLM {} · 工具 {}", FmtDur(l.llm_time), FmtDur(t.time)));
  int64_t speed = l.TokPerSec();
  if (speed >= 1) {
    parts.push_back(fmt::format("首 token 平均 {} · {} tok/s", FmtDur(l.first_token_avg), speed));
  } else {
    parts.push_back(fmt::format("首 token 平均 {}", FmtDur(l.first_token_avg)));
  }
  if (l.usage_seen) {
    std::string u;
    if (l.cache_pct >= 0) u = fmt::format("缓存命中 {}% · ", static_cast<int>(l.cache_pct));
    u += fmt::format("输入 {} tok · 输出 {} tok", FmtTok(l.prompt_tokens),
                     FmtTok(l.completion_tokens));
    parts.push_back(std::move(u));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " │ ") + p;
  return out;
}

// Whether version a is newer than b ("v1.10.0" > "1.9.2"), in the release
// order of the download server (a release above its pre-releases).
bool VersionNewer(std::string_view a, std::string_view b) {
  // One leading v of either case is taken off both sides, so "v1.10.0" and "1.10.0" compare as the
  // same text and announce no update.
  if (!a.empty() && (a[0] == 'v' || a[0] == 'V')) a.remove_prefix(1);
  if (!b.empty() && (b[0] == 'v' || b[0] == 'V')) b.remove_prefix(1);
  return selfupdate::CompareVersions(a, b) > 0;
}

}  // namespace

// A session without a time gets a fixed word meaning "earlier" in place of the date. Otherwise the
// row shows local time; tm_mon counts from 0, so 5 March at 9:07 gives "03-05 09:07". The title is
// cleaned because it goes straight to the terminal.
std::string SessionRow(const store::SessionInfo& s) {
  std::string when = "更早";
  if (s.HasTime()) {
    std::time_t t = std::chrono::system_clock::to_time_t(s.when);
    std::tm tm{};
    localtime_r(&t, &tm);
    when = fmt::format("{:02d}-{:02d} {:02d}:{:02d}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
  }
  return when + " · " + Clean(s.title);
}

// The environment comes first, then the settings file, then on. Of the values a non-empty
// KIV_MOUSE can have, just "0" and "false" in any letter case switch the mouse off; "no" or "off"
// would leave it on.
bool ResolveMouseOn() {
  if (const char* env = std::getenv("KIV_MOUSE"); env && *env) {
    std::string v = base::ToLowerAscii(env);
    return !(v == "0" || v == "false");
  }
  auto s = config::LoadFileForUpdate();
  if (s && s->mouse) return *s->mouse;
  return true;
}

// The screen, the hub and the message queue hold a pointer to the same waker, so work arriving
// through any of them wakes the one loop. Nothing is started here; the terminal and the agent's
// hooks are left alone until Run.
Chat::Chat(app::App& app, ChatOptions opts)
    : app_(app),
      opts_(std::move(opts)),
      screen_(opts_.out_fd, &waker_),
      hub_(&waker_),
      msgs_(kMsgCapacity, &waker_),
      hist_(config::Home()) {
  mouse_on_ = ResolveMouseOn();
  hist_.Load();
}

Chat::~Chat() {
  // Cancelling comes first so that the threads joined below have a reason to end. They use this
  // object, so they are joined here, while its members still exist, and not left to the thread
  // members' own destructors.
  if (ctx_cancel_) ctx_cancel_();
  Shutdown();
  if (run_thread_.joinable()) run_thread_.join();
  if (probe_thread_.joinable()) probe_thread_.join();
}

// Called at the end of Run and again by the destructor, which also covers a Run that returned
// early. Hooks go first, so agent output no longer reaches the chat while the terminal is being
// handed back.
void Chat::Shutdown() {
  RemoveHooks();
  if (reader_) reader_->Close();
  screen_.Stop();
}

// These callbacks run on the thread of the working agent. They must not touch view_ or the form;
// they write to hub_ or post a message, and the loop does the rest.
void Chat::InstallHooks() {
  agent::Agent& root = app_.Root();
  root.SetOnContent([this](std::string_view t) { hub_.Content(t); });
  root.SetOnReason([this](std::string_view t) { hub_.Reasoning(t); });
  root.SetOnEvent([this](std::string_view k, std::string_view d) {
    // The views are copied into strings, as the message is read later, after the callback has
    // returned.
    Post(EventMsg{std::string(k), std::string(d)});
  });
  root.SetOnIdleNotice([this](const std::string& n) { Post(NoticeMsg{n}); });
  // Sub-agents' tool calls reach the root's tool-event hook tagged with the
  // child's id and label; the root's own calls already show as events.
  root.SetOnToolEvent([this, root_id = root.ID()](const agent::ToolEvent& ev) {
    if (ev.agent_id == root_id) return;
    std::string line = ChildToolLine(ev);
    if (!line.empty()) Post(ChildToolMsg{std::move(line)});
  });
  // Questions, approvals and escalations are asked on this screen. The
  // file-system policy asks whatever host the root agent has, so its
  // escalations come here too.
  host_ = NewHost();
  app_.SetHost(host_);
}

// The host turns a question into a HostMsg for the loop. The push runs under the context the host
// passes in, not the chat's, and its result goes back to the host, which so learns whether the
// request was queued.
std::shared_ptr<TuiHost> Chat::NewHost() {
  return std::make_shared<TuiHost>(ctx_, [this](HostRequest r, const base::ContextPtr& c) {
    return msgs_.Push(HostMsg{std::move(r)}, c);
  });
}

void Chat::RemoveHooks() {
  // No context means Open never ran and no hook was installed. The setters below must run before
  // the chat goes away, because the installed callbacks hold a pointer to it.
  if (!ctx_) return;
  agent::Agent& root = app_.Root();
  root.SetOnContent(nullptr);
  root.SetOnReason(nullptr);
  root.SetOnEvent(nullptr);
  root.SetOnIdleNotice(nullptr);
  root.SetOnToolEvent(nullptr);
  if (host_) {
    // The chat's context has ended, so a request being posted gives up.
    host_->Detach();
    // The empty pointer also marks the work as done: a second call from the destructor skips this
    // branch and does not replace the app's host again. The plain host put in place keeps the root
    // agent from asking a screen that is gone.
    host_.reset();
    app_.SetHost(std::make_shared<tools::NoopHost>(app_.Harness().Settings().auto_approve));
  }
}

// The way back to the loop for tasks, hooks and the update probe. Before Open there is no context
// and the message is dropped.
void Chat::Post(Msg m) {
  // Abandoned once the chat has ended, so no agent thread waits on it.
  if (ctx_ && !ctx_->Done()) msgs_.Push(std::move(m), ctx_);
}

void Chat::Open(const base::ContextPtr& parent) {
  // Must come before InstallHooks: the new host is given ctx_, and Post drops messages while it is
  // null.
  std::tie(ctx_, ctx_cancel_) = base::WithCancel(parent);
  // The loop sleeps on the waker and not on the context, so cancelling the parent has to wake it;
  // it then sees Done and leaves. The id is kept so that Run can take the callback back.
  wake_id_ = ctx_->OnCancel([this] { waker_.Notify(); });
  InstallHooks();
  AppendInfo(
      fmt::format("kiv-harness {} - 输入消息开始对话，/help 查看命令（Tab 切换模式 · Ctrl+O 思考 · "
                  "Shift+Tab 鼠标）",
                  config::Version()));
  if (app_.Root().History().size() > 1) ReplayHistory();
}

void Chat::StartUpdateProbe() {
  // A development build has no release number to compare, and without a lookup function there is
  // nothing to ask.
  if (!opts_.latest_version || std::string_view(config::Version()) == "dev") return;
  // The thread holds its own reference to the context. The five-second limit is a child of it, so
  // closing the chat also cuts the lookup short and the destructor's join does not wait for a slow
  // server.
  probe_thread_ = std::jthread([this, ctx = ctx_] {
    auto [pctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    std::string latest = opts_.latest_version(pctx);
    cancel();
    // Errors and the time-out are silent: the chat works without knowing.
    if (!latest.empty() && VersionNewer(latest, config::Version())) Post(UpdateMsg{latest});
  });
}

base::Status Chat::Run(const base::ContextPtr& parent) {
  // A chat lives long and keeps every turn's text, while each turn builds
  // and drops buffers the size of the whole conversation (request bodies,
  // the session's text). With the allocator's threshold left to move, those
  // land in the heap among the kept text and its free room stays resident;
  // fixed, they are mapped and given back whole when freed.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Failing here leaves nothing to undo in the app, as the context and the hooks are set up later,
  // in Open.
  if (auto st = screen_.Start(mouse_on_); !st) {
    return base::Fail(base::WrapWithText(st.error(), "进入全屏失败: " + st.error().Message()));
  }
  reader_ = term::Reader::Start(opts_.in_fd, &waker_);
  auto [w, h] = screen_.Size();
  // A terminal that reports no size, or one too small to lay out, starts as 80 by 24.
  if (w < 8 || h < 6) {
    w = 80;
    h = 24;
  }
  view_.width = w;
  view_.height = h;
  Open(parent);
  Paint(true);
  StartUpdateProbe();

  // The zero time stands for "no tick planned". A turn sets it to half a second ahead and idling
  // resets it, so the next turn starts with a full interval and not with a tick left over from the
  // last one.
  Clock::time_point next_tick{};
  while (true) {
    auto now = Now();
    // Nothing but one-shot deadlines while idle: no periodic wake-up.
    auto deadline = Clock::time_point::max();
    if (running_) {
      if (next_tick == Clock::time_point{}) next_tick = now + kTick;
      deadline = next_tick;
    } else {
      next_tick = {};
    }
    if (!view_.status.empty() && view_.status_until > now)
      deadline = std::min(deadline, view_.status_until);
    // Without this deadline a paint put off by the throttle would stay undone until some other
    // event woke the loop.
    if (paint_pending_) deadline = std::min(deadline, last_paint_ + kThrottle);
    if (deadline == Clock::time_point::max()) {
      waker_.Wait();
    } else {
      waker_.WaitUntil(deadline);
    }
    if (ctx_->Done()) break;
    bool quit = false;
    // One wake-up may stand for several arrivals, so both queues are emptied before sleeping
    // again. Messages go first, so keys act on the newest state, for instance on a turn that has
    // just finished.
    while (!quit) {
      auto m = msgs_.TryPop();
      if (!m) break;
      quit = HandleMsg(*m);
    }
    while (!quit) {
      auto ev = reader_->TryNext();
      if (!ev) break;
      quit = HandleInput(*ev);
    }
    if (quit) break;
    // Looked at after the input queue is drained, so that keys read before the input closed still
    // take effect.
    if (reader_->Ended()) break;
    if (screen_.TakeResize()) {
      auto [nw, nh] = screen_.Size();
      view_.width = nw;
      view_.height = nh;
      Paint(true);
    }
    // New streamed text asks for an unforced paint, which keeps a fast model from redrawing the
    // screen for every token.
    if (hub_.TakeNotify()) Paint(false);
    now = Now();
    if (running_ && next_tick != Clock::time_point{} && now >= next_tick) {
      next_tick = now + kTick;
      Paint(false);
    }
    if (!view_.status.empty() && now >= view_.status_until) {
      view_.status.clear();
      Paint(true);
    }
    if (paint_pending_ && now >= last_paint_ + kThrottle) Paint(true);
  }

  // A closed input ends the chat like the other ways out: a turn left
  // running would otherwise hold the program until it finished on its own.
  if (run_cancel_) run_cancel_();
  // A turn waiting for a form gets its refusal now rather than at the end
  // of the wait below.
  CloseForms();
  // A turn that has not stopped after two seconds no longer holds up the closing screen; its
  // thread is joined later by the destructor.
  WaitRun(std::chrono::seconds(2));
  // The wake callback goes before the context is cancelled, as the loop is over and needs no
  // waking. The context in turn ends before Shutdown, because detaching the host relies on posts
  // in progress giving up.
  ctx_->RemoveOnCancel(wake_id_);
  ctx_cancel_();
  Shutdown();
  return base::Ok();
}

void Chat::WaitRun(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(run_mu_);
  // The predicate makes a task that finished earlier return at once and guards against spurious
  // wake-ups. The caller is not told whether the task ended or the time ran out.
  run_cv_.wait_for(lock, limit, [&] { return run_done_; });
}

// ---------------------------------------------------------------------------
// Messages

bool Chat::HandleMsg(Msg& m) {
  if (auto* e = std::get_if<EventMsg>(&m)) {
    ApplyEvent(e->kind, e->detail);
    Paint(false);
  } else if (auto* r = std::get_if<RunDoneMsg>(&m)) {
    FinishStream(r->err);
    app_.AutoSave();
    // A turn builds and drops request bodies the size of the whole history,
    // and the save its text; hand those pages back, or a long chat keeps
    // them as resident memory.
    malloc_trim(0);
  } else if (auto* h = std::get_if<HostMsg>(&m)) {
    // Requests wait in line and one form is open at a time; if one is already up, OpenNextForm
    // does nothing.
    form_queue_.push_back(std::move(h->req));
    OpenNextForm();
  } else if (auto* b = std::get_if<BangDoneMsg>(&m)) {
    FinishBang(*b);
  } else if (auto* c = std::get_if<CompactDoneMsg>(&m)) {
    FinishCompact(*c);
  } else if (auto* t = std::get_if<ChildToolMsg>(&m)) {
    PushToolEvent(Clean(t->line));
    Paint(false);
  } else if (auto* u = std::get_if<UpdateMsg>(&m)) {
    AppendInfo(fmt::format("✨ 有新版本 {}：退出后运行 qx update 更新", Clean(u->version)));
    view_.scroll_up = 0;
    Paint(true);
  } else if (auto* n = std::get_if<NoticeMsg>(&m)) {
    AppendInfo("[notice] " + term::FirstLine(Clean(n->text), 0));
    view_.scroll_up = 0;
    // When idle, the notice itself starts a turn, so the model collects its background results
    // without the user having to type. During a turn just the line is shown.
    if (!running_) {
      StartRun(
          "(background work settled; the runtime sent you notices — collect results with "
          "job_output/list_agents as needed and wrap up your answer)");
    }
    Paint(false);
  }
  return false;
}

void Chat::ApplyEvent(const std::string& kind, const std::string& detail) {
  if (kind == "goal") {
    goal_text_ = Clean(detail);
    // Each automatic round is marked in the transcript, so the user sees
    // where the model went on by itself.
    if (detail.starts_with("continuation round ")) AppendInfo("[goal] " + goal_text_);
  } else if (kind == "tool") {
    // Text streamed before the call is moved into the transcript first; otherwise the call would
    // appear above the words that led to it.
    SealHub();
    PushToolEvent("[tool] " + Clean(detail));
  } else if (kind == "result") {
    PushToolEvent("[->]  " + Clean(detail));
  } else if (kind == "todos") {
    try {
      auto j = nlohmann::json::parse(detail);
      if (!j.is_array()) return;
      // Filled on the side and moved in at the end, so an item that throws halfway leaves the
      // shown list whole. The event carries the full list, which replaces the old one.
      std::vector<Todo> todos;
      for (const auto& it : j) {
        Todo t;
        t.content = Clean(it.value("content", std::string()));
        t.status = it.value("status", std::string());
        todos.push_back(std::move(t));
      }
      view_.todos = std::move(todos);
    } catch (const std::exception&) {
      // An undecodable list leaves the previous one.
    }
  } else if (kind == "notice") {
    AppendInfo("[info] " + Clean(detail));
  } else if (kind == "compact") {
    AppendInfo("已自动压缩会话: " + Clean(detail));
  } else if (kind == "phase") {
    // Workflow progress, as the line mode prints it.
    PushToolEvent("[flow] " + Clean(detail));
  }
}

// An empty string means "show nothing", which is how a call that succeeded ends: its running line
// is already there. A denied call "read" of a child labelled "scan" gives "[scan] ✗ read denied".
// An error without its own text falls back to the first line of the output.
std::string ChildToolLine(const agent::ToolEvent& ev) {
  const std::string who = "[" + (ev.label.empty() ? ev.agent_id : ev.label) + "] ";
  if (ev.status == agent::kToolRunning) {
    return who + ev.name + " " + llm::CompactArgs(ev.input, 100);
  }
  if (ev.status == agent::kToolDenied) return who + "✗ " + ev.name + " denied";
  if (ev.status == agent::kToolError) {
    return who + "✗ " + ev.name + ": " +
           term::FirstLine(ev.err.empty() ? ev.output : ev.err, 120);
  }
  return "";
}

void Chat::AppendBlock(Block b) { view_.blocks.Append(std::move(b)); }

void Chat::AppendInfo(std::string text) {
  Block b;
  b.kind = BlockKind::kInfo;
  b.text = std::move(text);
  AppendBlock(std::move(b));
}

void Chat::AppendError(std::string text) { AppendBlock(Block{BlockKind::kError, std::move(text)}); }

void Chat::CloseToolGroup() {
  Block* last = view_.blocks.MutableLast();
  // Does nothing unless the last block is a tool group. Once marked, the group takes no more lines
  // and PushToolEvent opens a new one.
  if (last && last->kind == BlockKind::kToolGroup) last->tool_done = true;
}

void Chat::PushToolEvent(std::string line) {
  // Calls are counted, while results, workflow lines and sub-agent lines are just listed. One call
  // and its result make a group with two lines and a count of 1.
  const bool call = line.starts_with("[tool] ");
  const Block* last = view_.blocks.Last();
  if (last && last->kind == BlockKind::kToolGroup && !last->tool_done) {
    Block* b = view_.blocks.MutableLast();
    b->tool_evs.push_back(std::move(line));
    if (call) ++b->tool_n;
    return;
  }
  Block b;
  b.kind = BlockKind::kToolGroup;
  b.tool_evs.push_back(std::move(line));
  b.tool_n = call ? 1 : 0;
  AppendBlock(std::move(b));
}

void Chat::SealHub() {
  // A tool group followed by anything is finished: it folds to its count
  // (as replayed history shows it) instead of keeping its last line.
  std::vector<Block> sealed = hub_.Seal();
  for (Block& b : sealed) {
    CloseToolGroup();
    AppendBlock(std::move(b));
  }
  // An answer shown as the model sent it (nothing filtered out) shares the
  // history's copy of the text instead of keeping its own.
  if (!sealed.empty() && sealed.back().kind == BlockKind::kPlain) {
    base::SharedText sent = app_.Root().LastAssistantContent();
    Block* last = view_.blocks.MutableLast();
    // Equal text in another buffer is swapped for the history's buffer, which frees the
    // transcript's copy. Text that differs, for example after cleaning, must keep its own.
    if (sent.Buffer() != last->text.Buffer() && sent == last->text) last->text = sent;
  }
  // The live text has become blocks by now and would be drawn twice if it stayed.
  view_.live.clear();
  view_.scroll_up = 0;
}

void Chat::ReplayHistory() {
  // Rebuilds the blocks a live session would have shown, reasoning first, then text, then calls.
  // An assistant message with text and two calls, followed by two results, gives one plain block
  // and one group of four lines with a count of 2. Messages of other roles are passed over.
  for (const llm::Message& m : app_.Root().History()) {
    if (m.role == "tool") {
      PushToolEvent("[->]  " + term::FirstLine(Clean(m.content), 0));
    } else if (m.role == "user") {
      if (m.content.empty() || m.content.starts_with("[system notice]")) continue;
      CloseToolGroup();
      AppendBlock(Block{BlockKind::kPlain, "> " + Clean(m.content)});
    } else if (m.role == "assistant") {
      if (!m.reasoning.empty()) {
        CloseToolGroup();
        Block b;
        b.kind = BlockKind::kThinking;
        b.text = fmt::format("💭 思考 {} 字（Ctrl+O 展开）", base::RuneCount(m.reasoning));
        b.think = Clean(m.reasoning);
        AppendBlock(std::move(b));
      }
      if (!m.content.empty()) {
        CloseToolGroup();
        // Shared with the history when cleaning changed nothing.
        std::string shown = Clean(m.content);
        AppendBlock(Block{BlockKind::kPlain,
                          shown == m.content ? m.content : base::SharedText(std::move(shown))});
      }
      for (const auto& tc : m.tool_calls) {
        PushToolEvent("[tool] " + Clean(tc.Name()) + " " +
                      Clean(llm::CompactArgs(tc.Arguments(), 120)));
      }
    }
  }
  CloseToolGroup();
  view_.scroll_up = 0;
}

// ---------------------------------------------------------------------------
// Turns

void Chat::StartRun(std::string text) {
  // StartTask checks this as well, but by then hub_.Begin would already have disturbed the stream
  // of the turn that is running.
  if (running_) return;
  hub_.Begin();
  view_.live.clear();
  StartTask([this, text = std::move(text)](const base::ContextPtr& ctx) {
    // The goal runner: continuation rounds follow while a goal is armed.
    agent::GoalRunResult r = app_.Root().RunAutoGoal(ctx, text);
    // An empty error stands for success; FinishStream tells the two apart by it.
    Post(RunDoneMsg{r.status ? base::Error() : r.status.error()});
  });
}

void Chat::StartTask(std::function<void(const base::ContextPtr&)> body) {
  if (running_) return;
  // The last task posted its result before its thread ended, so the thread may still be on its
  // closing lines. Joining waits out that short rest and frees the handle for the new thread.
  if (run_thread_.joinable()) run_thread_.join();
  running_ = true;
  view_.running = true;
  view_.scroll_up = 0;
  // Derived from the chat's context, so the task stops both on Ctrl+C, through run_cancel_, and
  // when the whole chat ends.
  auto [rctx, cancel] = base::WithCancel(ctx_);
  run_cancel_ = cancel;
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    // Reset before the thread starts. Done afterwards, it could overwrite the mark of a very quick
    // task, and WaitRun would then sit out its full limit.
    run_done_ = false;
  }
  run_thread_ = std::jthread([this, rctx = rctx, body = std::move(body)] {
    body(rctx);
    {
      // Set under the mutex WaitRun holds while testing it, so the notification cannot fall
      // between its test and its sleep.
      std::lock_guard<std::mutex> lock(run_mu_);
      run_done_ = true;
    }
    run_cv_.notify_all();
  });
  Paint(true);
}

void Chat::EndTask() {
  running_ = false;
  view_.running = false;
  if (run_cancel_) {
    // The field is emptied before the call, so nothing run by the cancel finds the old function in
    // it. The body has already reported, and cancelling now just releases its context.
    auto c = std::move(run_cancel_);
    run_cancel_ = nullptr;
    c();
  }
}

void Chat::FinishStream(const base::Error& err) {
  if (!running_) return;
  EndTask();
  SealHub();
  if (const Block* last = view_.blocks.Last(); last && last->kind == BlockKind::kPlain)
    AppendInfo("");
  CloseToolGroup();
  // An interruption is recognised by its text, so it is still found when other words have been
  // wrapped around it. Changing that wording would turn a Ctrl+C into a red error line.
  const bool canceled = err && err.Message().find("context canceled") != std::string::npos;
  if (err) {
    if (canceled) {
      AppendInfo("(已中断)");
    } else {
      AppendError("错误: " + Clean(err.Message()));
    }
  }
  Paint(true);
  // Messages typed during the turn that the agent did not get to read. An interrupted turn drops
  // them and says how many; after a clean end they become the next turn, "a" and "b" being sent as
  // one text with a blank line between.
  std::vector<std::string> queued = app_.Root().DrainSteer();
  if (queued.empty()) return;
  if (canceled) {
    AppendInfo(fmt::format("· 已丢弃 {} 条排队消息（回合被中断）", queued.size()));
    Paint(true);
  } else if (!err) {
    AppendInfo("· 排队消息转入新一轮");
    StartRun(base::Join(queued, "\n\n"));
  }
}

void Chat::OpenNextForm() {
  // Loops because a request whose asker has gone is skipped, and the next one must then get its
  // chance.
  while (!form_ && !form_queue_.empty()) {
    HostRequest r = std::move(form_queue_.front());
    form_queue_.pop_front();
    // Its asker stopped waiting before the form could open.
    if (r.reply->Drained()) continue;
    // The callback keeps its own copy of the reply handle, since r goes out of scope here while
    // the form stays open. TryPush is used so that answering does not block the loop.
    auto reply = r.reply;
    form_ = std::make_unique<AskForm>(std::move(r.questions), std::move(r.head),
                                      [reply](const FormOutcome& o) { reply->TryPush(o); });
  }
}

void Chat::CloseForms() {
  if (form_) form_->Dismiss();
  form_.reset();
  FormOutcome dismissed;
  dismissed.dismissed = true;
  // Each queued asker gets a refusal; without it a turn waiting on a form that will not open would
  // use up the wait in Run.
  for (HostRequest& r : form_queue_) r.reply->TryPush(dismissed);
  form_queue_.clear();
}

// ---------------------------------------------------------------------------
// Input

bool Chat::HandleInput(term::Event& ev) {
  // Mouse events pass by the form, so the transcript can still be scrolled and copied while a
  // question is open.
  if (form_ && !std::holds_alternative<term::MouseEv>(ev)) {
    // An open form takes every key and paste.
    if (auto* k = std::get_if<term::KeyEv>(&ev)) {
      if (form_->Key(*k)) {
        form_.reset();
        OpenNextForm();
      }
    } else if (auto* p = std::get_if<term::PasteEv>(&ev)) {
      form_->Paste(p->text);
    }
    Paint(true);
    return false;
  }
  if (auto* k = std::get_if<term::KeyEv>(&ev)) {
    if (HandleKey(*k)) return true;
    Paint(true);
  } else if (auto* p = std::get_if<term::PasteEv>(&ev)) {
    std::string_view text = p->text;
    // Pasting "!ls" into an empty box acts like typing it: the mode flips and "ls" alone is
    // inserted.
    if (view_.editor.Len() == 0 && text.starts_with("!")) {
      ToggleBang();
      text.remove_prefix(1);
    }
    view_.editor.Insert(text);
    UpdateHints();
    Paint(true);
  } else if (auto* m = std::get_if<term::MouseEv>(&ev)) {
    HandleMouse(*m);
    Paint(false);
  }
  return false;
}

bool Chat::HandleKey(const term::KeyEv& k) {
  // Returning true ends the chat. An open popup takes every key, Ctrl+C included, so none of the
  // shortcuts below work until it closes.
  if (view_.popup) {
    PopupKey(k.name);
    return false;
  }
  const std::string& n = k.name;
  // Paging moves by the window height less six rows, 18 on a screen of 24, and by no less than
  // three on a very low one.
  const int page = std::max(view_.height - 6, 3);
  if (n == "f2") {
    app_.Root().SetPlanMode(!app_.Root().InPlanMode());
  } else if (n == "up" || n == "down") {
    if (!view_.hints.empty()) {
      const int count = static_cast<int>(view_.hints.size());
      // Wraps at both ends. Going up adds count - 1 so the value stays positive: with three hints,
      // up from 0 gives (0 + 2) % 3 = 2.
      view_.hint_idx = (view_.hint_idx + (n == "up" ? count - 1 : 1)) % count;
    } else {
      BrowseHistory(n == "up");
    }
  } else if (n == "esc") {
    view_.scroll_up = 0;
  } else if (n == "tab") {
    if (!view_.hints.empty()) {
      CompleteHint();
    } else {
      CycleMode();
    }
  } else if (n == "pgup") {
    view_.scroll_up += page;
  } else if (n == "pgdn") {
    view_.scroll_up = std::max(view_.scroll_up - page, 0);
  } else if (n == "enter") {
    // Enter takes the marked hint before sending, so "/he" runs the suggested command and not an
    // unknown one.
    if (!view_.hints.empty()) CompleteHint();
    return Submit();
  } else if (n == "ctrl+c") {
    auto now = Now();
    // quit_at_ is set by a press while idle, so it takes two presses within three seconds to
    // leave. A press that interrupts a turn does not count as the first.
    if (!running_ && quit_at_ != Clock::time_point{} && now - quit_at_ < kQuitWindow) return true;
    InterruptKey();
  } else if (n == "ctrl+d" && bang_) {
    // Command mode keeps the chat open on an empty line.
  } else if (n == "ctrl+d" && view_.editor.Len() == 0 && !running_) {
    return true;
  } else if (n == "ctrl+o") {
    ToggleLastFoldable();
  } else if (n == "shift+tab") {
    ToggleMouse();
  } else if (n == "ctrl+l") {
    // Redraw everything, for a terminal whose picture got damaged.
    screen_.Invalidate();
  } else {
    if (view_.editor.Key(n, k.rune) == Editor::KeyResult::kToggleMode) ToggleBang();
    // New text makes a new list of hints, so the mark returns to the first.
    view_.hint_idx = 0;
    UpdateHints();
  }
  return false;
}

void Chat::ToggleBang() {
  bang_ = !bang_;
  view_.editor.SetPrompt(bang_ ? "! " : "> ");
  if (bang_) {
    view_.hints.clear();
    ShowStatus("命令模式：回车直接执行，再按 ! 退出");
  }
}

void Chat::UpdateHints() {
  view_.hints.clear();
  const std::string text = view_.editor.Value();
  // Hints are offered for a lone word starting with "/"; the first space or tab means that
  // arguments are being typed.
  if (bang_ || !text.starts_with("/") || text.find_first_of(" \t") != std::string::npos) return;
  for (const app::SlashCommand& c : app::SlashCommands()) {
    std::string_view name = c.name, alias = c.alias ? c.alias : "";
    if (!name.starts_with(text) && (alias.empty() || !alias.starts_with(text))) continue;
    std::string row(name);
    if (!alias.empty()) row += " " + std::string(alias);
    // CompleteHint cuts the row at its first space, so the command name must stay first and hold
    // no space.
    row += "  " + std::string(c.description);
    view_.hints.push_back(std::move(row));
  }
  if (view_.hint_idx >= static_cast<int>(view_.hints.size())) view_.hint_idx = 0;
}

void Chat::CompleteHint() {
  // The callers check that there are hints. The reference points into the list UpdateHints clears,
  // so row must not be used after that call.
  const std::string& row = view_.hints[static_cast<size_t>(view_.hint_idx)];
  view_.editor.SetValue(row.substr(0, row.find(' ')));
  view_.hint_idx = 0;
  UpdateHints();
}

void Chat::BrowseHistory(bool up) {
  std::string current = (bang_ ? "!" : "") + view_.editor.Value();
  std::optional<std::string> text = up ? hist_.Up(current) : hist_.Down();
  if (!text) return;
  // Commands are kept in the history with their "!". In command mode the prompt already shows it,
  // so "!ls" is put back as "ls"; in normal mode it stays, and Submit recognises the command by
  // it.
  if (bang_ && text->starts_with("!")) text->erase(0, 1);
  view_.editor.SetValue(*text);
  UpdateHints();
}

void Chat::CycleMode() {
  agent::Agent& root = app_.Root();
  // The cycle is automatic, plan, approve and back to automatic. Plan mode is tested first because
  // leaving it is what switches approval on.
  if (root.InPlanMode()) {
    root.SetPlanMode(false);
    root.SetApproveMode(true);
  } else if (root.ApproveEach()) {
    root.SetApproveMode(false);
  } else {
    root.SetPlanMode(true);
  }
}

bool Chat::Submit() {
  // The "!" shown as the prompt is put back in front, so the history and the checks below see one
  // form. An empty line in command mode becomes "!" and therefore gets as far as the usage hint in
  // ExecBang.
  std::string text(base::TrimSpace((bang_ ? "!" : "") + view_.editor.Value()));
  view_.editor.Reset();
  view_.hints.clear();
  view_.hint_idx = 0;
  if (text.empty()) return false;
  hist_.Add(text);
  AppendBlock(Block{BlockKind::kPlain, "> " + Clean(text)});
  view_.scroll_up = 0;
  if (text.starts_with("!")) {
    ExecBang(std::string(base::TrimSpace(std::string_view(text).substr(1))));
    return false;
  }
  if (text == "/exit" || text == "/quit") return true;
  // Commands without arguments come first, matched whole. The ones with arguments follow and ask
  // for a separator after the name, so "/models" is not read as "/model" and ends as unknown.
  if (RunSlash(text)) return false;
  if (text == "/model" || text.starts_with("/model ")) {
    ModelCommand(base::TrimSpace(std::string_view(text).substr(6)));
    return false;
  }
  if (text == "/resume" || text.starts_with("/resume ")) {
    ResumeCommand(base::TrimSpace(std::string_view(text).substr(7)));
    return false;
  }
  if (text.starts_with("/goal ") || text.starts_with("/goal\t")) {
    GoalCommand(std::string(base::TrimSpace(std::string_view(text).substr(5))));
    return false;
  }
  if (!text.starts_with("/")) {
    if (!running_) {
      StartRun(text);
      return false;
    }
    // Still inside its turn, the agent reads the text before its next
    // model call; once finishing, the text waits for the next turn.
    const bool inside = app_.Root().IsRunning();
    app_.Root().Steer(text);
    AppendInfo(inside ? "· 已并入当前任务（当前步骤后生效）" : "· 已排队（收尾中，稍后生效）");
    return false;
  }
  AppendError("未知指令 " + Clean(text) + "（/help 查看可用指令）");
  return false;
}

bool Chat::RunSlash(const std::string& cmd) {
  if (cmd == "/help") {
    AppendBlock(Block{BlockKind::kPlain, std::string(kHelpText)});
  } else if (cmd == "/init") {
    if (running_) {
      AppendError("当前有任务在执行，等空闲后再 /init");
    } else {
      AppendInfo("（初始化工作区：分析代码库并生成 AGENTS.md）");
      StartRun(std::string(kInitPrompt));
    }
  } else if (cmd == "/plan") {
    app_.Root().SetPlanMode(!app_.Root().InPlanMode());
  } else if (cmd == "/goal") {
    std::string goal = app_.Harness().Goals().Marshal();
    if (goal.empty()) {
      AppendInfo("（当前无 goal）");
    } else {
      AppendBlock(Block{BlockKind::kPlain, Clean(goal)});
    }
  } else if (cmd == "/compact") {
    if (running_) {
      AppendError("当前有任务在执行，等空闲后再压缩");
    } else {
      AppendInfo("（压缩会话历史…）");
      // Run as a task because it waits on the model: the screen stays alive, and Ctrl+C or the
      // time limit can end it. The result is shown by FinishCompact, which takes an empty error as
      // success.
      StartTask([this](const base::ContextPtr& ctx) {
        auto [cctx, cancel] = base::WithTimeout(ctx, kCompactTimeout);
        auto r = app_.Root().Compact(cctx);
        cancel();
        Post(CompactDoneMsg{r ? *r : std::string(), r ? std::string() : r.error().Message()});
      });
    }
  } else if (cmd == "/new" || cmd == "/clear") {
    if (running_) {
      AppendError("当前有任务在执行，等空闲后再开新会话");
    } else {
      app_.NewSession();
      // The app's session is already replaced at this point; these lines remove what the screen
      // still shows of the old one.
      view_.blocks.Clear();
      view_.todos.clear();
      goal_text_.clear();
      AppendInfo("已保存当前会话并开启新会话");
    }
  } else {
    return false;
  }
  return true;
}

void Chat::GoalCommand(const std::string& objective) {
  auto set = app_.SetGoal(objective);
  if (!set) {
    AppendError("设定失败：" + Clean(set.error().Message()));
    return;
  }
  AppendInfo(Clean(*set));
  // A running turn picks the goal up when it ends; otherwise the objective
  // starts the work.
  if (!running_) StartRun(objective);
}

void Chat::ModelCommand(std::string_view arg) {
  if (running_) {
    AppendError("当前有任务在执行，等空闲后再切换模型");
    return;
  }
  if (!arg.empty()) {
    auto r = app_.ModelCmd(arg);
    if (r) {
      AppendBlock(Block{BlockKind::kPlain, Clean(*r)});
    } else {
      AppendError("切换模型失败: " + Clean(r.error().Message()));
    }
    return;
  }
  // Read for its error alone. ListModelChoices returns no status, so a settings file that cannot
  // be read is reported here.
  if (auto s = config::LoadFileForUpdate(); !s) {
    AppendError("读取配置失败: " + Clean(s.error().Message()));
    return;
  }
  auto [choices, active] = app_.ListModelChoices();
  if (choices.empty()) {
    AppendInfo("（尚未配置任何提供商，先运行 qx model 添加）");
    return;
  }
  Popup p;
  p.title = "选择模型";
  // The rows are cleaned for display, but on_done looks the choice up by index in the raw list.
  // Both must keep the same order and length.
  for (const std::string& c : choices) p.items.push_back(Clean(c));
  p.mark = Clean(active);
  auto it = std::find(choices.begin(), choices.end(), active);
  if (it != choices.end()) p.sel = static_cast<int>(it - choices.begin());
  p.on_done = [this, choices = std::move(choices)](int i) {
    const std::string& pair = choices[static_cast<size_t>(i)];
    // Split at the first slash, so in "a/b/c" the provider is "a" and the model "b/c".
    size_t slash = pair.find('/');
    if (slash == std::string::npos) return;
    // Checked again because a background notice can start a turn while the popup is open.
    if (running_) {
      AppendError("当前有任务在执行，等空闲后再切换模型");
      return;
    }
    auto st = app_.SwitchModel(std::string_view(pair).substr(0, slash),
                               std::string_view(pair).substr(slash + 1));
    if (st) {
      AppendBlock(
          Block{BlockKind::kPlain, "已切换会话模型（仅本次会话，不改默认）: " + Clean(pair)});
    } else {
      AppendError("切换模型失败: " + Clean(st.error().Message()));
    }
  };
  view_.popup = std::move(p);
}

void Chat::ResumeCommand(std::string_view arg) {
  if (!arg.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    // The whole argument must be a number from 1 up: "3x" stops before its end, "0" is too low,
    // and a value too large for an int comes back as an error code.
    if (ec != std::errc() || end != arg.data() + arg.size() || n < 1) {
      AppendError("用法: /resume N（N 为列表序号）");
      return;
    }
    auto title = app_.ResumeByIndex(n);
    if (!title) {
      AppendError(Clean(title.error().Message()));
      return;
    }
    ResetForReplay("已恢复会话: " + Clean(*title));
    return;
  }
  // Only the newest files are read for their titles: opening the popup
  // costs the same with a thousand saved sessions as with twenty.
  std::vector<store::SessionInfo> list = app_.Harness().Store().ListSessions(kSessionRows);
  if (list.empty()) {
    AppendInfo("（没有可恢复的历史会话）");
    return;
  }
  Popup p;
  p.title = "恢复会话";
  for (const store::SessionInfo& s : list) p.items.push_back(SessionRow(s));
  // The callback keeps the list the rows were made from, so an index still means the row the user
  // saw even if sessions have been saved since.
  p.on_done = [this, list = std::move(list)](int i) {
    const store::SessionInfo& s = list[static_cast<size_t>(i)];
    // Loaded before anything is replaced, so an unreadable file leaves the current conversation as
    // it was.
    auto data = store::Store::LoadSessionFull(s.path);
    if (!data) {
      AppendError("读取会话失败: " + Clean(data.error().Message()));
      return;
    }
    app_.Restore(std::move(data->messages), std::move(data->system), std::move(data->cache_key));
    ResetForReplay("已恢复会话: " + Clean(s.title));
  };
  view_.popup = std::move(p);
}

void Chat::PopupKey(const std::string& name) {
  switch (view_.popup->Key(name)) {
    case Popup::KeyResult::kKept:
      return;
    case Popup::KeyResult::kClosed:
      view_.popup.reset();
      return;
    case Popup::KeyResult::kChosen: {
      // Moved out and closed before the callback runs. That keeps the function alive during its
      // own call, and a popup opened by it would not be closed again here.
      Popup p = std::move(*view_.popup);
      view_.popup.reset();
      if (p.on_done) p.on_done(p.sel);
      view_.scroll_up = 0;
      return;
    }
  }
}

// The app must hold the restored history already, because ReplayHistory reads it from the root
// agent. The given line ends up above the replayed transcript.
void Chat::ResetForReplay(std::string text) {
  view_.blocks.Clear();
  view_.todos.clear();
  goal_text_.clear();
  AppendInfo(std::move(text));
  view_.scroll_up = 0;
  ReplayHistory();
  Paint(true);
}

void Chat::ExecBang(std::string command) {
  if (running_) {
    AppendError("当前有任务在执行，等空闲后再执行命令");
    return;
  }
  if (command.empty()) {
    AppendInfo("用法: !<命令>");
    return;
  }
  StartTask([this, command = std::move(command)](const base::ContextPtr& ctx) {
    auto r = app_.RunBang(ctx, command);
    Post(BangDoneMsg{r ? *r : std::string(), r ? std::string() : r.error().Message()});
  });
}

void Chat::FinishBang(const BangDoneMsg& m) {
  if (!running_) return;
  EndTask();
  // Told from a real failure by its text, as in FinishStream.
  if (m.err.find("context canceled") != std::string::npos) {
    AppendInfo("(已中断)");
  } else if (!m.err.empty()) {
    AppendError("错误: " + Clean(m.err));
  } else {
    if (m.output.empty()) {
      AppendInfo("（无输出）");
    } else {
      AppendBlock(Block{BlockKind::kPlain, Clean(m.output)});
    }
    AppendInfo("");
  }
  view_.scroll_up = 0;
  Paint(true);
}

void Chat::FinishCompact(const CompactDoneMsg& m) {
  EndTask();
  if (!m.err.empty()) {
    AppendError("压缩失败: " + Clean(m.err));
  } else {
    AppendInfo("已压缩会话: " + term::FirstLine(Clean(m.summary), 0));
  }
  view_.scroll_up = 0;
  // Saved after the task has ended, so the stored session holds the shortened history.
  app_.AutoSave();
  Paint(true);
}

void Chat::InterruptKey() {
  if (running_) {
    // The queue is emptied before the turn is cancelled, so FinishStream finds nothing left and
    // does not report the same messages a second time.
    auto queued = app_.Root().DrainSteer();
    if (!queued.empty()) AppendInfo(fmt::format("· 已丢弃 {} 条排队消息", queued.size()));
    if (run_cancel_) run_cancel_();
    Paint(true);
    return;
  }
  quit_at_ = Now();
  ShowStatus("再按一次 Ctrl+C 退出");
}

void Chat::ShowStatus(std::string text) {
  view_.status = std::move(text);
  // Sets the expiry and does not paint. The loop uses this time as a wake-up and clears the line
  // once it has passed.
  view_.status_until = Now() + kStatusFor;
}

void Chat::ToggleMouse() {
  mouse_on_ = !mouse_on_;
  screen_.SetMouse(mouse_on_);
  ShowStatus(mouse_on_ ? "鼠标交互已开启：滚轮滚动、单击展开、拖选复制（Shift+Tab 关闭）"
                       : "鼠标交互已关闭：用终端原生选择/复制（Shift+Tab 重新开启）");
  // The choice holds for this run either way; a settings file that could
  // not be read is left alone rather than replaced by one holding only this.
  const bool on = mouse_on_;
  base::Status saved = config::Update([on](config::Settings& s) {
    s.mouse = on;
    return base::Status{};
  });
  // Replaces the message just shown; the mouse itself stays switched.
  if (!saved) ShowStatus("保存失败: " + Clean(saved.error().Message()));
}

void Chat::ToggleLastFoldable() {
  // Searches from the newest block back. The test comes before the decrement, so three blocks are
  // visited as 2, 1, 0 and an empty transcript not at all, without the unsigned index wrapping.
  for (size_t i = view_.blocks.size(); i-- > 0;) {
    BlockKind kind = view_.blocks.at(i).kind;
    if (kind == BlockKind::kThinking || kind == BlockKind::kToolGroup) {
      Block& b = view_.blocks.Mutable(i);
      b.expanded = !b.expanded;
      return;
    }
  }
  AppendInfo("（暂无可展开的思考/工具块）");
}

void Chat::HandleMouse(const term::MouseEv& m) {
  // Clicks are matched against the frame last painted, which is what the user was pointing at, and
  // not against newer state.
  const Frame& f = last_frame_;
  switch (m.type) {
    case term::MouseType::kPress:
      if (m.button != 0) return;
      if (f.todo_lo >= 0 && m.y >= f.todo_lo && m.y < f.todo_hi) {
        view_.todo_open = !view_.todo_open;
        return;
      }
      view_.dragging = true;
      view_.drag_a = view_.drag_b = m.y + f.first_visible;
      return;
    case term::MouseType::kWheel:
      if (m.button == 0) view_.scroll_up += 3;
      if (m.button == 1) view_.scroll_up = std::max(view_.scroll_up - 3, 0);
      return;
    case term::MouseType::kMotion:
      if (view_.dragging) view_.drag_b = m.y + f.first_visible;
      return;
    case term::MouseType::kRelease: {
      if (!view_.dragging) return;
      view_.dragging = false;
      // Pressing and releasing on the same line is a click, which folds or unfolds the block
      // owning that row; a negative owner means that the row belongs to none.
      if (view_.drag_a == view_.drag_b) {
        int row = view_.drag_a - f.first_visible;
        if (row < 0 || row >= f.transcript_rows) return;
        int owner = f.owners[static_cast<size_t>(row)];
        if (owner < 0) return;
        BlockKind kind = view_.blocks.at(static_cast<size_t>(owner)).kind;
        if (kind == BlockKind::kThinking || kind == BlockKind::kToolGroup) {
          Block& b = view_.blocks.Mutable(static_cast<size_t>(owner));
          b.expanded = !b.expanded;
        }
        return;
      }
      int lo = std::min(view_.drag_a, view_.drag_b), hi = std::max(view_.drag_a, view_.drag_b);
      std::string text;
      int n = 0;
      for (int i = lo; i <= hi; ++i) {
        // Turned back into a row of the last frame. Lines that are not on screen have no text
        // there and are passed over, and n counts the copied ones for the status line.
        int row = i - f.first_visible;
        if (row < 0 || row >= f.transcript_rows) continue;
        // The frame's line, without the selection's highlight.
        if (n++ > 0) text += '\n';
        text += term::StripANSI(f.lines[static_cast<size_t>(row)]);
      }
      // OSC 52 asks the terminal itself to fill the clipboard. Base64 keeps line breaks and
      // control bytes in the text from ending the sequence early.
      screen_.WriteDirect("\x1b]52;c;" + Base64(text) + "\x07");
      ShowStatus(fmt::format("已复制 {} 行", n));
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Painting

void Chat::Paint(bool force) {
  auto now = Now();
  if (!force && now - last_paint_ < kThrottle) {
    paint_pending_ = true;
    return;
  }
  paint_pending_ = false;
  last_paint_ = now;
  // Synced just while a task runs; afterwards SealHub has moved the text into blocks.
  if (running_) hub_.Sync(view_.live);
  agent::Agent& root = app_.Root();
  auto& items = view_.status_items;
  items.clear();
  if (std::string model = root.Model(); !model.empty()) items.push_back(model);
  // SGR 22 ends bold and faint together, so 2 follows to bring faint back for the items after this
  // one.
  if (root.InPlanMode()) items.push_back("\x1b[1m计划模式\x1b[22;2m");
  if (root.ApproveEach()) items.push_back("\x1b[1m审批模式\x1b[22;2m");
  if (bang_) items.push_back("\x1b[1m命令模式\x1b[22;2m");
  if (!goal_text_.empty()) {
    items.push_back("goal: " + (base::RuneCount(goal_text_) > 30 ? term::FirstLine(goal_text_, 30)
                                                                 : goal_text_));
  }
  if (!view_.todos.empty()) {
    int done = 0;
    for (const Todo& t : view_.todos) done += t.status == "completed";
    items.push_back(fmt::format("事项 {}/{}", done, view_.todos.size()));
  }
  if (running_) items.push_back("● 运行中 Ctrl+C 中断");
  view_.stats_line = StatsLine(root.LLMStats(), root.ToolStats());
  view_.overlay.clear();
  // No overlay cursor unless a form sets one below; a row left from a closed form would otherwise
  // linger.
  view_.overlay_cursor_row = -1;
  if (form_) {
    // The form never takes the transcript's last row.
    AskForm::Drawn d = form_->Draw(view_.width - 2, std::max(view_.height - 4, 4));
    view_.overlay = std::move(d.lines);
    view_.overlay_cursor_row = d.cursor_row;
    view_.overlay_cursor_col = d.cursor_col;
  }
  // Kept after painting, because HandleMouse needs its row owners, first visible line and text.
  last_frame_ = view_.Layout(now);
  screen_.Paint(last_frame_.lines, last_frame_.cursor_row, last_frame_.cursor_col);
}

}  // namespace qx::tui
