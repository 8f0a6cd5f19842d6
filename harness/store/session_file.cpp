/*
 * Turns a list of chat messages into indented JSON text and back, and picks a session title out of
 * either form. Encoding appends straight into one string, while a second encoder builds a JSON
 * tree of the same content to compare with. Decoding first runs a one-pass reader over the text;
 * if that returns false, its partial output is dropped and the text is parsed again from the start
 * into a tree, whose result or error stands. Titles use the same readers with most fields
 * discarded, or a backward search through the end of a file.
 */
#include "harness/store/session_file.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "harness/llm/wire.h"
#include "harness/term/text.h"

namespace qx::store {

using base::Json;
using llm::Message;

namespace {

// Compared at the very first byte of the content, so a message with a blank before the bracket
// counts as ordinary.
constexpr std::string_view kNoticePrefix = "[system notice]";
// The "…" comes on top of this: 70 letters give 60 and the ellipsis, exactly 60 stay whole.
constexpr int kTitleMax = 60;

// ---- writing ---------------------------------------------------------------

void Field(std::string& out, std::string_view lead, std::string_view value) {
  // `lead` goes out raw, so it has to bring its own comma, newline, indentation, quoted key and
  // colon; only `value` is quoted and escaped.
  out.append(lead);
  base::JsonAppendString(out, value);
}

// Indentation is one space per level: the file object's keys at 1, a
// message at 2, its keys at 3, a part or call at 4, their keys at 5, the
// image_url and function keys at 6.
void AppendMessage(std::string& out, const Message& m) {
  // The role is written even when empty, which lets every later field start with a comma.
  // SessionTitleFromTail searches for exactly these bytes, so the spacing and the role's place as
  // first key must change in both spots together.
  Field(out, "  {\n   \"role\": ", m.role);
  if (!m.content.empty()) Field(out, ",\n   \"content\": ", m.content);
  if (!m.content_parts.empty()) {
    out.append(",\n   \"content_parts\": [");
    for (size_t i = 0; i < m.content_parts.size(); i++) {
      const llm::Part& p = m.content_parts[i];
      Field(out, i == 0 ? "\n    {\n     \"type\": " : ",\n    {\n     \"type\": ", p.type);
      if (!p.text.empty()) Field(out, ",\n     \"text\": ", p.text);
      // A present image is written even with an empty URL, so its presence survives a round trip.
      if (p.image_url) {
        Field(out, ",\n     \"image_url\": {\n      \"url\": ", p.image_url->url);
        out.append("\n     }");
      }
      out.append("\n    }");
    }
    out.append("\n   ]");
  }
  if (!m.reasoning.empty()) Field(out, ",\n   \"reasoning\": ", m.reasoning);
  if (!m.tool_calls.empty()) {
    out.append(",\n   \"tool_calls\": [");
    for (size_t i = 0; i < m.tool_calls.size(); i++) {
      const llm::ToolCall& c = m.tool_calls[i];
      // All four strings of a call are written even when empty, unlike the optional fields of the
      // message around it.
      Field(out, i == 0 ? "\n    {\n     \"id\": " : ",\n    {\n     \"id\": ", c.id);
      Field(out, ",\n     \"type\": ", c.type);
      Field(out, ",\n     \"function\": {\n      \"name\": ", c.function.name);
      Field(out, ",\n      \"arguments\": ", c.function.arguments);
      out.append("\n     }\n    }");
    }
    out.append("\n   ]");
  }
  if (!m.tool_call_id.empty()) Field(out, ",\n   \"tool_call_id\": ", m.tool_call_id);
  if (!m.name.empty()) Field(out, ",\n   \"name\": ", m.name);
  out.append("\n  }");
}

// Escapes add a little; reserving the raw sizes avoids most regrowth.
size_t RawSize(const Message& m) {
  // The constants allow for keys, punctuation and indentation. A low estimate costs a reallocation
  // and nothing else.
  size_t n = 64 + m.role.size() + m.content.size() + m.reasoning.size() + m.tool_call_id.size() +
             m.name.size();
  for (const auto& p : m.content_parts) {
    n += 48 + p.type.size() + p.text.size() + (p.image_url ? p.image_url->url.size() + 32 : 0);
  }
  for (const auto& c : m.tool_calls) {
    n += 96 + c.id.size() + c.type.size() + c.function.name.size() + c.function.arguments.size();
  }
  return n;
}

// ---- reading the common shape ----------------------------------------------

// A one-pass reader for the common shape of a session file on the shared
// pull reader, in its strict mode. Every method returns false when the text
// is invalid or off that shape; the caller then decodes through the JSON
// tree, which decides the result or the error.
class FastReader {
 public:
  FastReader(std::string_view text, bool titles_only)
      : r_(text, {.mode = base::JsonMode::kStrict}), titles_only_(titles_only) {}

