// The service's wire conventions shared by every handler: the API error and
// its JSON body, JSON answers, bounded JSON request bodies, and the two id
// forms that name folders on disk (conversation ids and response ids).
//
// Ids arrive from the client in paths, bodies and previous_response_id and
// become folder and file names, so only their exact forms are accepted:
// anything else is refused before a file is touched.
//
// Pure functions and plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"

namespace qx::server {

inline constexpr char kInvalidRequest[] = "invalid_request";
inline constexpr char kNotFound[] = "not_found";
inline constexpr char kServerError[] = "server_error";

// An error the handlers answer with its own type, message and param. Its
// text is type + ": " + message.
struct ApiError : base::ErrorPayload {
  std::string type;
  std::string message;
  std::string param;
};
base::Error MakeApiError(std::string type, std::string message, std::string param = {});
const ApiError* AsApiError(const base::Error& err);

// 404 for not_found, 400 for invalid_request, 500 otherwise.
int StatusForType(std::string_view type);

// {"error":{"type","code":null,"message","param"}}; an empty param is null.
base::Json ErrorPayloadJson(std::string_view type, std::string_view message,
                            std::string_view param);

// Writers of whole answers. Failures to write mean the client left; there is
// nothing to do about them.
void WriteJSON(base::ResponseWriter& w, int status, const base::Json& value);
// status 0: chosen by type.
void WriteError(base::ResponseWriter& w, int status, std::string_view type,
                std::string_view message, std::string_view param = {});
// An ApiError with its own fields; anything else as a 500 server_error.
void WriteJSONError(base::ResponseWriter& w, const base::Error& err);

// Reads at most `limit` bytes of the body and parses them. On failure the
// 400 answer is written and nothing is returned. `raw`, when given, gets
// the body's bytes as they came (for fields used exactly as sent).
std::optional<base::Json> DecodeJSON(base::ServerRequest& req, base::ResponseWriter& w,
                                     size_t limit, std::string* raw = nullptr);

inline constexpr size_t kCreateBodyLimit = size_t{64} << 20;
inline constexpr size_t kPolicyBodyLimit = size_t{1} << 20;

// Exactly 16 lower-case hexadecimal characters.
bool ValidConversationID(std::string_view id);
// A new conversation id from 8 random bytes.
std::string NewConversationID();

struct RespID {
  std::string conversation;
  int64_t seq = 0;
};
// "resp_%s_%04d".
std::string FormatRespID(std::string_view conversation, int64_t seq);
// "resp_" + a conversation id + "_" + a number above 0 of at most 18
// digits; anything else is "malformed response id".
base::Result<RespID> ParseRespID(std::string_view text);

// The time as RFC 3339 in UTC with nanoseconds ("2026-01-02T03:04:05.123456789Z"),
// and with whole seconds.
std::string TimeNano(std::chrono::system_clock::time_point t);
std::string TimeSeconds(std::chrono::system_clock::time_point t);
// Parses what TimeNano writes (any fraction, "Z" or a numeric zone).
std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text);
int64_t UnixNow();

}  // namespace qx::server
