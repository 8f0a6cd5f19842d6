#include "harness/store/session_file.h"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"
#include "harness/llm/wire.h"
#include "harness/term/text.h"

namespace qx::store {

using base::Json;
using llm::Message;

namespace {

constexpr std::string_view kNoticePrefix = "[system notice]";
constexpr int kTitleMax = 60;

// ---- writing ---------------------------------------------------------------
//
// Indentation is one space per level: the file object's keys at 1, a
// message at 2, its keys at 3, a part or call at 4, their keys at 5, the
// image_url and function keys at 6.

void Field(std::string& out, std::string_view lead, std::string_view value) {
  out += lead;
  base::JsonAppendString(out, value);
}

void AppendMessage(std::string& out, const Message& m) {
  Field(out, "  {\n   \"role\": ", m.role);
  if (!m.content.empty()) Field(out, ",\n   \"content\": ", m.content);
  if (!m.content_parts.empty()) {
    out += ",\n   \"content_parts\": [";
    for (size_t i = 0; i < m.content_parts.size(); i++) {
      const llm::Part& p = m.content_parts[i];
      Field(out, i == 0 ? "\n    {\n     \"type\": " : ",\n    {\n     \"type\": ", p.type);
      if (!p.text.empty()) Field(out, ",\n     \"text\": ", p.text);
      if (p.image_url) {
        Field(out, ",\n     \"image_url\": {\n      \"url\": ", p.image_url->url);
        out += "\n     }";
      }
      out += "\n    }";
    }
    out += "\n   ]";
  }
  if (!m.reasoning.empty()) Field(out, ",\n   \"reasoning\": ", m.reasoning);
  if (!m.tool_calls.empty()) {
    out += ",\n   \"tool_calls\": [";
    for (size_t i = 0; i < m.tool_calls.size(); i++) {
      const llm::ToolCall& c = m.tool_calls[i];
      Field(out, i == 0 ? "\n    {\n     \"id\": " : ",\n    {\n     \"id\": ", c.id);
      Field(out, ",\n     \"type\": ", c.type);
      Field(out, ",\n     \"function\": {\n      \"name\": ", c.function.name);
      Field(out, ",\n      \"arguments\": ", c.function.arguments);
      out += "\n     }\n    }";
    }
    out += "\n   ]";
  }
  if (!m.tool_call_id.empty()) Field(out, ",\n   \"tool_call_id\": ", m.tool_call_id);
  if (!m.name.empty()) Field(out, ",\n   \"name\": ", m.name);
  out += "\n  }";
}

// Escapes add a little; reserving the raw sizes avoids most regrowth.
size_t RawSize(const Message& m) {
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

// ---- fast reading ----------------------------------------------------------

// Length of the run at p of bytes that stand for themselves inside a JSON
// string: printable ASCII other than '"' and '\'.
size_t PlainRun(const char* p, const char* end) {
  const char* start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));  // v <= 0x1F
    // The high bit of v marks bytes of multi-byte characters.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m) | _mm_movemask_epi8(v));
    if (mask != 0) return static_cast<size_t>(p - start) + static_cast<size_t>(__builtin_ctz(mask));
    p += 16;
  }
#endif
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return static_cast<size_t>(p - start);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// A one-pass reader for the common shape of a session file. Every method
// returns false when the text is invalid or off that shape; the caller then
// decodes through the JSON tree, which decides the result or the error.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Session(SessionData& out, bool titles_only) {
    titles_only_ = titles_only;
    Ws();
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return false;
    static constexpr std::string_view kKeys[] = {"version", "system", "cache_key", "messages"};
    bool ok = Object(kKeys, [&](int k) {
      switch (k) {
        case 0: return Version();
        case 1: return StringField(&out.system);
        case 2: return StringField(&out.cache_key);
        default: return Messages(out.messages);
      }
    });
    if (!ok) return false;
    Ws();
    return p_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Eat(char c) {
    Ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool Next(char c) {
    Ws();
    return p_ < end_ && *p_ == c;
  }
  bool Null() {
    Ws();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // An object whose keys are matched against `keys` exactly: on_key(index)
  // reads the value of a known key. A key that matches only in letter case,
  // or a known key seen twice, leaves the fast path (the tree decides which
  // one wins). Other keys are skipped.
  template <size_t N, typename F>
  bool Object(const std::string_view (&keys)[N], F&& on_key) {
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    unsigned seen = 0;
    do {
      if (!Eat('"')) return false;
      key_.clear();
      if (!String(&key_)) return false;
      if (!Eat(':')) return false;
      int match = -1;
      for (size_t i = 0; i < N; i++) {
        if (key_ == keys[i]) {
          match = static_cast<int>(i);
          break;
        }
        if (EqualFold(key_, keys[i])) return false;
      }
      if (match < 0) {
        if (!SkipValue(0)) return false;
        continue;
      }
      if (seen & (1u << match)) return false;
      seen |= 1u << match;
      if (!on_key(match)) return false;
    } while (Eat(','));
    return Eat('}');
  }

  // An array of objects (or null); each element read by on_element.
  template <typename F>
  bool ArrayOf(F&& on_element) {
    if (Null()) return true;
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    do {
      if (!Next('{')) return false;
      if (!on_element()) return false;
    } while (Eat(','));
    return Eat(']');
  }

  bool Version() {
    if (Null()) return true;
    Ws();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ == digits || p_ - start > 18) return false;
    // A fraction or exponent makes it a float: the tree reports that.
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E' && (*p_ < '0' || *p_ > '9'));
  }

  // A string value into *out, or null (leaves *out alone). With out null the
  // string is checked and skipped.
  bool StringField(std::string* out) {
    if (Null()) return true;
    if (!Eat('"')) return false;
    return String(out);
  }

  bool Messages(std::vector<Message>& out) {
    static constexpr std::string_view kKeys[] = {"role",      "content",    "content_parts",
                                                 "reasoning", "tool_calls", "tool_call_id",
                                                 "name"};
    return ArrayOf([&] {
      Message& m = out.emplace_back();
      bool keep = !titles_only_;
      return Object(kKeys, [&](int k) {
        switch (k) {
          case 0: return StringField(&m.role);
          case 1: return StringField(&m.content);
          case 2: return Parts(keep ? &m.content_parts : nullptr);
          case 3: return StringField(keep ? &m.reasoning : nullptr);
          case 4: return Calls(keep ? &m.tool_calls : nullptr);
          case 5: return StringField(keep ? &m.tool_call_id : nullptr);
          default: return StringField(keep ? &m.name : nullptr);
        }
      });
    });
  }

  bool Parts(std::vector<llm::Part>* out) {
    static constexpr std::string_view kKeys[] = {"type", "text", "image_url"};
    static constexpr std::string_view kImageKeys[] = {"url"};
    llm::Part scratch;
    return ArrayOf([&] {
      llm::Part& p = out ? out->emplace_back() : (scratch = llm::Part{});
      return Object(kKeys, [&](int k) {
        switch (k) {
          case 0: return StringField(out ? &p.type : nullptr);
          case 1: return StringField(out ? &p.text : nullptr);
          default:
            if (Null()) return true;
            if (!Next('{')) return false;
            p.image_url.emplace();
            return Object(kImageKeys, [&](int) { return StringField(out ? &p.image_url->url : nullptr); });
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
          case 0: return StringField(out ? &c.id : nullptr);
          case 1: return StringField(out ? &c.type : nullptr);
          default:
            if (Null()) return true;
            if (!Next('{')) return false;
            return Object(kFunctionKeys, [&](int f) {
              return StringField(!out ? nullptr : f == 0 ? &c.function.name : &c.function.arguments);
            });
        }
      });
    });
  }

  // The rest of a string whose opening quote has been read, decoded into
  // *out (or only checked when out is null).
  bool String(std::string* out) {
    for (;;) {
      const char* run = p_;
      p_ += PlainRun(p_, end_);
      if (out && p_ > run) out->append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;
      // Multi-byte characters must be well-formed UTF-8.
      auto [r, n] = base::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
      if (r == base::kRuneError && n == 1) return false;
      if (out) out->append(p_, n);
      p_ += n;
    }
  }

  bool Hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; i++) {
      int h = HexValue(p_[i]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool Escape(std::string* out) {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    char e = *p_++;
    char plain;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t cp;
        if (!Hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          char32_t lo;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out) base::AppendRune(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  // Checks and skips any value. Numbers other than plain integers of up to
  // 18 digits leave the fast path: the tree parser decides about range.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return false;
    Ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"':
        ++p_;
        return String(nullptr);
      case '{':
        ++p_;
        if (Eat('}')) return true;
        do {
          if (!Eat('"') || !String(nullptr) || !Eat(':') || !SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      case '[':
        ++p_;
        if (Eat(']')) return true;
        do {
          if (!SkipValue(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Version();  // the same integer check
    }
  }

  bool Literal(std::string_view lit) {
    if (static_cast<size_t>(end_ - p_) < lit.size() || std::memcmp(p_, lit.data(), lit.size()) != 0) {
      return false;
    }
    p_ += lit.size();
    return true;
  }

  const char* p_;
  const char* end_;
  bool titles_only_ = false;
  std::string key_;
};

// ---- reading through the tree ---------------------------------------------

base::Result<Message> MessageFromTree(const Json& j) {
  if (!j.is_object()) return base::Fail("json: message is not an object");
  Message m;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"role", &m.role},
                            {"content", &m.content},
                            {"reasoning", &m.reasoning},
                            {"tool_call_id", &m.tool_call_id},
                            {"name", &m.name}}) {
    if (auto st = base::JsonGet(j, key, *field); !st) return base::Fail(st.error());
  }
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

std::string EncodeSession(const std::vector<Message>& messages, std::string_view cache_key) {
  const std::string* system = nullptr;
  size_t size = 64 + cache_key.size();
  for (const Message& m : messages) {
    if (m.role == "system") {
      system = &m.content;
    }
    size += RawSize(m);
  }
  std::string out;
  out.reserve(size + size / 16);
  out += "{\n \"version\": 1";
  if (system && !system->empty()) Field(out, ",\n \"system\": ", *system);
  if (!cache_key.empty()) Field(out, ",\n \"cache_key\": ", cache_key);
  out += ",\n \"messages\": [";
  bool first = true;
  for (const Message& m : messages) {
    if (m.role == "system") continue;
    out += first ? "\n" : ",\n";
    first = false;
    AppendMessage(out, m);
  }
  out += first ? "]\n}" : "\n ]\n}";
  return out;
}

base::Result<SessionData> DecodeSession(std::string_view text) {
  if (auto fast = internal::DecodeSessionFast(text)) return std::move(*fast);
  return internal::DecodeSessionTree(text);
}

std::string SessionTitle(const std::vector<Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || it->content.starts_with(kNoticePrefix)) continue;
    std::string line = term::FirstLine(it->content, kTitleMax);
    if (!line.empty()) return line;
  }
  return "";
}

base::Result<std::string> DecodeSessionTitle(std::string_view text) {
  if (auto fast = internal::DecodeSessionFast(text, true)) return SessionTitle(fast->messages);
  auto data = internal::DecodeSessionTree(text);
  if (!data) return base::Fail(data.error());
  return SessionTitle(data->messages);
}

namespace internal {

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
  if (out.messages.empty()) return SessionData{};
  return out;
}

std::optional<SessionData> DecodeSessionFast(std::string_view text, bool titles_only) {
  SessionData out;
  FastReader reader(text);
  if (!reader.Session(out, titles_only)) return std::nullopt;
  if (out.messages.empty()) return SessionData{};
  return out;
}

}  // namespace internal

}  // namespace qx::store
