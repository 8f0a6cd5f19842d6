// The WeChat bot daemon: the long-poll loop, one agent per WeChat user,
// batching of a user's rapid messages into one turn, messages fed into a
// running turn, inbound images and files, replies, and questions asked
// through the chat.
//
// Only the logged-in owner (the user id saved at login) and the ids of the
// settings' weixin_allow list command an agent; every agent has shell and
// file tools on this machine. Other senders get one fixed refusal, at most
// once per sender in kRefusalInterval, and are logged.
//
// Threads: Run blocks its caller (the long-poll loop); each user is served
// by a thread of its own and each running turn has one side thread that
// feeds messages into it. All of them are owned by Run and joined before
// it returns.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/host.h"
#include "harness/weixin/client.h"
#include "harness/weixin/login.h"

namespace qx::llm {
class Client;
}

namespace qx::weixin {

inline constexpr std::string_view kRefusalText =
    "⛔ 这个 ClawBot 只为它的主人服务,你的消息没有被处理。";
inline constexpr auto kRefusalInterval = std::chrono::minutes(10);

struct DaemonOptions {
  std::string prompt;     // custom system prompt
  std::string workspace;  // empty: the home folder, else the current one
  // Absent: made from the model settings.
  std::shared_ptr<llm::Client> model;
  // Absent: the iLink endpoints (a test build may point them elsewhere).
  std::string api_base;
  std::string cdn_base;
  Print print;  // absent: standard output

  base::Clock::duration debounce = std::chrono::seconds(2);
  base::Clock::duration answer_wait = std::chrono::minutes(15);
  base::Clock::duration turn_limit = std::chrono::minutes(30);
  base::Clock::duration retry_pause = std::chrono::seconds(5);
  LoginOptions login;
};

// Runs the bot until ctx ends (success) or a re-login fails.
[[nodiscard]] base::Status Run(const base::ContextPtr& ctx, DaemonOptions opts);

// The answer to a question from a chat reply: the reply text without
// options; the named option (else the text) for a single choice; the named
// labels in reply order (else a list of the whole reply) for a multiple
// choice.
base::Json MatchAnswer(const tools::Question& q, std::string_view reply);
// The question as it is sent to the chat.
std::string QuestionText(const tools::Question& q);
// The token as logged: its first and last four characters.
std::string MaskToken(std::string_view token);

}  // namespace qx::weixin
