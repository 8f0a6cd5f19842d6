/*
 * Runs a chat bot that answers WeChat users through one agent per user. Run logs in and polls for
 * updates, ToPiece turns each message into a Piece, and Bot::Push sorts it into the sender's
 * queue, whose own thread gathers a batch in Serve and answers it in Turn. While an agent's
 * question is open, Push sends that user's messages to the waiting Ask instead. Two locks split
 * the shared state: mu_ covers senders and queues, pool_mu_ the agents. Shutdown cancels the
 * context, joins the user threads and only then drops the agents.
 */
#include "harness/weixin/daemon.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "base/bounded_queue.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/agent/harness.h"
#include "harness/config/config.h"
#include "harness/llm/client.h"
#include "harness/weixin/media.h"
#include "harness/weixin/state.h"

namespace qx::weixin {
namespace {

using base::Json;

constexpr size_t kUserQueue = 64;
// Bounds the memory that unknown senders can take up in refused_.
constexpr size_t kMaxRefusalSenders = 4096;
constexpr std::string_view kUnavailable = "⚠️ AI 服务暂时不可用,请稍后再试";
constexpr std::string_view kSteered = "⏩ 已并入当前任务（当前步骤后生效）";
constexpr std::string_view kPlanRefused =
    "plan approval is unavailable without an interactive user; continue planning or finish "
    "with a summary";

bool IsNewSession(std::string_view text) {
  text = base::TrimSpace(text);
  return text == "/new" || text == "新会话";
}

// A message of one user, with its media still to be fetched while `raw` is
// set.
struct Piece {
  std::string from;
  std::string context_token;
  std::string text;
  std::vector<tools::Image> images;
  std::optional<Json> raw;
};

// A queue of pieces and the waker its consumer waits on.
struct Chan {
  // The queue keeps the waker's address, so a Chan is held by pointer and not moved. Members are
  // destroyed in reverse order: task goes first and joins its thread while q and waker still
  // exist.
  explicit Chan(size_t capacity) : q(capacity, &waker) {}
  base::Waker waker;
  base::BoundedQueue<Piece> q;
  std::jthread task;  // the user's serving thread (user queues only)
};

// The next piece, waiting until `deadline` or the end of ctx.
std::optional<Piece> PopUntil(Chan& c, const base::ContextPtr& ctx,
                              base::Clock::time_point deadline) {
  // Without this wake-up a wait with no real deadline would sleep through a cancel. The callback
  // refers to c, so it is removed again before returning.
  uint64_t id = ctx->OnCancel([&c] { c.waker.Notify(); });
  std::optional<Piece> p;
  // The queue is tried before the other conditions, so a piece already waiting is returned even
  // after the deadline or a cancel. Closing the queue does not end this loop; cancelling ctx does.
  while (!(p = c.q.TryPop()) && !ctx->Done() && base::Clock::now() < deadline)
    c.waker.WaitUntil(deadline);
  if (id) ctx->RemoveOnCancel(id);
  return p;
}

// Cuts after n characters, not bytes: for "你好a" and n = 2 the cut falls at byte 6. Each step moves
// at least one byte, so the loop advances even if the decoder reports a length of zero.
std::string Runes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += std::max<size_t>(1, base::DecodeRune(s.substr(i)).second);
  return std::string(s.substr(0, std::min(i, s.size())));
}

// A user's message as a piece; nothing for messages that are not a user's
// or carry nothing usable.
std::optional<Piece> ToPiece(const Json& msg, const Print& print) {
  if (!msg.is_object()) return std::nullopt;
  auto type = msg.find("message_type");
  if (type == msg.end() || !type->is_number_integer() || type->get<long long>() != 1)
    return std::nullopt;
  Piece p{base::JsonStringOrEmpty(msg, "from_user_id"), base::JsonStringOrEmpty(msg, "context_token"), "", {}, std::nullopt};
  // A reply needs both the sender and the token of the message, so a message lacking either can't
  // be answered.
  if (p.from.empty() || p.context_token.empty()) return std::nullopt;
  std::vector<std::string> texts;
  bool media = false;
  if (auto items = msg.find("item_list"); items != msg.end() && items->is_array()) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      // One item may give both texts, in this order; all texts of the message are later joined by
      // line breaks.
      for (const char* field : {"text_item", "voice_item"}) {
        if (auto t = item.find(field); t != item.end() && t->is_object()) {
          std::string text = base::JsonStringOrEmpty(*t, "text");
          if (!text.empty()) texts.push_back(std::move(text));
        }
      }
      if (auto t = item.find("type"); t != item.end() && t->is_number_integer()) {
        long long v = t->get<long long>();
        if (v == 2 || v == 4) media = true;
      }
    }
  }
  p.text = std::string(base::TrimSpace(base::Join(texts, "\n")));
  // A message without text is still kept if it has media; otherwise it is only printed, cut to 800
  // bytes.
  if (p.text.empty() && !media) {
    std::string dump = base::JsonWrite(msg);
    print(fmt::format("⚠️ 未识别的消息载荷: {}\n", dump.substr(0, 800)));
    return std::nullopt;
  }
  // The download is left to Turn on the user's own thread, so a slow one doesn't hold up the
  // polling loop.
  if (media) p.raw = msg;
  return p;
}

