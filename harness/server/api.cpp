/*
 * Turns errors and JSON values into HTTP answers, decodes request bodies, and converts ids and
 * timestamps to and from text. An error made by MakeApiError travels as an ordinary base::Error
 * until WriteJSONError finds its payload again; from there, and from a failed DecodeJSON, the
 * answer goes through WriteError and then WriteJSON. The id and time functions come as writer and
 * parser pairs, so a change to one form has to be made on both sides. No state is kept between
 * calls.
 */
#include "harness/server/api.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_value.h"

namespace qx::server {

base::Error MakeApiError(std::string type, std::string message, std::string param) {
  auto p = std::make_shared<ApiError>();
  // Built before the moves below, which leave type and message unspecified.
  std::string text = type + ": " + message;
  p->type = std::move(type);
  p->message = std::move(message);
  p->param = std::move(param);
  return base::Error(std::move(text), std::move(p));
}

const ApiError* AsApiError(const base::Error& err) { return base::As<ApiError>(err); }

int StatusForType(std::string_view type) {
  if (type == kNotFound) return 404;
  if (type == kInvalidRequest) return 400;
  return 500;
}

// Returns only the inner object; WriteError puts it under "error".
base::Json ErrorPayloadJson(std::string_view type, std::string_view message,
                            std::string_view param) {
  base::Json e = base::Json::object();
  e["type"] = type;
  e["code"] = nullptr;
  e["message"] = message;
  if (param.empty()) {
    e["param"] = nullptr;
  } else {
    e["param"] = param;
  }
  return e;
}

void WriteJSON(base::ResponseWriter& w, int status, const base::Json& value) {
  (void)w.WriteJson(status, value);
}

void WriteError(base::ResponseWriter& w, int status, std::string_view type,
                std::string_view message, std::string_view param) {
  if (status == 0) status = StatusForType(type);
  base::Json body = base::Json::object();
  body["error"] = ErrorPayloadJson(type, message, param);
  WriteJSON(w, status, body);
}

void WriteJSONError(base::ResponseWriter& w, const base::Error& err) {
  if (const ApiError* a = AsApiError(err)) {
    WriteError(w, 0, a->type, a->message, a->param);
    return;
  }
  // An error without an ApiError payload still sends its message text to the client.
  WriteError(w, 500, kServerError, err.Message());
}

// When this returns nothing the answer has already been written, so the caller must return without
// writing another.
std::optional<base::Json> DecodeJSON(base::ServerRequest& req, base::ResponseWriter& w,
                                     size_t limit, std::string* raw) {
  auto body = req.ReadBodyPrefix(limit);
  if (!body) {
    WriteError(w, 400, kInvalidRequest, "read body: " + body.error().Message());
    return std::nullopt;
  }
  auto j = base::JsonParse(*body);
  if (!j) {
    WriteError(w, 400, kInvalidRequest, "invalid JSON body: " + j.error().Message());
    return std::nullopt;
  }
  // Moved out only after parsing, since JsonParse reads the same bytes; on failure *raw stays
  // untouched.
  if (raw) *raw = std::move(*body);
  return std::move(*j);
}

bool ValidConversationID(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Two hex digits per byte give the 16 characters ValidConversationID demands.
std::string NewConversationID() { return base::RandomHex(8); }

std::string FormatRespID(std::string_view conversation, int64_t seq) {
  return fmt::format("resp_{}_{:04d}", conversation, seq);
}

base::Result<RespID> ParseRespID(std::string_view text) {
  auto malformed = [] { return base::Fail(std::string("malformed response id")); };
  constexpr std::string_view kPrefix = "resp_";
  if (text.substr(0, kPrefix.size()) != kPrefix) return malformed();
  text.remove_prefix(kPrefix.size());
  // A valid conversation id holds no underscore, so the first one ends it; a further one lands in
  // num and fails the digit check. "resp_0123456789abcdef_0042" gives "0123456789abcdef" and 42.
  size_t us = text.find('_');
  if (us == std::string_view::npos) return malformed();
  std::string_view conv = text.substr(0, us);
  std::string_view num = text.substr(us + 1);
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop below cannot
  // overflow.
  if (!ValidConversationID(conv) || num.empty() || num.size() > 18) return malformed();
  int64_t n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return malformed();
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return malformed();
  return RespID{std::string(conv), n};
}

namespace {

std::string FormatTime(std::chrono::system_clock::time_point t, bool nanos) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates toward zero, so a time before 1970 rounds up. At -0.25 s it gives 0;
  // stepping back to -1 leaves a positive fraction of .75.
  if (secs > t) secs -= std::chrono::seconds(1);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    if (ns > 0) {
      // Padded to nine digits before trailing zeros go: 50000000 ns becomes "050000000", then
      // ".05". A whole second gets no fraction.
      std::string frac = fmt::format("{:09d}", ns);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
  }
  return out + "Z";
}

}  // namespace

std::string TimeNano(std::chrono::system_clock::time_point t) { return FormatTime(t, true); }
std::string TimeSeconds(std::chrono::system_clock::time_point t) { return FormatTime(t, false); }

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  // %n stores how many characters were read and is not counted in the result, hence 6.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, whatever the machine's local zone.
  std::time_t secs = timegm(&tm);
  std::string_view rest = text.substr(static_cast<size_t>(consumed));
  int64_t ns = 0;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Digits past the ninth are skipped, not rounded.
      if (digits < 9) {
        ns = ns * 10 + (rest[0] - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight more factors of ten make
    // 500000000.
    for (; digits < 9; ++digits) ns *= 10;
  }
  int64_t offset = 0;
  if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = (rest[1] - '0') * 10 + (rest[2] - '0');
    int m = (rest[4] - '0') * 10 + (rest[5] - '0');
    offset = (h * 3600 + m * 60) * (rest[0] == '-' ? -1 : 1);
  } else if (rest != "Z") {
    return std::nullopt;
  }
  // Local time minus its offset is UTC: 12:00:00+02:00 has offset 7200 and becomes 10:00:00Z.
  return std::chrono::system_clock::from_time_t(secs - offset) + std::chrono::nanoseconds(ns);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qx::server
