// The saved login of the WeChat bot: weixin_state.json in the harness home,
// two-space JSON, mode 0600 (it holds the bot token), written atomically.
// Functions here hold no state and are safe from any thread; the daemon is
// the one writer while it runs.
#pragma once

#include <string>

#include "base/error.h"

namespace qx::weixin {

struct State {
  std::string bot_token;
  std::string baseurl;
  std::string ilink_bot_id;
  std::string ilink_user_id;
  std::string get_updates_buf;  // the long-poll cursor; empty after a login
};

// <harness home>/weixin_state.json
std::string StatePath();
// A missing or unreadable file is an empty state.
State LoadState();
[[nodiscard]] base::Status SaveState(const State& s);

}  // namespace qx::weixin
