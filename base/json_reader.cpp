#include "base/json_reader.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/utf8.h"

namespace base {
namespace {

// What the byte after a backslash stands for: 0 no escape, 1 the start of a
// \u escape, otherwise the byte itself.
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"', t['\\'] = '\\', t['/'] = '/', t['b'] = '\b', t['f'] = '\f';
  t['n'] = '\n', t['r'] = '\r', t['t'] = '\t', t['u'] = 1;
  return t;
}();

// Four hexadecimal digits at p into r, p moved past them. On a fault p is
// the byte that is no digit, or the end.
bool Hex4(const char*& p, const char* end, char32_t& r, JsonFault& fault) {
  r = 0;
  for (int i = 0; i < 4; i++, p++) {
    if (p >= end) {
      fault = JsonFault::kEnd;
      return false;
    }
    int h = HexDigitValue(*p);
    if (h < 0) {
      fault = JsonFault::kHex;
      return false;
    }
    r = r << 4 | static_cast<char32_t>(h);
  }
  return true;
}

char* PutRune(char* d, char32_t r) {
  auto put = [&d](char32_t b) { *d++ = static_cast<char>(b); };
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    put(0xC0 | r >> 6), put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | r >> 12), put(0x80 | (r >> 6 & 0x3F)), put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | r >> 18), put(0x80 | (r >> 12 & 0x3F)), put(0x80 | (r >> 6 & 0x3F));
    put(0x80 | (r & 0x3F));
  }
  return d;
}

// Where decoded bytes go: a string whose size() is its room, written from
// `d` on and grown as needed.
struct Sink {
  Sink() = default;
  Sink(std::string* b, size_t len) : buf(b), d(b->data() + len), limit(b->data() + b->size()) {}

  [[gnu::always_inline]] void Room(size_t n) {
    if (static_cast<size_t>(limit - d) < n) [[unlikely]]
      Grow(n);
  }
  [[gnu::noinline]] void Grow(size_t n) {
    const auto used = static_cast<size_t>(d - buf->data());
    buf->resize(std::max(buf->size() * 2, used + n + 64));
    d = buf->data() + used;
    limit = buf->data() + buf->size();
  }
  // Stores eight bytes at d without moving it.
  [[gnu::always_inline]] void Block(uint64_t x) {
    Room(8);
    std::memcpy(d, &x, 8);
  }
  [[gnu::always_inline]] void Byte(char c) {
    Room(1);
    *d++ = c;
  }
  [[gnu::always_inline]] void Put(const char* s, size_t n) {
    Room(n);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    d += n;
  }

  std::string* buf = nullptr;
  char* d = nullptr;
  char* limit = nullptr;
};