  // A byte-order mark is no '{' and leaves the fast path like any other
  // unexpected byte.
  bool Session(SessionData& out) {
    // The position of a key here is the `k` of the switch below, so the two must be reordered
    // together.
    static constexpr std::string_view kKeys[] = {"version", "system", "cache_key", "messages"};
    return Object(kKeys,
                  [&](int k) {
                    switch (k) {
                      case 0: {
                        // Read for its type and then dropped: null or any integer that fits will
                        // do.
                        int64_t version;
                        return r_.ConsumeNull() || r_.ReadInt(version);
                      }
                      case 1:
                        return StringField(&out.system);
                      case 2:
                        return StringField(&out.cache_key);
                      default:
                        // The message is appended before it is read, so a failure leaves a
                        // half-filled one at the end of `out`; callers discard the whole list on
                        // false.
                        return ArrayOf([&] { return ReadMessage(out.messages.emplace_back()); });
                    }
                  }) &&
           r_.AtEnd();
  }

  // The end of a session's text from the start of one message object: the
  // messages, the ends of the array and of the session, nothing after.
  bool Tail(std::vector<Message>& out) {
    // At least one message is required, and after each comma another '{' must follow, which
    // refuses a trailing comma.
    do {
      if (r_.Peek() != '{' || !ReadMessage(out.emplace_back())) return false;
    } while (r_.Consume(','));
    // The writer puts `messages` last, so only these two brackets may follow. A file with another
    // key after the array is refused here.
    return r_.Consume(']') && r_.Consume('}') && r_.AtEnd();
  }

 private:
  // An object whose keys are matched against `keys` exactly: on_key(index)
  // reads the value of a known key. A key that matches only in letter case,
  // or a known key seen twice, leaves the fast path (the tree decides which
  // one wins). Other keys are skipped.
  template <size_t N, typename F>
  bool Object(const std::string_view (&keys)[N], F&& on_key) {
    // `seen` holds one bit per key.
    static_assert(N <= 32);
    if (r_.Peek() != '{') return false;
    unsigned seen = 0;
    return r_.ReadObject([&](std::string_view key) {
      for (size_t i = 0; i < N; i++) {
        if (key.size() != keys[i].size()) continue;
        if (key == keys[i]) {
          // For a message, "content" has index 1 and sets bit value 2; a second "content" finds
          // that bit set and gives up.
          if (seen & (1u << i)) return false;
          seen |= 1u << i;
          return on_key(static_cast<int>(i));
        }
        // Reached only for a key of equal length that differs somewhere, such as "Role" against
        // "role".
        if (base::EqualFoldAscii(key, keys[i])) return false;
      }
      return r_.SkipValue();
    });
  }

  // An array of objects, or null; each element read by on_element.
  template <typename F>
  bool ArrayOf(F&& on_element) {
    // Null counts as an empty list, as it does in the tree reader.
    if (r_.ConsumeNull()) return true;
    if (r_.Peek() != '[') return false;
    return r_.ReadArray([&] { return r_.Peek() == '{' && on_element(); });
  }

