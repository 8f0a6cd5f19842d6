/*
 * Keeps the login in one JSON file. LoadState and SaveState use the same five keys, so a new field
 * must be added to both.
 */
#include "harness/weixin/state.h"

#include "base/files.h"
#include "base/json.h"
#include "base/json_value.h"
#include "harness/config/config.h"

namespace qx::weixin {

std::string StatePath() { return base::JoinPath(config::Home(), "weixin_state.json"); }

State LoadState() {
  State s;
  auto text = base::ReadFile(StatePath());
  if (!text) return s;
  auto j = base::JsonParse(*text);
  if (!j || !j->is_object()) return s;
  // Filled apart from s, so that a field that fails to read yields the empty state and not a
  // half-filled one.
  State read;
  if (!base::JsonGet(*j, "bot_token", read.bot_token) ||
      !base::JsonGet(*j, "baseurl", read.baseurl) ||
      !base::JsonGet(*j, "ilink_bot_id", read.ilink_bot_id) ||
      !base::JsonGet(*j, "ilink_user_id", read.ilink_user_id) ||
      !base::JsonGet(*j, "get_updates_buf", read.get_updates_buf))
    return s;
  return read;
}

base::Status SaveState(const State& s) {
  // On a first login the folder may not exist yet.
  if (auto st = base::MkdirAll(config::Home(), 0755); !st) return st;
  base::Json j = base::Json::object();
  j["bot_token"] = s.bot_token;
  j["baseurl"] = s.baseurl;
  j["ilink_bot_id"] = s.ilink_bot_id;
  j["ilink_user_id"] = s.ilink_user_id;
  j["get_updates_buf"] = s.get_updates_buf;
  return base::WriteFileAtomic(StatePath(), base::JsonWrite(j, 2), 0600);
}

}  // namespace qx::weixin