// Decodes a string body from p through its closing quote. With kKeep the
// bytes go to *buf from *len on (buf's size() is its room, grown as needed)
// and *len becomes the new length. On success p is past the quote; on a
// fault, at the offending byte.
template <bool kKeep>
JsonFault DecodeBody(const char*& p, const char* const end, std::string* buf, size_t* len,
                     JsonMode mode) {
  Sink out;
  if constexpr (kKeep) out = Sink(buf, *len);
  auto put = [&](const char* s, size_t n) {
    if constexpr (kKeep) out.Put(s, n);
  };
  auto put_byte = [&](char c) {
    if constexpr (kKeep) out.Byte(c);
  };
  const bool strict = mode == JsonMode::kStrict;
  JsonFault fault = JsonFault::kNone;
  for (;;) {
    // Plain bytes, eight at a time, stored as they are scanned: a block's
    // bytes from its first stop on are written over next.
    if (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      if constexpr (kKeep) out.Block(x);
      const uint64_t stops = json_internal::Stops<false>(x);
      if (stops == 0) {
        p += 8;
        if constexpr (kKeep) out.d += 8;
        continue;
      }
      const size_t k = static_cast<size_t>(__builtin_ctzll(stops)) >> 3;
      p += k;
      if constexpr (kKeep) out.d += k;
    } else {
      const size_t n = JsonPlainRun<false>(p, end);
      put(p, n);
      p += n;
      if (p >= end) {
        fault = JsonFault::kEnd;
        break;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      p++;
      break;
    }
    if (c == '\\') {
      if (end - p < 2) {
        p = end;
        fault = JsonFault::kEnd;
        break;
      }
      const char e = kUnescape[static_cast<unsigned char>(p[1])];
      if (e > 1) {
        put_byte(e);
        p += 2;
        continue;
      }
      if (e == 0) {
        p++;
        fault = JsonFault::kEscape;
        break;
      }
      if (end - p >= 6 && p[2] == '0' && p[3] == '0' && p[4] >= '0' && p[4] <= '7') {
        // "\u003c" and the like, as the writer puts "<", ">" and "&".
        if (const int lo = HexDigitValue(p[5]); lo >= 0) {
          put_byte(static_cast<char>((p[4] - '0') << 4 | lo));
          p += 6;
          continue;
        }
      }
      const char* const escape = p;
      p += 2;
      char32_t r;
      if (!Hex4(p, end, r, fault)) break;
      if (r >= 0xD800 && r < 0xE000) {
        // A high surrogate pairs with a low one escaped right after it;
        // otherwise (leniently) it stands for U+FFFD and what follows is
        // read on its own.
        char32_t lo = 0;
        if (r < 0xDC00 && end - p >= 2 && p[0] == '\\' && p[1] == 'u') {
          const char* q = p + 2;
          if (!Hex4(q, end, lo, fault)) {
            p = q;
            break;
          }
          if (lo >= 0xDC00 && lo < 0xE000) p = q;
        }
        if (lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        } else if (strict) {
          p = escape;
          fault = JsonFault::kSurrogate;
          break;
        } else {
          r = kRuneError;
        }
      }
      if constexpr (kKeep) {
        out.Room(4);
        out.d = PutRune(out.d, r);
      }
      continue;
    }
    if (c < 0x20) {
      fault = JsonFault::kControl;
      break;
    }
    // Characters of two and three bytes (Chinese text) are checked in place,
    // a run of them at a time.
    if (const char* q = ShortRunesEnd(p, end); q != p) {
      put(p, static_cast<size_t>(q - p));
      p = q;
      continue;
    }
    // Anything else of more than one byte.
    auto [r, size] = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (r == kRuneError && size == 1) {
      if (strict) {
        fault = JsonFault::kUtf8;
        break;
      }
      put("\xEF\xBF\xBD", 3);
      p++;
      continue;
    }
    put(p, size);
    p += size;
  }
  if constexpr (kKeep) *len = static_cast<size_t>(out.d - buf->data());
  return fault;
}

}  // namespace

JsonStringResult JsonDecodeString(std::string_view text, size_t pos, std::string* out,
                                  JsonMode mode) {
  const char* p = text.data() + std::min(pos, text.size());
  const char* const end = text.data() + text.size();
  JsonFault fault;
  if (out) {
    size_t len = out->size();
    fault = DecodeBody<true>(p, end, out, &len, mode);
    out->resize(len);
  } else {
    fault = DecodeBody<false>(p, end, nullptr, nullptr, mode);
  }
  return {static_cast<size_t>(p - text.data()), fault};
}

size_t JsonStringEnd(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const void* q = std::memchr(text.data() + pos, '"', text.size() - pos);
    if (q == nullptr) break;
    const auto at = static_cast<size_t>(static_cast<const char*>(q) - text.data());
    // Escaped when an odd number of backslashes stand right before it.
    size_t slashes = 0;
    while (at - slashes > pos && text[at - slashes - 1] == '\\') slashes++;
    if (slashes % 2 == 0) return at;
    pos = at + 1;
  }
  return text.size();
}

JsonReader::JsonReader(std::string_view text, Options options)
    : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()), options_(options) {}

bool JsonReader::ConsumeNull() {
  SkipSpace();
  if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
    p_ += 4;
    return true;
  }
  return false;
}

bool JsonReader::Literal(std::string_view word) {
  for (char c : word) {
    if (p_ >= end_) return Fail(JsonFault::kEnd);
    if (*p_ != c) return Fail(JsonFault::kSyntax);
    p_++;
  }
  return true;
}