  // A string value into *out, or null (leaves *out alone). With out null the
  // string is checked and skipped.
  bool StringField(std::string* out) {
    // Fields start out empty and Object refuses repeated keys, so leaving the target alone makes
    // null read as empty.
    if (r_.ConsumeNull()) return true;
    if (r_.Peek() != '"') return false;
    return out ? r_.ReadString(*out) : r_.SkipValue();
  }
  bool StringField(base::SharedText* out) {
    // Read into a plain string first, then handed over whole: a failed read leaves *out as it was,
    // while null stores an empty string.
    std::string s;
    if (!StringField(&s)) return false;
    *out = std::move(s);
    return true;
  }

  bool ReadMessage(Message& m) {
    static constexpr std::string_view kKeys[] = {
        "role", "content", "content_parts", "reasoning", "tool_calls", "tool_call_id", "name"};
    // With `keep` false the unwanted fields get a null target, which drops their values but not
    // their type checks: "tool_calls": {} fails in either mode.
    const bool keep = !titles_only_;
    return Object(kKeys, [&](int k) {
      switch (k) {
        case 0:
          return StringField(&m.role);
        case 1:
          return StringField(&m.content);
        case 2:
          return Parts(keep ? &m.content_parts : nullptr);
        case 3:
          return StringField(keep ? &m.reasoning : nullptr);
        case 4:
          return Calls(keep ? &m.tool_calls : nullptr);
        case 5:
          return StringField(keep ? &m.tool_call_id : nullptr);
        default:
          return StringField(keep ? &m.name : nullptr);
      }
    });
  }

  bool Parts(std::vector<llm::Part>* out) {
    static constexpr std::string_view kKeys[] = {"type", "text", "image_url"};
    static constexpr std::string_view kImageKeys[] = {"url"};
    // Gives `p` something to refer to when nothing is kept; it is reset for each element so that
    // no image carries over from the one before.
    llm::Part scratch;
    return ArrayOf([&] {
      llm::Part& p = out ? out->emplace_back() : (scratch = llm::Part{});
      return Object(kKeys, [&](int k) {
        switch (k) {
          case 0:
            return StringField(out ? &p.type : nullptr);
          case 1:
            return StringField(out ? &p.text : nullptr);
          default:
            // Null leaves the part without an image, while an empty object gives an image with an
            // empty URL. The emplace has to come before the nested read, which writes through the
            // optional.
            if (r_.ConsumeNull()) return true;
            p.image_url.emplace();
            return Object(kImageKeys,
                          [&](int) { return StringField(out ? &p.image_url->url : nullptr); });
        }
      });
    });
  }

  bool Calls(std::vector<llm::ToolCall>* out) {
    static constexpr std::string_view kKeys[] = {"id", "type", "function"};
    static constexpr std::string_view kFunctionKeys[] = {"name", "arguments"};
    llm::ToolCall scratch;
    return ArrayOf([&] {
      llm::ToolCall& c = out ? out->emplace_back() : (scratch = llm::ToolCall{});
      c.type.clear();  // as the wire reader: an absent type stays empty
      return Object(kKeys, [&](int k) {
        switch (k) {
          case 0:
            return StringField(out ? &c.id : nullptr);
          case 1:
            return StringField(out ? &c.type : nullptr);
          default:
            // A null function leaves name and arguments empty and is no error.
            if (r_.ConsumeNull()) return true;
            return Object(kFunctionKeys, [&](int f) {
              return StringField(!out     ? nullptr
                                 : f == 0 ? &c.function.name
                                          : &c.function.arguments);
            });
        }
      });
    });
  }

