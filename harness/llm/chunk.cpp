#include "harness/llm/chunk.h"

#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace qx::llm {
namespace internal {
namespace {

constexpr int kMaxDepth = 512;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool KeyIs(std::string_view key, std::string_view want) { return base::EqualFoldAscii(key, want); }

void JsonScanner::SkipSpace() {
  while (p_ < end_ && IsSpace(*p_)) p_++;
}

bool JsonScanner::Consume(char c) {
  SkipSpace();
  if (p_ < end_ && *p_ == c) {
    p_++;
    return true;
  }
  return false;
}

bool JsonScanner::Literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() ||
      std::memcmp(p_, word.data(), word.size()) != 0) {
    return Fail();
  }
  p_ += word.size();
  return true;
}

bool JsonScanner::ConsumeNull() {
  SkipSpace();
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
}

bool JsonScanner::ReadString(std::string& out) {
  out.clear();
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') return Fail();
  p_++;
  const char* run = p_;
  while (true) {
    if (p_ >= end_) return Fail();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, p_ - run);
      p_++;
      return true;
    }
    if (c < 0x20) return Fail();
    if (c < 0x80 && c != '\\') {
      p_++;
      continue;
    }
    out.append(run, p_ - run);
    if (c >= 0x80) {
      auto [r, size] = base::DecodeRune(std::string_view(p_, end_ - p_));
      if (r == base::kRuneError && size == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(p_, size);
      }
      p_ += size;
      run = p_;
      continue;
    }
    // Escape.
    if (end_ - p_ < 2) return Fail();
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto read4 = [&](char32_t& v) {
          if (end_ - p_ < 4) return false;
          v = 0;
          for (int i = 0; i < 4; i++) {
            int h = base::HexDigitValue(p_[i]);
            if (h < 0) return false;
            v = (v << 4) | static_cast<char32_t>(h);
          }
          p_ += 4;
          return true;
        };
        char32_t r;
        if (!read4(r)) return Fail();
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with an immediately following low one.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            char32_t lo;
            if (read4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              r = base::kRuneError;
            }
          } else {
            r = base::kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = base::kRuneError;
        }
        base::AppendRune(out, r);
        break;
      }
      default:
        return Fail();
    }
    run = p_;
  }
}

bool JsonScanner::SkipString() {
  // Validation of escapes only; the bytes are not kept.
  p_++;
  while (true) {
    if (p_ >= end_) return Fail();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      p_++;
      return true;
    }
    if (c < 0x20) return Fail();
    if (c != '\\') {
      p_++;
      continue;
    }
    if (end_ - p_ < 2) return Fail();
    char e = p_[1];
    p_ += 2;
    if (e == 'u') {
      if (end_ - p_ < 4) return Fail();
      for (int i = 0; i < 4; i++) {
        if (base::HexDigitValue(p_[i]) < 0) return Fail();
      }
      p_ += 4;
    } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
      return Fail();
    }
  }
}

bool JsonScanner::SkipNumber() {
  const char* s = p_;
  if (p_ < end_ && *p_ == '-') p_++;
  if (p_ >= end_) return Fail();
  if (*p_ == '0') {
    p_++;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
  } else {
    return Fail();
  }
  if (p_ < end_ && *p_ == '.') {
    p_++;
    const char* d = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    if (p_ == d) return Fail();
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    p_++;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
    const char* d = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    if (p_ == d) return Fail();
  }
  return p_ > s;
}

bool JsonScanner::ReadInt(int64_t& out) {
  SkipSpace();
  const char* s = p_;
  if (!SkipNumber()) return false;
  // Integers only, as a 64-bit count field is read.
  bool neg = *s == '-';
  if (neg) s++;
  int64_t v = 0;
  for (const char* q = s; q < p_; q++) {
    if (*q < '0' || *q > '9') return Fail();
    int d = *q - '0';
    if (v > (INT64_MAX - d) / 10) return Fail();
    v = v * 10 + d;
  }
  out = neg ? -v : v;
  return true;
}

bool JsonScanner::SkipValue(int depth) {
  if (depth > kMaxDepth) return Fail();
  SkipSpace();
  if (p_ >= end_) return Fail();
  switch (*p_) {
    case '"':
      return SkipString();
    case '{': {
      p_++;
      if (Consume('}')) return true;
      while (true) {
        SkipSpace();
        if (p_ >= end_ || *p_ != '"' || !SkipString()) return Fail();
        if (!Consume(':')) return Fail();
        if (!SkipValue(depth + 1)) return false;
        if (Consume(',')) continue;
        if (Consume('}')) return true;
        return Fail();
      }
    }
    case '[': {
      p_++;
      if (Consume(']')) return true;
      while (true) {
        if (!SkipValue(depth + 1)) return false;
        if (Consume(',')) continue;
        if (Consume(']')) return true;
        return Fail();
      }
    }
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default:
      return SkipNumber();
  }
}

}  // namespace internal

using internal::JsonScanner;
using internal::KeyIs;

void Chunk::Clear() {
  usage.reset();
  has_choice = false;
  finish_reason.clear();
  content.clear();
  reasoning_content.clear();
  reasoning.clear();
  tool_call_count = 0;
  tool_calls_overflow = false;
}