class Bot;

// The host of one user's agent: approvals granted (escalations and plans
// follow auto-approve), questions asked through the chat.
class WeixinHost : public tools::Host {
 public:
  WeixinHost(Bot* bot, std::string user, bool auto_approve)
      : bot_(bot), user_(std::move(user)), auto_approve_(auto_approve) {}

  tools::EscalationDecision ApproveEscalation(const base::ContextPtr&, std::string_view,
                                              std::string_view, std::string_view,
                                              std::string_view) override {
    return {auto_approve_, ""};
  }
  tools::PlanDecision ApprovePlan(const base::ContextPtr&, std::string_view) override {
    if (auto_approve_) return {true, ""};
    return {false, std::string(kPlanRefused)};
  }
  tools::ApproveDecision ApproveTool(const base::ContextPtr&, std::string_view,
                                     std::string_view) override {
    return {true, ""};
  }
  base::Result<tools::Answers> AskUser(const base::ContextPtr& ctx,
                                       const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view, std::string_view) override {}

  // The host lives as long as the agent, over many turns, so Turn sets the token anew before each
  // run. Questions asked during that run are sent with it.
  void SetTurnToken(std::string token) {
    std::lock_guard lock(mu_);
    turn_token_ = std::move(token);
  }
  std::string TurnToken() {
    std::lock_guard lock(mu_);
    return turn_token_;
  }

 private:
  Bot* const bot_;
  const std::string user_;
  const bool auto_approve_;
  std::mutex mu_;
  std::string turn_token_;
  std::mutex ask_mu_;  // questions go out one after another
};

// Shared by agents_ and the turn in progress, so the harness is closed when the last of the two
// lets go. The destructor's body runs before the members are destroyed, so the host still exists
// during Close; harness is null if the build failed.
struct AgentEntry {
  std::unique_ptr<agent::Harness> harness;
  std::shared_ptr<WeixinHost> host;
  ~AgentEntry() {
    if (harness) harness->Close();
  }
};

class Bot {
 public:
  Bot(base::ContextPtr ctx, Client& client, const DaemonOptions& opts, std::string workspace,
      std::shared_ptr<llm::Client> model, std::optional<config::Settings> settings,
      std::string owner)
      : client_(client),
        opts_(opts),
        print_(opts.print),
        workspace_(std::move(workspace)),
        model_(std::move(model)),
        settings_(std::move(settings)),
        owner_(std::move(owner)) {
    // A child context lets the destructor stop the user threads even when the caller's context is
    // still live.
    std::tie(ctx_, cancel_) = base::WithCancel(ctx);
    // Without settings the allow list stays empty, so only the owner gets through, and escalations
    // and plans are refused.
    if (settings_) {
      auto_approve_ = settings_->auto_approve;
      allowed_.insert(settings_->weixin_allow.begin(), settings_->weixin_allow.end());
    }
  }