  // The single cursor all methods advance. Nothing here rewinds it, so after a false the reader is
  // of no further use.
  base::JsonReader r_;
  bool titles_only_;
};

// ---- reading through the tree ---------------------------------------------

base::Result<Message> MessageFromTree(const Json& j) {
  // Returns at the first field that does not fit, so the order of the checks picks the error: with
  // both `content` and `tool_calls` of a wrong type, the one for `content` is reported.
  if (!j.is_object()) return base::Fail("json: message is not an object");
  Message m;
  {
    std::string content;
    if (auto st = base::JsonGet(j, "content", content); !st) return base::Fail(st.error());
    m.content = std::move(content);
  }
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"role", &m.role},
                            {"reasoning", &m.reasoning},
                            {"tool_call_id", &m.tool_call_id},
                            {"name", &m.name}}) {
    if (auto st = base::JsonGet(j, key, *field); !st) return base::Fail(st.error());
  }
  // Absent and null both mean no parts; any other value that is not an array is an error.
  if (const Json* parts = base::JsonFind(j, "content_parts"); parts && !parts->is_null()) {
    if (!parts->is_array()) return base::Fail("json: content_parts is not an array");
    for (const Json& pj : *parts) {
      auto p = llm::PartFromJson(pj);
      if (!p) return base::Fail(p.error());
      m.content_parts.push_back(std::move(*p));
    }
  }
  if (const Json* calls = base::JsonFind(j, "tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) return base::Fail("json: tool_calls is not an array");
    for (const Json& cj : *calls) {
      auto c = llm::ToolCallFromJson(cj);
      if (!c) return base::Fail(c.error());
      m.tool_calls.push_back(std::move(*c));
    }
  }
  return m;
}

}  // namespace

size_t EncodeSessionInto(std::string& buf, const std::vector<Message>& messages,
                         std::string_view cache_key) {
  // Points into `messages` to avoid a copy. Each system message replaces the one before, so a last
  // one with empty content leaves the key out even if an earlier one had text.
  const std::string* system = nullptr;
  size_t size = 64 + cache_key.size();
  for (const Message& m : messages) {
    if (m.role == "system") system = &m.content.str();
    size += RawSize(m);
  }
  // `cache_key` and the messages must not refer to `buf`, since its content is gone before they
  // are written.
  buf.clear();
  // The extra eighth is room for escapes: an estimate of 8000 reserves 9000.
  buf.reserve(size + size / 8);
  buf.append("{\n \"version\": 1");
  if (system && !system->empty()) Field(buf, ",\n \"system\": ", *system);
  if (!cache_key.empty()) Field(buf, ",\n \"cache_key\": ", cache_key);
  buf.append(",\n \"messages\": [");
  // A flag and not an index, because skipped system messages mean the first one written may sit at
  // any position.
  bool first = true;
  for (const Message& m : messages) {
    if (m.role == "system") continue;
    buf.append(first ? "\n" : ",\n");
    first = false;
    AppendMessage(buf, m);
  }
  // If nothing was written the array closes on its own line as "[]".
  buf.append(first ? "]\n}" : "\n ]\n}");
  return buf.size();
}

std::string EncodeSession(const std::vector<Message>& messages, std::string_view cache_key) {
  std::string buf;
  EncodeSessionInto(buf, messages, cache_key);
  return buf;
}

base::Result<SessionData> DecodeSession(std::string_view text) {
  // An empty session from the fast reader is still a present value, so it is returned here and not
  // mistaken for a refusal.
  if (auto fast = internal::DecodeSessionFast(text)) return std::move(*fast);
  return internal::DecodeSessionTree(text);
}

std::string SessionTitle(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || it->content.starts_with(kNoticePrefix)) continue;
    // A blank message gives an empty line and the search moves on to an older one.
    std::string line = term::FirstLine(it->content, kTitleMax);
    if (!line.empty()) return line;
  }
  return "";
}

