// The text form of a session file and its reader.
//
// A session file is one JSON object, indented by one space per level, with
// no trailing newline:
//   version    always 1
//   system     the content of the last "system" message (omitted when empty)
//   cache_key  the harness's prompt-cache key (omitted when empty)
//   messages   every other message in order: role, content, content_parts,
//              reasoning, tool_calls, tool_call_id, name (each omitted when
//              empty, role excepted). The finish reason is not kept.
//
// Sessions grow to tens of megabytes (tool outputs, images), and they are
// written after every turn, so both directions work on the text directly:
// EncodeSession appends the form piece by piece with base::JsonAppendString
// (byte for byte what base::JsonWrite(tree, 1) prints), and DecodeSession
// reads the common shape in one pass with base::JsonReader (strict mode)
// without building a JSON tree. Anything off the common shape (a key in
// other letter case, a repeated key, a value of an unexpected type, a
// byte-order mark, invalid text, a number that is not a plain integer) is
// decoded again through base::JsonParse, whose result and error texts are the
// reference.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "harness/llm/message.h"

namespace qx::store {

struct SessionData {
  std::vector<llm::Message> messages;  // without system messages
  std::string system;
  std::string cache_key;
};

// The file text for `messages`: system messages give the `system` key,
// the others are kept with every field but the finish reason.
std::string EncodeSession(const std::vector<llm::Message>& messages, std::string_view cache_key);
// The same text written into `buf`, replacing its content (a buffer kept
// between saves keeps its capacity); returns the length of the text.
size_t EncodeSessionInto(std::string& buf, const std::vector<llm::Message>& messages,
                         std::string_view cache_key);

// Reads a session file's text. A file whose `messages` array is empty or
// absent gives empty data (system text and cache key included). Errors are
// the parser's or a field's type error, without a path.
base::Result<SessionData> DecodeSession(std::string_view text);

// The title of a session: among the "user" messages whose content does not
// begin with "[system notice]", the last one whose content has a non-blank
// line; that line trimmed and cut to 60 characters with "…". Empty when
// there is none.
std::string SessionTitle(const std::vector<llm::Message>& messages);

// Reads only what the title needs (roles and contents), with the same
// checks as DecodeSession so a file that does not load has no title either.
base::Result<std::string> DecodeSessionTitle(std::string_view text);

// The title from the end of a session file as this program writes it,
// when that end holds it: from the last user message that starts in
// `tail` to the end of the text, read with the checks of DecodeSession.
// nullopt when the tail does not hold the title or is off that shape; the
// caller then reads the whole file. (What lies before the tail is not
// checked: a file damaged there is still titled.)
std::optional<std::string> SessionTitleFromTail(std::string_view tail);

namespace internal {
// The reference forms the fast paths must agree with; exposed for tests.
base::Json SessionTree(const std::vector<llm::Message>& messages, std::string_view cache_key);
base::Result<SessionData> DecodeSessionTree(std::string_view text);
// nullopt when the text is off the common shape (see above).
std::optional<SessionData> DecodeSessionFast(std::string_view text, bool titles_only = false);
}  // namespace internal

}  // namespace qx::store
