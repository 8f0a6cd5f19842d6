// The service's slash commands and its compaction of conversations.
//
// A create request whose user text starts with one of the commands (/init,
// /plan, /compact, /goal, /skill, /plugin) is handled here instead of going
// to the model as it is: the command either answers directly (a reply that
// completes the response) or becomes a fixed instruction that runs as a
// normal turn (a prompt). Usage mistakes are errors that fail the request.
//
// Compaction summarises a transcript with the service's default model
// client. In place (/compact) the summary replaces the root agent's history;
// the compaction endpoint only returns it as a record and changes nothing.
//
// Plugin installation goes through the verified download of the
// selfupdate package (https or loopback, signed checksums) into the plugin
// folder; nothing else here touches the network or the disk.
//
// Thread safety: the functions keep no state. RunSlashCommand and
// CompactInPlace must be called by the holder of the session's turn claim,
// so no turn changes the history meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/llm/client.h"
#include "harness/llm/message.h"
#include "harness/server/session.h"

namespace qx::server {

// Whether the first word of the text's first line (trimmed) is one of the
// service's commands. A longer word ("/goals") or a command on a later line
// is ordinary text.
bool IsSlashCommand(std::string_view text);

struct SlashOutcome {
  enum class Kind { kReply, kPrompt };
  Kind kind = Kind::kReply;
  // The reply that completes the response, or the user text of the turn.
  std::string text;
};

// Runs the command in `text` on the session. `factory` makes the default
// model client that /compact summarises with.
base::Result<SlashOutcome> RunSlashCommand(const base::ContextPtr& ctx, Session& s,
                                           std::string_view text, const ClientFactory& factory);

struct Transcript {
  std::string text;
  int messages = 0;  // messages other than system messages
};
// One line "role: text" per message that is not a system message
// ("<role parts=N>" for a message without text).
Transcript BuildTranscript(const std::vector<llm::Message>& history);

// The summary the model writes of `transcript` (one non-streamed call).
base::Result<std::string> Summarize(const base::ContextPtr& ctx, llm::Client& client,
                                    std::string transcript);

// Replaces the root agent's history by a summary of it, keeping the system
// prompt; returns how many messages were summarised. A failure leaves the
// history as it was.
base::Result<int> CompactInPlace(const base::ContextPtr& ctx, Session& s,
                                 const ClientFactory& factory);

// Installs the one plugin of the download server's release for this
// platform that `name` designates; the reply names the installed files.
base::Result<std::string> InstallPlugin(const base::ContextPtr& ctx, std::string_view name);

// The compaction record of `summary` ("response.compaction", two items).
base::Json CompactionRecord(const std::string& summary, base::Json usage);

// The usage object of a record: the token increases between two snapshots
// of a client's statistics, none below 0.
base::Json UsageJson(const llm::StatsSnapshot& before, const llm::StatsSnapshot& after);

}  // namespace qx::server