std::optional<std::string> SessionTitleFromTail(std::string_view tail) {
  // The writer starts every message object with this, and the quote after
  // ": " cannot be inside a string (a quote in a string is escaped), so
  // each match is the start of a user message.
  static constexpr std::string_view kUserStart = "\n  {\n   \"role\": \"user\"";
  size_t end = tail.size();
  while (true) {
    // `end` is the last position where a match may start, not where it must stop.
    size_t at = tail.rfind(kUserStart, end);
    if (at == std::string_view::npos) return std::nullopt;
    std::vector<Message> messages;
    // Skips the newline and two spaces, so the reader starts on the '{' that Tail expects.
    FastReader reader(tail.substr(at + 3), true);
    // Stops instead of looking further back, because an earlier start would have to read through
    // the same text.
    if (!reader.Tail(messages)) return std::nullopt;
    std::string title = SessionTitle(messages);
    if (!title.empty()) return title;
    // Without this, `at - 1` would wrap round to the largest size_t and the search would start
    // over from the end.
    if (at == 0) return std::nullopt;
    end = at - 1;
  }
}

base::Result<std::string> DecodeSessionTitle(std::string_view text) {
  if (auto fast = internal::DecodeSessionFast(text, true)) return SessionTitle(fast->messages);
  auto data = internal::DecodeSessionTree(text);
  if (!data) return base::Fail(data.error());
  return SessionTitle(data->messages);
}

namespace internal {

// Follows the same omission rules as EncodeSessionInto and AppendMessage. The tests compare the
// two outputs byte for byte, so a field added to one has to be added to the other in the same
// place.
Json SessionTree(const std::vector<Message>& messages, std::string_view cache_key) {
  std::string system;
  Json list = Json::array();
  for (const Message& m : messages) {
    if (m.role == "system") {
      system = m.content;
      continue;
    }
    Json j = Json::object();
    j["role"] = m.role;
    if (!m.content.empty()) j["content"] = m.content;
    if (!m.content_parts.empty()) {
      Json parts = Json::array();
      for (const auto& p : m.content_parts) parts.push_back(llm::PartToJson(p));
      j["content_parts"] = std::move(parts);
    }
    if (!m.reasoning.empty()) j["reasoning"] = m.reasoning;
    if (!m.tool_calls.empty()) {
      Json calls = Json::array();
      for (const auto& c : m.tool_calls) calls.push_back(llm::ToolCallToJson(c));
      j["tool_calls"] = std::move(calls);
    }
    if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
    if (!m.name.empty()) j["name"] = m.name;
    list.push_back(std::move(j));
  }
  Json file = Json::object();
  file["version"] = 1;
  if (!system.empty()) file["system"] = system;
  if (!cache_key.empty()) file["cache_key"] = std::string(cache_key);
  file["messages"] = std::move(list);
  return file;
}

base::Result<SessionData> DecodeSessionTree(std::string_view text) {
  auto parsed = base::JsonParse(text);
  if (!parsed) return base::Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return base::Fail("json: session file is not an object");
  long long version = 0;
  // Only the type is checked; the number is not compared with anything.
  if (auto st = base::JsonGet(j, "version", version); !st) return base::Fail(st.error());
  SessionData out;
  if (auto st = base::JsonGet(j, "system", out.system); !st) return base::Fail(st.error());
  if (auto st = base::JsonGet(j, "cache_key", out.cache_key); !st) return base::Fail(st.error());
  if (const Json* list = base::JsonFind(j, "messages"); list && !list->is_null()) {
    if (!list->is_array()) return base::Fail("json: messages is not an array");
    for (const Json& mj : *list) {
      auto m = MessageFromTree(mj);
      if (!m) return base::Fail(m.error());
      out.messages.push_back(std::move(*m));
    }
  }
  // Comes after every type check, so {"version":"1","messages":[]} is an error and not an empty
  // session.
  if (out.messages.empty()) return SessionData{};
  return out;
}

std::optional<SessionData> DecodeSessionFast(std::string_view text, bool titles_only) {
  SessionData out;
  FastReader reader(text, titles_only);
  if (!reader.Session(out)) return std::nullopt;
  if (out.messages.empty()) return SessionData{};
  return out;
}

}  // namespace internal

}  // namespace qx::store