  // Stops and joins every serving thread, then closes the agents.
  ~Bot() {
    // Cancelling comes first because PopUntil ends on the context, not on a closed queue.
    cancel_();
    std::map<std::string, std::unique_ptr<Chan>> chans;
    {
      // The map is moved out so that the join happens without mu_. A serving thread may need mu_
      // to finish, for example to unregister a question, and joining under the lock would
      // deadlock.
      std::lock_guard lock(mu_);
      chans.swap(chans_);
    }
    for (auto& [user, c] : chans) {
      c->q.Close();
      c->waker.Notify();
    }
    chans.clear();  // joins
    std::lock_guard lock(pool_mu_);
    // The joined threads were the users of these agents, so no turn is running when they go.
    agents_.clear();
  }

  void SetOwner(std::string owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
  }

  // Never blocks on a user: every queue send is non-blocking.
  void Push(Piece p) {
    // Both Allowed and Refuse take mu_ themselves, and the mutex is not recursive, so this must
    // come before the lock below.
    if (!Allowed(p.from)) {
      Refuse(p);
      return;
    }
    std::lock_guard lock(mu_);
    // An open question claims the message as its answer. That queue holds one piece, so a second
    // message arriving before the first is taken is dropped with a notice.
    if (auto a = asks_.find(p.from); a != asks_.end()) {
      // The push moves p away, so the sender is copied for the log line.
      std::string from = p.from;
      if (!a->second->q.TryPush(std::move(p)))
        print_(fmt::format("⚠️ {} 的应答通道满,已丢弃消息\n", from));
      return;
    }
    auto& c = chans_[p.from];
    if (!c) {
      // The first message of a user creates the queue and its thread. Entries stay until the
      // destructor joins the threads, so the raw pointer given to the thread remains valid.
      c = std::make_unique<Chan>(kUserQueue);
      Chan* chan = c.get();
      std::string user = p.from;
      c->task = std::jthread([this, chan, user] { Serve(user, *chan); });
    }
    std::string from = p.from;
    if (!c->q.TryPush(std::move(p)))
      print_(fmt::format("⚠️ {} 的消息队列满(上一轮还在处理),已丢弃\n", from));
  }

  base::Result<tools::Answers> Ask(const base::ContextPtr& ctx, const std::string& user,
                                   const std::string& token,
                                   const std::vector<tools::Question>& questions);

 private:
  bool Allowed(const std::string& user) {
    std::lock_guard lock(mu_);
    return (!owner_.empty() && user == owner_) || allowed_.count(user) > 0;
  }