bool JsonReader::String(std::string* out, std::string_view* view) {
  SkipSpace();
  if (p_ >= end_) return Fail(JsonFault::kEnd);
  if (*p_ != '"') return Fail(JsonFault::kSyntax);
  const char* const body = ++p_;
  // Keys, roles, ids and names are mostly plain: their bytes are taken as
  // they stand, with no decoding.
  const size_t plain = JsonPlainRun<false>(p_, end_);
  p_ += plain;
  if (p_ < end_ && *p_ == '"') {
    p_++;
    if (out) out->assign(body, plain);
    if (view) *view = std::string_view(body, plain);
    return true;
  }
  JsonFault fault;
  if (out || view) {
    // Decoded into a buffer of the reader's that keeps its room from string
    // to string; a string value is then copied once, at its final size.
    std::string& buf = view ? key_ : scratch_;
    if (buf.size() < plain + 64) buf.resize(plain + 64);
    std::memcpy(buf.data(), body, plain);
    size_t len = plain;
    fault = DecodeBody<true>(p_, end_, &buf, &len, options_.mode);
    if (fault == JsonFault::kNone) {
      if (out) out->assign(buf.data(), len);
      if (view) *view = std::string_view(buf.data(), len);
    }
  } else {
    fault = DecodeBody<false>(p_, end_, nullptr, nullptr, options_.mode);
  }
  return fault == JsonFault::kNone || Fail(fault);
}

bool JsonReader::ReadString(std::string& out) { return String(&out, nullptr); }

bool JsonReader::ReadKey(std::string_view& out) { return String(nullptr, &out); }

bool JsonReader::SkipNumber(bool* integer) {
  auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  auto want_digit = [&] {
    return digit() || Fail(p_ >= end_ ? JsonFault::kEnd : JsonFault::kSyntax);
  };
  const char* const start = p_;
  if (p_ < end_ && *p_ == '-') p_++;
  if (!want_digit()) return false;
  if (*p_ == '0') {
    p_++;
  } else {
    while (digit()) p_++;
  }
  *integer = true;
  if (p_ < end_ && *p_ == '.') {
    p_++;
    if (!want_digit()) return false;
    while (digit()) p_++;
    *integer = false;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    p_++;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
    if (!want_digit()) return false;
    while (digit()) p_++;
    *integer = false;
  }
  if (options_.mode == JsonMode::kStrict && (!*integer || p_ - start > 18)) {
    p_ = start;
    return Fail(JsonFault::kNumber);
  }
  return true;
}

bool JsonReader::ReadInt(int64_t& out) {
  SkipSpace();
  const char* const start = p_;
  bool integer = false;
  if (!SkipNumber(&integer)) return false;
  if (!integer) {
    p_ = start;
    return Fail(JsonFault::kSyntax);
  }
  const char* q = start;
  const bool neg = *q == '-';
  if (neg) q++;
  // Accumulated as a negative number, whose range is one larger.
  int64_t v = 0;
  for (; q < p_; q++) {
    const int d = *q - '0';
    if (v < (INT64_MIN + d) / 10) {
      p_ = start;
      return Fail(JsonFault::kNumber);
    }
    v = v * 10 - d;
  }
  if (!neg && v == INT64_MIN) {
    p_ = start;
    return Fail(JsonFault::kNumber);
  }
  out = neg ? v : -v;
  return true;
}

bool JsonReader::SkipValue() { return Skip(0); }

bool JsonReader::Skip(int depth) {
  if (depth > options_.max_depth) return Fail(JsonFault::kDepth);
  SkipSpace();
  if (p_ >= end_) return Fail(JsonFault::kEnd);
  switch (*p_) {
    case '"':
      return String(nullptr, nullptr);
    case '{':
      p_++;
      if (Consume('}')) return true;
      do {
        if (!String(nullptr, nullptr)) return false;
        if (!Expect(':')) return false;
        if (!Skip(depth + 1)) return false;
      } while (Consume(','));
      return Expect('}');
    case '[':
      p_++;
      if (Consume(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (Consume(','));
      return Expect(']');
    case 't':
      return Literal("true");
    case 'f':
      return Literal("false");
    case 'n':
      return Literal("null");
    default: {
      bool integer;
      return SkipNumber(&integer);
    }
  }
}

}  // namespace base
