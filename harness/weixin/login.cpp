/*
 * Shows a QR code, polls the server until the phone confirms it, and starts again with a fresh
 * code when one lapses. LoginInteractive runs a reader thread that splits the input into lines and
 * queues them in OperatorLines. LoginWithQRCode loops over the codes and gives each to
 * WaitForConfirm, which takes a queued line through NextLine when the server asks for a pairing
 * code. One deadline covers the whole loop. The end of the caller's context is passed up as an
 * error, while a lapsed code only moves the loop on.
 */
#include "harness/weixin/login.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "harness/weixin/state.h"

namespace qx::weixin {
namespace {

constexpr int kMaxCodes = 3;
constexpr size_t kMaxLineBytes = 64 * 1024;

// Waits for the operator's next line until `wait` passes or ctx ends.
std::optional<std::string> NextLine(const base::ContextPtr& ctx, OperatorLines* lines,
                                    base::Clock::duration wait) {
  if (!lines) {
    (void)base::SleepCtx(ctx, wait);
    return std::nullopt;
  }
  const auto deadline = base::Clock::now() + wait;
  // Cancelling ctx does not touch the queue, so this callback wakes the wait below; the loop
  // condition then sees that ctx is done.
  uint64_t id = ctx->OnCancel([lines] { lines->waker.Notify(); });
  std::optional<std::string> got;
  while (!ctx->Done()) {
    // The queue is tried before the deadline is tested, so a line that is already there is taken
    // even when the time has just run out.
    if ((got = lines->lines.TryPop())) break;
    if (base::Clock::now() >= deadline || lines->lines.Drained()) break;
    lines->waker.WaitUntil(deadline);
  }
  // The callback holds the raw `lines` pointer, and ctx may live longer than the queue, so it must
  // not stay registered.
  if (id) ctx->RemoveOnCancel(id);
  return got;
}

// Polls one code until it is confirmed, ends, or the time runs out (then
// nothing). Only the end of `ctx` itself is an error.
base::Result<std::optional<LoginStatus>> WaitForConfirm(const base::ContextPtr& ctx,
                                                        Client& client, const QRCode& qr,
                                                        base::Clock::time_point deadline,
                                                        OperatorLines* lines, const Print& print,
                                                        const LoginOptions& opts) {
  // wctx ends with ctx or at the deadline, whichever comes first. Requests and pauses use wctx;
  // testing ctx itself tells a cancelled login (an error) from time running out (no status).
  auto [wctx, cancel] = base::WithDeadline(ctx, deadline);
  std::string pairing_code;
  bool scanned_shown = false;
  std::optional<LoginStatus> none;
  while (true) {
    if (ctx->Done()) {
      cancel();
      return base::Fail(ctx->Err());
    }
    if (wctx->Done()) break;
    auto st = client.PollLoginStatus(wctx, qr.qrcode, pairing_code);
    if (!st) {
      // The poll failed because its context ended, so nothing is printed; the top of the loop
      // decides which of the two contexts it was.
      if (wctx->Done()) continue;
      print(fmt::format("轮询扫码状态失败: {},稍后重试\n", st.error().Message()));
      (void)base::SleepCtx(wctx, opts.poll_pause);
      continue;
    }
    if (st->confirmed) {
      cancel();
      if (st->bot_id.empty()) {
        print("confirmed 响应缺少 ilink_bot_id,登录状态异常\n");
        return none;
      }
      return std::optional<LoginStatus>(std::move(*st));
    }
    if (st->already_bound || st->expired || st->pairing_code_blocked) {
      cancel();
      return std::optional<LoginStatus>(std::move(*st));
    }
    if (!st->redirect_host.empty()) {
      // The next poll goes to the new host at once, with no pause, and so do the later requests of
      // this client.
      client.SetBaseURL(st->redirect_host);
      print(fmt::format("扫码轮询切换到新节点: {}\n", st->redirect_host));
      continue;
    }
    if (st->scanned && !scanned_shown) {
      scanned_shown = true;
      print("✅ 已扫码,请在手机上确认…\n");
    }
    // The typed code is kept in pairing_code and goes out with each later poll. If the server asks
    // again, the operator is prompted again and the new line replaces the old one.
    if (st->needs_pairing_code) {
      print("请输入手机微信显示的数字配对码: ");
      auto line = NextLine(wctx, lines, opts.pairing_wait);
      if (!line) {
        if (ctx->Done()) continue;
        print("配对码输入超时\n");
        // Leaving the loop without a status makes LoginWithQRCode fetch a new code.
        break;
      }
      pairing_code = std::string(base::TrimSpace(*line));
      continue;
    }
    (void)base::SleepCtx(wctx, opts.poll_pause);
  }
  cancel();
  if (ctx->Done()) return base::Fail(ctx->Err());
  return none;
}

}  // namespace

Print StdoutPrint() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

base::Result<LoginStatus> LoginWithQRCode(const base::ContextPtr& ctx, Client& client,
                                          const std::vector<std::string>& tokens,
                                          OperatorLines* lines, const Print& print,
                                          const LoginOptions& opts) {
  // Fixed once for all codes: if the first takes five of the eight minutes, the others share the
  // remaining three.
  const auto deadline = base::Clock::now() + opts.total;
  for (int attempt = 1; attempt <= kMaxCodes; ++attempt) {
    if (ctx->Done()) return base::Fail(ctx->Err());
    auto qr = client.FetchLoginQRCode(ctx, tokens);
    if (!qr) {
      if (ctx->Done()) return base::Fail(ctx->Err());
      return base::Fail(
          base::WrapWithText(qr.error(), "获取二维码失败: " + qr.error().Message()));
    }
    std::string banner = "\n════════ 微信 ClawBot 扫码登录 ════════\n";
    if (!qr->img_content.empty()) {
      banner += fmt::format("  浏览器打开以下链接,用微信扫页面上的二维码:\n\n  {}\n\n",
                            qr->img_content);
    } else {
      banner += fmt::format("  扫码凭据: {}\n\n", qr->qrcode);
    }
    banner += "  (微信 → 我 → 设置 → 插件 → 开启 ClawBot)\n";
    banner += fmt::format("  第 {}/{} 个二维码,等待扫码…\n\n", attempt, kMaxCodes);
    print(banner);
    auto st = WaitForConfirm(ctx, client, *qr, deadline, lines, print, opts);
    if (!st) return base::Fail(st.error());
    // The outer result was checked above; the inner optional is empty when the code timed out. An
    // already-bound status also ends the loop, though it may carry no token, which
    // LoginInteractive checks.
    if (*st && ((*st)->confirmed || (*st)->already_bound)) return std::move(**st);
    if (*st && (*st)->pairing_code_blocked) {
      print("多次输入配对码错误,正在刷新二维码…\n");
    } else {
      print("二维码已过期或超时,正在重新生成…\n");
    }
  }
  return base::Fail("二维码多次失效或登录超时,请稍后重试");
}

base::Status LoginInteractive(const base::ContextPtr& ctx, Client& client, int input_fd,
                              const Print& print, const LoginOptions& opts) {
  State state = LoadState();
  // Declared before the reader, so it is destroyed after the thread that refers to it.
  OperatorLines lines;
  // The reader polls so that it notices the end of the login and can be
  // joined; a blocking read of the terminal could not be interrupted.
  std::jthread reader([&lines, input_fd](std::stop_token stop) {
    std::string buf;
    bool overlong = false;
    char chunk[4096];
    while (!stop.stop_requested()) {
      pollfd p{input_fd, POLLIN, 0};
      // The 100 ms limit bounds how long a stop request goes unnoticed while nobody types.
      int r = ::poll(&p, 1, 100);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r < 0) break;
        continue;
      }
      ssize_t n = ::read(input_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\n') {
          if (buf.size() < kMaxLineBytes) {
            buf += chunk[i];
          } else {
            // The rest of an overlong line is read and dropped up to its newline, and then the
            // whole line is discarded, so its tail is not mistaken for a line of its own.
            overlong = true;
          }
          continue;
        }
        std::string line(base::TrimSpace(buf));
        if (!line.empty() && !overlong) (void)lines.lines.TryPush(std::move(line));
        buf.clear();
        overlong = false;
      }
    }
    // Once the queue is closed and empty, NextLine gives up at once instead of waiting for its
    // deadline.
    lines.lines.Close();
  });
  std::vector<std::string> known;
  if (!state.bot_token.empty()) known.push_back(state.bot_token);
  auto st = LoginWithQRCode(ctx, client, known, &lines, print, opts);
  // Stopped and joined before the result is looked at, so the error returns below leave no thread
  // behind.
  reader.request_stop();
  reader.join();
  if (!st) return base::Fail(st.error());
  if (st->bot_token.empty())
    return base::Fail("服务端提示此端已连接过,但本地没有可复用的 token,请重新运行");
  state.bot_token = st->bot_token;
  // An empty address in the reply keeps the one that was saved before.
  if (!st->base_url.empty()) state.baseurl = st->base_url;
  state.ilink_bot_id = st->bot_id;
  state.ilink_user_id = st->user_id;
  state.get_updates_buf.clear();
  // The client gets the new token only after the state is on disk; a failed save returns with the
  // client's token unchanged.
  if (auto s = SaveState(state); !s) return s;
  client.SetToken(state.bot_token);
  if (!state.baseurl.empty()) client.SetBaseURL(state.baseurl);
  print(fmt::format("🎉 微信 ClawBot 连接成功!baseurl={}\n", state.baseurl));
  return base::Ok();
}

}  // namespace qx::weixin