  // One fixed refusal per sender and interval; every refused message is
  // logged.
  void Refuse(const Piece& p) {
    print_(fmt::format("⛔ 拒绝未授权用户 {} 的消息: {}\n", p.from, base::ClipRunes(p.text, 50)));
    const auto now = base::Clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = refused_.find(p.from);
      // The time is not renewed here, so a sender who keeps writing still gets another refusal
      // once the interval has passed.
      if (it != refused_.end() && now - it->second < kRefusalInterval) return;
      // Clearing the whole map forgets recent refusals too, so some senders may be answered again
      // early; in return it stays bounded.
      if (refused_.size() >= kMaxRefusalSenders) refused_.clear();
      // Recorded before sending, so a failed send also counts and is not retried with every
      // message.
      refused_[p.from] = now;
    }
    // This runs on the polling thread, so the send gets a time limit of its own.
    auto [sctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(10));
    if (auto st = client_.SendMessage(sctx, p.from, p.context_token, kRefusalText); !st)
      print_(fmt::format("回复发送失败: {}\n", st.error().Message()));
    cancel();
  }

  void Reply(const std::string& user, const std::string& token, std::string_view text) {
    if (auto st = client_.SendMessage(ctx_, user, token, text); !st)
      print_(fmt::format("回复发送失败: {}\n", st.error().Message()));
  }

  base::Result<std::shared_ptr<AgentEntry>> GetAgent(const std::string& user) {
    // Held during the build as well: a user can't get two agents, but other users wait meanwhile.
    std::lock_guard lock(pool_mu_);
    if (auto it = agents_.find(user); it != agents_.end()) return it->second;
    auto entry = std::make_shared<AgentEntry>();
    entry->host = std::make_shared<WeixinHost>(this, user, auto_approve_);
    agent::Options ho;
    ho.workspace = workspace_;
    ho.client = model_;
    ho.settings = settings_;
    ho.host = entry->host;
    // A prompt from the options wins over the one in the settings; with neither it is empty.
    ho.system_prompt = !opts_.prompt.empty() ? opts_.prompt
                       : settings_           ? settings_->system_prompt
                                             : std::string();
    auto h = agent::Harness::Build(std::move(ho));
    if (!h) return base::Fail(h.error());
    entry->harness = std::move(*h);
    // The callback gets its own copy of the printer and so does not depend on this Bot.
    Print print = print_;
    entry->harness->Root().SetOnEvent([print](std::string_view kind, std::string_view detail) {
      if (kind == "done") {
        print("   ✔ 一轮完成\n");
      } else if (kind == "tool") {
        print(fmt::format("   🔧 {}\n", detail));
      } else if (kind == "result") {
        print(fmt::format("   ↳ {}\n", detail));
      }
    });
    // Stored only after a successful build, so after a failure the next message tries again.
    agents_[user] = entry;
    return entry;
  }

 public:
  void DropAgent(const std::string& user) {
    // Declared outside the locked block so that, if this is the last reference, closing the agent
    // happens after pool_mu_ is released.
    std::shared_ptr<AgentEntry> gone;
    {
      std::lock_guard lock(pool_mu_);
      if (auto it = agents_.find(user); it != agents_.end()) {
        gone = std::move(it->second);
        agents_.erase(it);
      }
    }
    // A running turn holds its own reference; the agent closes when it ends.
  }

 private:
  void Serve(const std::string& user, Chan& chan) {
    const auto forever = base::Clock::time_point::max();
    while (!ctx_->Done()) {
      auto first = PopUntil(chan, ctx_, forever);
      if (!first) {
        if (chan.q.Drained()) return;
        continue;
      }
      std::vector<Piece> batch;
      batch.push_back(std::move(*first));
      // The pause is measured afresh after each piece. With a debounce of 2 s, messages at 0, 1
      // and 2.5 s make one batch that closes at 4.5 s.
      while (auto next = PopUntil(chan, ctx_, base::Clock::now() + opts_.debounce))
        batch.push_back(std::move(*next));
      // On shutdown a batch already gathered is dropped instead of started.
      if (ctx_->Done()) return;
      Turn(user, chan, std::move(batch));
    }
  }

  // Saves an inbound file in the workspace folder weixin_files and returns
  // its path.
  base::Result<std::string> SaveFile(const InboundFile& f) {
    auto dir = base::OpenOwnDir(workspace_, "weixin_files", true, 0755);
    if (!dir) return base::Fail(dir.error());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::string base = SafeFileName(f.name);
    // With ms = 1700 a base of "a.pdf" gives "1700_a.pdf", and an empty base gives
    // "file_1700.bin".
    std::string name = base.empty() ? fmt::format("file_{}.bin", ms) : fmt::format("{}_{}", ms, base);
    std::string shown = base::JoinPath(workspace_, "weixin_files");
    // The write goes through the directory already opened, not through its path; shown serves to
    // build the path given back to the caller.
    if (auto st = base::WriteFileAtomicAt(dir->get(), name, f.data, 0644, shown); !st)
      return base::Fail(st.error());
    return base::JoinPath(shown, name);
  }

  // Answers one batch: fetches media, merges the pieces into one prompt, handles a request for a
  // new session, then runs the agent while a second thread watches the queue. It blocks the user's
  // serving thread until the run is over, so a user has one turn at a time.
  void Turn(const std::string& user, Chan& chan, std::vector<Piece> batch) {
    for (Piece& p : batch) {
      if (!p.raw) continue;
      FetchedMedia m = FetchMedia(ctx_, client_, *p.raw, print_);
      p.raw.reset();
      for (auto& img : m.images) p.images.push_back(std::move(img));
      if (m.file) {
        auto path = SaveFile(*m.file);
        if (!path) {
          print_(fmt::format("⚠️ 入站文件落盘失败(忽略): {}\n", path.error().Message()));
        } else {
          if (!p.text.empty()) p.text += "\n";
          p.text += "用户发送了文件 " + *path + "，已保存到工作区，可用文件工具读取";
        }
      }
    }
    // A media message whose download gave nothing may be left with neither text nor image. Such
    // pieces must go before back() picks the reply token, and the batch may end up empty.
    std::erase_if(batch, [](const Piece& p) { return p.text.empty() && p.images.empty(); });
    if (batch.empty()) return;

    // The whole batch gets one reply, sent with the token of its newest remaining message.
    const std::string reply_token = batch.back().context_token;
    std::vector<std::string> texts;
    std::vector<tools::Image> images;
    for (Piece& p : batch) {
      if (!p.text.empty()) texts.push_back(p.text);
      for (auto& img : p.images) images.push_back(std::move(img));
    }
    std::string prompt = base::Join(texts, "\n");
    // Stands in as the prompt when there are only images. The log line below is built from texts
    // instead and then shows just the image count.
    if (prompt.empty() && !images.empty()) prompt = "用户发送了图片，请查看";
    if (batch.size() > 1)
      print_(fmt::format("🧩 已合并 {} 条消息(含 {} 张图片)\n", batch.size(), images.size()));
    std::string shown = base::Join(texts, "\n");
    if (!images.empty())
      shown = shown.empty() ? fmt::format("(图片×{})", images.size())
                            : fmt::format("{} [图片×{}]", shown, images.size());
    print_(fmt::format("📩 收到消息: {}\n", shown));

    // The merged text is compared, so "/new" works only as the batch's sole text; "hi" followed by
    // "/new" goes to the agent as an ordinary prompt.
    if (IsNewSession(prompt)) {
      DropAgent(user);
      Reply(user, reply_token, "🆕 已开启新会话");
      return;
    }
    auto entry = GetAgent(user);
    if (!entry) {
      print_(fmt::format("组装 agent 失败: {}\n", entry.error().Message()));
      Reply(user, reply_token, kUnavailable);
      return;
    }
    agent::Agent& agent = (*entry)->harness->Root();
    (*entry)->host->SetTurnToken(reply_token);

    std::atomic<bool> done{false};
    std::vector<Piece> held;
    // The agent's run blocks this thread, so a second one empties the queue meanwhile. Plain text
    // is steered into the running turn and acknowledged at once.
    std::jthread side([&] {
      auto handle = [&](Piece p) {
        // Media still has to be downloaded and a new session must not cut into this turn, so both
        // wait in held until the run ends.
        if (p.raw || p.text.empty() || IsNewSession(p.text)) {
          held.push_back(std::move(p));
          return;
        }
        agent.Steer(p.text);
        Reply(p.from, p.context_token, kSteered);
      };
      while (true) {
        if (auto p = chan.q.TryPop()) {
          handle(std::move(*p));
          continue;
        }
        // Checked only when the queue is empty, so pieces already waiting are taken out before the
        // thread stops.
        if (done.load() || ctx_->Done()) break;
        // The limit of one second makes the loop look at done again even without a wake-up.
        chan.waker.WaitUntil(base::Clock::now() + std::chrono::seconds(1));
      }
    });
    auto [tctx, cancel] = base::WithTimeout(ctx_, opts_.turn_limit);
    auto answer = images.empty() ? agent.Run(tctx, prompt)
                                 : agent.RunWithImages(tctx, prompt, images);
    cancel();
    // The flag is set before the wake-up, so the woken thread sees it. After the join held belongs
    // to this thread alone and needs no lock.
    done.store(true);
    chan.waker.Notify();
    side.join();
    for (Piece& p : held) {
      std::string from = p.from;
      // Held pieces go back into the user's own queue, behind anything that arrived since the side
      // thread stopped, and Serve takes them up as the next batch.
      if (!chan.q.TryPush(std::move(p)))
        print_(fmt::format("⚠️ {} 的消息队列满(上一轮还在处理),已丢弃\n", from));
    }
    if (!answer) {
      print_(fmt::format("agent 执行失败: {}\n(已重置该用户会话,下条消息从新会话开始)\n",
                         answer.error().Message()));
      // The failed run's conversation is not continued; the next message builds a new agent.
      DropAgent(user);
      Reply(user, reply_token, kUnavailable);
      return;
    }
    std::string text(base::TrimSpace(*answer));
    // A blank answer sends nothing to the user.
    if (text.empty()) return;
    if (auto st = client_.SendMessage(ctx_, user, reply_token, text); !st) {
      print_(fmt::format("回复发送失败: {}\n", st.error().Message()));
    } else {
      print_(fmt::format("✉️  已回复: {}…\n", Runes(text, 50)));
    }
  }

  friend class WeixinHost;

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // This and opts_ are borrowed from Run, which destroys the Bot at the end of an inner block,
  // before either of them.
  Client& client_;
  const DaemonOptions& opts_;
  const Print print_;
  const std::string workspace_;
  const std::shared_ptr<llm::Client> model_;
  const std::optional<config::Settings> settings_;
  bool auto_approve_ = false;

  std::mutex mu_;  // guards the maps below and the sender rule
  std::string owner_;
  std::set<std::string> allowed_;
  std::map<std::string, base::Clock::time_point> refused_;
  std::map<std::string, std::unique_ptr<Chan>> chans_;
  // Has an entry for a user only while a question to that user is open; its presence is what makes
  // Push divert messages.
  std::map<std::string, std::shared_ptr<Chan>> asks_;

  std::mutex pool_mu_;  // guards agents_; agents are built under it
  std::map<std::string, std::shared_ptr<AgentEntry>> agents_;
};

