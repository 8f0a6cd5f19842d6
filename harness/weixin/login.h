// The QR-code login of the WeChat bot: up to three codes within eight
// minutes, the status poll with its redirects, and the numeric pairing code
// the operator types. LoginInteractive runs it in a terminal and saves the
// result to weixin_state.json.
//
// Runs on the caller's thread; LoginInteractive owns one reader thread for
// the operator's lines and joins it before returning.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/weixin/client.h"

namespace qx::weixin {

// Where progress texts go (the terminal, or the daemon's log).
using Print = std::function<void(std::string_view)>;
Print StdoutPrint();

// Lines typed by the operator (trimmed, never empty). The waker lets the
// login wait for a line with a time limit.
struct OperatorLines {
  base::Waker waker;
  base::BoundedQueue<std::string> lines{16, &waker};
};

struct LoginOptions {
  base::Clock::duration total = std::chrono::minutes(8);
  base::Clock::duration poll_pause = std::chrono::seconds(1);
  base::Clock::duration pairing_wait = std::chrono::seconds(120);
};

// Logs in with up to three QR codes. Returns the confirmed (or
// already-bound) status; `client` polls wherever the server redirects it.
// `lines` may be null: a pairing-code request then times out.
[[nodiscard]] base::Result<LoginStatus> LoginWithQRCode(const base::ContextPtr& ctx,
                                                        Client& client,
                                                        const std::vector<std::string>& tokens,
                                                        OperatorLines* lines, const Print& print,
                                                        const LoginOptions& opts = {});

// Logs in with the saved token as the only known one, reading the
// operator's lines from `input_fd`; stores the new login in the state file
// (cursor cleared) and in `client`.
[[nodiscard]] base::Status LoginInteractive(const base::ContextPtr& ctx, Client& client,
                                            int input_fd, const Print& print,
                                            const LoginOptions& opts = {});

}  // namespace qx::weixin
