// The service's agent configuration endpoints (/v1/agent/...): the
// providers and default model of the settings file, its MCP plugin entries,
// and the skill folders of the harness home, for the desktop's settings
// pages. Documented for users in docs/server.md.
//
// Settings change only through config::Update (a lock beside the file, the
// file read as it is now, the change, an atomic write), so a PUT never loses
// what another process wrote meanwhile, keys these views do not show stay as
// they were, and a file that cannot be parsed is refused with 409 instead of
// being replaced. Stored keys and tokens never leave the machine unasked:
// answers show only hasKey and hasToken, and the model-list probe sends a
// stored key only to the base URL it is stored with.
//
// Skill names arrive in the request path. Each is checked (ValidSkillName),
// then the skill's folder is opened once inside the skills folder without
// following a link, and every read, write, rename and removal happens
// relative to that descriptor, so a link put in its place cannot lead
// outside.
//
// The handlers hold no state; any number may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace qx::server {

// Wraps a handler in the service's token guard.
using RouteGuard = std::function<base::HttpServer::Handler(base::HttpServer::Handler)>;

// Installs the /v1/agent/ routes on `http` (before it starts), each wrapped
// by `guard`.
void RegisterAgentConfig(base::HttpServer& http, const RouteGuard& guard);

// Not empty, no "/", "\\" or NUL, and neither "." nor "..".
bool ValidSkillName(std::string_view name);

// The one-line description of a skill file: the front matter's
// "description:" (quotes taken off), else the first body line that is not
// a heading; cut to 80 characters plus "…". Empty when there is none.
std::string SkillDescription(std::string_view text);

// Whether `path` can be written: it opens for writing, or a new file can be
// made in its folder (created when missing).
bool SettingsWritable(const std::string& path);

}  // namespace qx::server