base::Result<tools::Answers> WeixinHost::AskUser(const base::ContextPtr& ctx,
                                                 const std::vector<tools::Question>& questions) {
  // Held until every question of this call is answered or the call fails, so a second call can't
  // replace the queue the first one waits on.
  std::lock_guard lock(ask_mu_);
  return bot_->Ask(ctx, user_, TurnToken(), questions);
}

base::Result<tools::Answers> Bot::Ask(const base::ContextPtr& ctx, const std::string& user,
                                      const std::string& token,
                                      const std::vector<tools::Question>& questions) {
  tools::Answers answers;
  for (const tools::Question& q : questions) {
    // A fresh queue for each question keeps a late reply to the previous one from answering this
    // one.
    auto chan = std::make_shared<Chan>(1);
    {
      // Registered before the question is sent, so even an immediate reply is taken as the answer
      // and not as a new message.
      std::lock_guard lock(mu_);
      asks_[user] = chan;
    }
    // Removes the entry at the end of each round and on each early return, after which the user's
    // messages go to the normal queue again.
    struct Unregister {
      Bot* bot;
      const std::string& user;
      ~Unregister() {
        std::lock_guard lock(bot->mu_);
        bot->asks_.erase(user);
      }
    } unregister{this, user};
    if (auto st = client_.SendMessage(ctx, user, token, QuestionText(q)); !st)
      return base::Fail(
          base::WrapWithText(st.error(), "发送问题到微信失败: " + st.error().Message()));
    print_(fmt::format("❓ 已发起到微信的提问: {}\n", q.question));
    // Set once per question: a reply without text, such as a picture, is passed over but does not
    // extend the wait.
    const auto deadline = base::Clock::now() + opts_.answer_wait;
    std::string reply;
    while (reply.empty()) {
      auto p = PopUntil(*chan, ctx, deadline);
      if (!p) {
        if (ctx->Done()) return base::Fail(ctx->Err());
        return base::Fail(fmt::format("等待用户回复超时({}),请自行做合理假设继续",
                                      base::FormatDuration(opts_.answer_wait)));
      }
      reply = std::string(base::TrimSpace(p->text));
    }
    if (IsNewSession(reply)) {
      // This call still runs inside the agent's turn, which holds its own reference, so the agent
      // can be taken out of the pool here.
      DropAgent(user);
      return base::Fail("用户开启了新会话,当前任务取消");
    }
    print_(fmt::format("💬 微信回复提问: {}\n", reply));
    answers[q.id] = MatchAnswer(q, reply);
  }
  return answers;
}