namespace {

// Reads the members of an object, calling field(key) positioned at each
// value; field must consume the value. Null objects are accepted.
template <typename F>
bool ReadObject(JsonScanner& s, std::string& key, F&& field) {
  if (s.ConsumeNull()) return true;
  if (!s.Consume('{')) return s.Fail();
  if (s.Consume('}')) return true;
  while (true) {
    if (!s.ReadString(key)) return false;
    if (!s.Consume(':')) return s.Fail();
    if (!field(std::string_view(key))) return false;
    if (s.Consume(',')) continue;
    if (s.Consume('}')) return true;
    return s.Fail();
  }
}

bool ReadNullableString(JsonScanner& s, std::string& out) {
  if (s.ConsumeNull()) {
    out.clear();
    return true;
  }
  return s.ReadString(out);
}

bool ReadNullableInt(JsonScanner& s, int64_t& out) {
  if (s.ConsumeNull()) return true;
  return s.ReadInt(out);
}

bool ReadToolCall(JsonScanner& s, std::string& key, ToolCallDelta& d) {
  d.index = 0;
  d.id.clear();
  d.name.clear();
  d.arguments.clear();
  std::string fkey;
  return ReadObject(s, key, [&](std::string_view k) {
    if (KeyIs(k, "index")) return ReadNullableInt(s, d.index);
    if (KeyIs(k, "id")) return ReadNullableString(s, d.id);
    if (KeyIs(k, "function")) {
      return ReadObject(s, fkey, [&](std::string_view fk) {
        if (KeyIs(fk, "name")) return ReadNullableString(s, d.name);
        if (KeyIs(fk, "arguments")) return ReadNullableString(s, d.arguments);
        return s.SkipValue();
      });
    }
    return s.SkipValue();
  });
}

bool ReadDelta(JsonScanner& s, std::string& key, Chunk& out) {
  return ReadObject(s, key, [&](std::string_view k) {
    if (KeyIs(k, "content")) return ReadNullableString(s, out.content);
    if (KeyIs(k, "reasoning_content")) return ReadNullableString(s, out.reasoning_content);
    if (KeyIs(k, "reasoning")) return ReadNullableString(s, out.reasoning);
    if (KeyIs(k, "tool_calls")) {
      out.tool_call_count = 0;
      if (s.ConsumeNull()) return true;
      if (!s.Consume('[')) return s.Fail();
      if (s.Consume(']')) return true;
      std::string ckey;
      while (true) {
        if (out.tool_call_count == kMaxChunkToolCalls) {
          out.tool_calls_overflow = true;
          if (!s.SkipValue()) return false;
        } else {
          if (out.tool_call_count == out.tool_calls.size()) out.tool_calls.emplace_back();
          if (!ReadToolCall(s, ckey, out.tool_calls[out.tool_call_count])) return false;
          out.tool_call_count++;
        }
        if (s.Consume(',')) continue;
        if (s.Consume(']')) return true;
        return s.Fail();
      }
    }
    return s.SkipValue();
  });
}

bool ReadUsage(JsonScanner& s, std::string& key, Chunk& out) {
  if (s.ConsumeNull()) {
    out.usage.reset();
    return true;
  }
  Usage u;
  std::string dkey;
  bool ok = ReadObject(s, key, [&](std::string_view k) {
    if (KeyIs(k, "prompt_tokens")) return ReadNullableInt(s, u.prompt_tokens);
    if (KeyIs(k, "completion_tokens")) return ReadNullableInt(s, u.completion_tokens);
    if (KeyIs(k, "prompt_tokens_details")) {
      return ReadObject(s, dkey, [&](std::string_view dk) {
        if (KeyIs(dk, "cached_tokens")) {
          int64_t v = 0;
          if (s.ConsumeNull()) return true;
          if (!s.ReadInt(v)) return false;
          u.cached_tokens = v;
          return true;
        }
        return s.SkipValue();
      });
    }
    return s.SkipValue();
  });
  if (ok) out.usage = u;
  return ok;
}

}  // namespace

bool ParseChunk(std::string_view json, Chunk& out) {
  out.Clear();
  JsonScanner s(json);
  std::string key;
  bool ok = ReadObject(s, key, [&](std::string_view k) {
    if (KeyIs(k, "usage")) return ReadUsage(s, key, out);
    if (KeyIs(k, "choices")) {
      if (s.ConsumeNull()) return true;
      if (!s.Consume('[')) return s.Fail();
      if (s.Consume(']')) return true;
      bool first = true;
      std::string ckey;
      while (true) {
        if (first) {
          out.has_choice = true;
          bool choice_ok = ReadObject(s, ckey, [&](std::string_view ck) {
            if (KeyIs(ck, "finish_reason")) return ReadNullableString(s, out.finish_reason);
            if (KeyIs(ck, "delta")) return ReadDelta(s, ckey, out);
            return s.SkipValue();
          });
          if (!choice_ok) return false;
          first = false;
        } else if (!s.SkipValue()) {
          return false;
        }
        if (s.Consume(',')) continue;
        if (s.Consume(']')) return true;
        return s.Fail();
      }
    }
    return s.SkipValue();
  });
  if (!ok || !s.ok()) return false;
  s.SkipSpace();
  return s.AtEnd();
}

}  // namespace qx::llm