// The option a part of a reply names (from 1), or 0.
size_t NamedOption(const tools::Question& q, std::string_view part) {
  // Tries a number, then a whole label ignoring case, then a partial match either way. With the
  // options "Yes" and "Yes, always", "2" and "always" give 2 and "yes" gives 1. The whole label
  // comes before the partial match because "Yes, always" also contains "Yes" and would otherwise
  // give 1.
  part = base::TrimSpace(part);
  const auto& opts = q.options;
  // A number out of range is not an error; it goes on to the label checks, since a label may
  // contain digits.
  if (auto n = base::ParseInt(part); n && *n >= 1 && static_cast<size_t>(*n) <= opts.size())
    return static_cast<size_t>(*n);
  const std::string lower = base::ToLower(part);
  for (size_t i = 0; i < opts.size(); ++i)
    if (lower == base::ToLower(opts[i].label)) return i + 1;
  // An empty part is found inside every label and would pick the first; an empty label is skipped
  // below for the same reason.
  if (part.empty()) return 0;
  for (size_t i = 0; i < opts.size(); ++i) {
    const std::string& label = opts[i].label;
    if (label.empty()) continue;
    if (part.find(label) != std::string_view::npos || label.find(part) != std::string::npos)
      return i + 1;
  }
  return 0;
}

}  // namespace

std::string MaskToken(std::string_view token) {
  // With 8 characters or fewer, the first four and last four would show the whole token.
  // "abcdefghijkl" gives "abcd…ijkl".
  if (token.size() <= 8) return "***";
  return std::string(token.substr(0, 4)) + "…" + std::string(token.substr(token.size() - 4));
}

std::string QuestionText(const tools::Question& q) {
  std::string out = "❓ " + q.question + "\n";
  // Shown numbers start at 1, matching what NamedOption accepts in the reply.
  for (size_t i = 0; i < q.options.size(); ++i) {
    const auto& o = q.options[i];
    out += o.description.empty() ? fmt::format("{}. {}\n", i + 1, o.label)
                                 : fmt::format("{}. {} — {}\n", i + 1, o.label, o.description);
  }
  if (q.options.empty()) {
    out += "请直接回复内容";
  } else if (q.multi_select) {
    out += "请回复编号(多个用逗号分隔)、选项文字或自定义内容";
  } else {
    out += "请回复编号、选项文字或自定义内容";
  }
  return out;
}

// Gives a string for a free or single choice and an array for a multiple one. Text that names no
// option is kept as the user's own answer.
Json MatchAnswer(const tools::Question& q, std::string_view reply) {
  std::string text(base::TrimSpace(reply));
  if (q.options.empty()) return text;
  if (!q.multi_select) {
    if (size_t k = NamedOption(q, text)) return q.options[k - 1].label;
    return text;
  }
  // The separators become spaces, so for the options Red, Blue and Green the reply "1，blue" turns
  // into "1 blue" and gives ["Red", "Blue"]. Parts that name no option are left out if another
  // part does.
  std::string unified = text;
  for (std::string_view sep : {"，", "；", "、", ",", ";"})
    unified = base::ReplaceAll(unified, sep, " ");
  Json labels = Json::array();
  for (const std::string& part : base::Split(unified, " ")) {
    if (base::TrimSpace(part).empty()) continue;
    if (size_t k = NamedOption(q, part)) labels.push_back(q.options[k - 1].label);
  }
  // With no option named, the unsplit reply becomes the single entry, so a sentence with commas
  // stays whole.
  if (labels.empty()) return Json::array({text});
  return labels;
}

base::Status Run(const base::ContextPtr& ctx, DaemonOptions opts) {
  if (!opts.print) opts.print = StdoutPrint();
  const Print& print = opts.print;

  // A failed read is tolerated here: settings stays empty and the bot runs with its defaults. The
  // model configuration below, by contrast, is required unless the caller passed a model.
  auto settings_read = config::LoadFileForUpdate();
  std::optional<config::Settings> settings;
  if (settings_read) settings = std::move(*settings_read);
  if (!opts.model) {
    auto r = config::Load();
    if (!r) return base::Fail(base::WrapWithText(r.error(), "加载模型配置失败: " + r.error().Message()));
    opts.model = llm::NewClient(r->provider_name, r->base_url, r->api_key, r->model);
  }
  print(fmt::format("🤖 模型: {} ({})\n", opts.model->Model(), opts.model->config().base_url));

  std::string workspace = opts.workspace;
  // Falls back to the user's home directory, then to the current directory, and makes the result
  // absolute.
  if (workspace.empty()) workspace = base::HomeDir();
  if (workspace.empty()) workspace = base::AbsPath(".");
  workspace = base::AbsPath(workspace);
  print(fmt::format("🛠  agent 工作区: {}\n", workspace));

  Client client(opts.api_base.empty() ? kDefaultBaseURL : opts.api_base,
                opts.cdn_base.empty() ? kDefaultCdnBase : opts.cdn_base);
  State state = LoadState();
  if (!state.bot_token.empty()) {
    client.SetToken(state.bot_token);
    if (!state.baseurl.empty()) client.SetBaseURL(state.baseurl);
    print(fmt::format("检测到已保存的登录态(bot={}),尝试复用…\n", MaskToken(state.bot_token)));
  }
  // A saved token is probed before use; a missing or failing one leads to an interactive login. A
  // cancel during the probe ends Run without an error.
  if (state.bot_token.empty() || !client.ProbeToken(ctx, state.get_updates_buf)) {
    if (ctx->Done()) return base::Ok();
    if (auto st = LoginInteractive(ctx, client, STDIN_FILENO, print, opts.login); !st)
      return st;
    // Read again after the login because the cursor and the owner below are taken from state.
    state = LoadState();
  }

  if (auto st = client.NotifyLifecycle(ctx, "ilink/bot/msg/notifystart"); !st)
    print(fmt::format("notifystart 发送失败(忽略): {}\n", st.error().Message()));
  print("🤖 Bot 已上线,开始监听微信消息(Ctrl+C 退出)…\n");

  base::Status result = base::Ok();
  {
    // The block makes the Bot's destructor join the user threads before the stop notice goes out
    // and while client and opts still exist.
    Bot bot(ctx, client, opts, workspace, opts.model, settings, state.ilink_user_id);
    std::string cursor = state.get_updates_buf;
    while (!ctx->Done()) {
      auto u = client.GetUpdates(ctx, cursor);
      if (!u) {
        if (ctx->Done()) break;
        // Logging in again keeps the same Bot, so users' agents and queues survive; only the
        // token, address, owner and cursor change.
        if (IsStaleToken(u.error())) {
          print("⚠️ token 已失效,需要重新扫码登录…\n");
          auto st = LoginWithQRCode(ctx, client, {}, nullptr, print, opts.login);
          // A login that succeeds without giving a token is turned into a failure, as polling
          // can't go on without one.
          if (st && st->bot_token.empty())
            st = base::Fail("服务端提示此端已连接过,但本地没有可复用的 token,请重新运行");
          if (!st) {
            if (ctx->Done()) break;
            result = base::Fail(
                base::WrapWithText(st.error(), "重新登录失败: " + st.error().Message()));
            break;
          }
          client.SetToken(st->bot_token);
          if (!st->base_url.empty()) client.SetBaseURL(st->base_url);
          state.bot_token = st->bot_token;
          if (!st->base_url.empty()) state.baseurl = st->base_url;
          state.ilink_bot_id = st->bot_id;
          state.ilink_user_id = st->user_id;
          // The cursor came from the old login, so both copies are cleared and the next poll
          // starts without one.
          state.get_updates_buf.clear();
          cursor.clear();
          if (auto s = SaveState(state); !s)
            print(fmt::format("保存登录态失败: {}\n", s.error().Message()));
          bot.SetOwner(state.ilink_user_id);
          continue;
        }
        print(fmt::format("getupdates 失败: {},5 秒后重试\n", u.error().Message()));
        (void)base::SleepCtx(ctx, opts.retry_pause);
        continue;
      }
      // An empty cursor in the response leaves the previous one in force.
      if (!u->cursor.empty()) {
        cursor = u->cursor;
        state.get_updates_buf = cursor;
        // Saved before the messages are handled, so a restart goes on after them instead of
        // answering them twice. If saving fails, this run carries on with the cursor in memory.
        if (auto s = SaveState(state); !s)
          print(fmt::format("保存登录态失败: {}\n", s.error().Message()));
      }
      for (const Json& msg : u->msgs) {
        if (auto p = ToPiece(msg, print)) bot.Push(std::move(*p));
      }
    }
  }
  // ctx is usually cancelled by now and would stop the call at once, so the notice gets a
  // background context with its own limit of 10 seconds.
  auto [sctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  (void)client.NotifyLifecycle(sctx, "ilink/bot/msg/notifystop");
  cancel();
  return result;
}

}  // namespace qx::weixin
