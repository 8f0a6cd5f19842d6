// The one JSON pull reader, and the string decoding every hand-written JSON
// reader goes through.
//
// A JsonReader walks one JSON text forward: callers ask for the value they
// expect next (an object's members, a string, an integer, null) and skip the
// rest, still checked, so a whole text is read without building a tree. The
// text is not copied; it must stay alive and unchanged while the reader is
// in use.
//
// Strings decode every escape; a high surrogate escape followed by a low one
// gives one character. What a string may hold beyond that is the reader's
// mode:
//   kLenient  invalid UTF-8 bytes and lone surrogate escapes read as U+FFFD
//             (one for each byte or escape), as the model stream and the
//             script engine read them;
//   kStrict   both are faults, and so is a number that not every reader
//             would take alike (an exponent, a fraction, or more than 18
//             digits), so that a caller can hand such a text to a stricter
//             parser whose result and errors are the reference.
//
// Plain bytes are found eight at a time by one scan (json_internal::Stops,
// JsonPlainRun), which the writer in base/json.h shares.
//
// A JsonReader is used by one thread; the free functions are pure and safe
// from any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace base {

enum class JsonMode : uint8_t { kLenient, kStrict };

// Why a read stopped. The position that goes with it is the offending byte.
enum class JsonFault : uint8_t {
  kNone,
  kEnd,        // the text ended inside a value
  kSyntax,     // a byte that cannot stand there
  kControl,    // a raw control byte inside a string
  kEscape,     // a backslash before a letter that is no escape
  kHex,        // a \u escape with a byte that is not a hexadecimal digit
  kUtf8,       // strict: a string holds invalid UTF-8
  kSurrogate,  // strict: a \u escape is half of a surrogate pair
  kNumber,     // a number out of range, or (strict) one not every reader takes alike
  kDepth,      // arrays and objects nested deeper than allowed
};

// Decodes the body of a string literal that starts at text[pos], just past
// its opening quote, appending what it stands for to *out (out may be null:
// the string is only checked). On success `pos` is just past the closing
// quote; on a fault it is the offending byte (text.size() for kEnd).
struct JsonStringResult {
  size_t pos;
  JsonFault fault;
};
JsonStringResult JsonDecodeString(std::string_view text, size_t pos, std::string* out,
                                  JsonMode mode);

// The position of the quote that closes the string literal whose body starts
// at text[pos] (the first quote no backslash escapes), or text.size() when
// there is none. Nothing else is checked.
size_t JsonStringEnd(std::string_view text, size_t pos);

namespace json_internal {

// Blocks are loaded with memcpy, so byte i of the text is byte i of the
// word counted from the low end.
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

// Bit 7 set in each byte of x that is not c. Exact: no carry crosses bytes.
inline uint64_t Not(uint64_t x, unsigned char c) {
  const uint64_t y = x ^ (0x0101010101010101ULL * c);
  return ((y & kLow7) + kLow7) | y;
}

// Bit 7 of each byte of x that ends a plain run inside a JSON string: '"',
// '\', a control byte, a byte from 0x80 on and, for the writer, '<', '>' and
// '&'. Exact in every byte, so a caller may take the stops of a block one
// after another.
template <bool kWriting>
inline uint64_t Stops(uint64_t x) {
  // From 0x20 on and below 0x80: the low seven bits plus 0x60 reach bit 7.
  uint64_t plain = ((x & kLow7) + 0x6060606060606060ULL) & ~x;
  plain &= Not(x, '"') & Not(x, '\\');
  if constexpr (kWriting) plain &= Not(x, '<') & Not(x, '>') & Not(x, '&');
  return ~plain & kHigh;
}

}  // namespace json_internal

// The length of the run at the start of [p, end) of bytes that a JSON string
// holds as they are: printable ASCII other than '"' and '\', and, for the
// writer (kWriting), other than '<', '>' and '&', which it escapes. Eight
// bytes at a time in a 64-bit word, portable: with it the session store
// meets its load target (bench/README.md), so no vector version is kept.
template <bool kWriting>
inline size_t JsonPlainRun(const char* p, const char* end) {
  const char* const start = p;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if (uint64_t s = json_internal::Stops<kWriting>(x)) {
      return static_cast<size_t>(p - start) + (__builtin_ctzll(s) >> 3);
    }
    p += 8;
  }
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (kWriting && (c == '<' || c == '>' || c == '&')) break;
    p++;
  }
  return static_cast<size_t>(p - start);
}

class JsonReader {
 public:
  struct Options {
    JsonMode mode = JsonMode::kLenient;
    int max_depth = 512;
  };

  explicit JsonReader(std::string_view text) : JsonReader(text, Options{}) {}
  JsonReader(std::string_view text, Options options);

  // False once a read has failed. After a fault the reader is not to be
  // used further.
  bool ok() const { return fault_ == JsonFault::kNone; }
  JsonFault fault() const { return fault_; }
  // The position of the next byte to read; after a fault, of the offending
  // byte.
  size_t pos() const { return static_cast<size_t>(p_ - begin_); }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }
  // After white space: whether the text is all read, and the next byte (0 at
  // the end). Neither fails.
  bool AtEnd() {
    SkipSpace();
    return p_ >= end_;
  }
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  // Consumes `c` or the literal null after white space; false (not a fault)
  // when the next token is something else.
  bool Consume(char c) {
    SkipSpace();
    if (p_ < end_ && *p_ == c) {
      p_++;
      return true;
    }
    return false;
  }
  bool ConsumeNull();

  // A string value into `out`, replacing its content.
  bool ReadString(std::string& out);
  // A string value as a view: of the text itself when it has no escapes (no
  // copy), else of a buffer of the reader's that the next ReadKey reuses.
  // For keys: compare with == or EqualFoldAscii, no allocation.
  bool ReadKey(std::string_view& out);
  // An integer that fits in 64 bits; a fraction or exponent is kSyntax, a
  // larger one kNumber.
  bool ReadInt(int64_t& out);
  // Any value, checked and dropped.
  bool SkipValue();

  // The members of an object: for each one, on_member(key) with the reader
  // at the value, which it must consume (or skip); returning false stops
  // with a failure. The key view lasts until the next key is read.
  template <typename F>
  bool ReadObject(F&& on_member) {
    if (!Expect('{')) return false;
    if (Consume('}')) return true;
    std::string_view key;
    do {
      if (!ReadKey(key) || !Expect(':')) return false;
      if (!on_member(key)) return Fail(JsonFault::kSyntax);
    } while (Consume(','));
    return Expect('}');
  }
  // The elements of an array, each read (or skipped) by on_element().
  template <typename F>
  bool ReadArray(F&& on_element) {
    if (!Expect('[')) return false;
    if (Consume(']')) return true;
    do {
      if (!on_element()) return Fail(JsonFault::kSyntax);
    } while (Consume(','));
    return Expect(']');
  }

  // Consumes `c` after white space, or fails (kEnd at the end of the text).
  bool Expect(char c) {
    return Consume(c) || Fail(p_ >= end_ ? JsonFault::kEnd : JsonFault::kSyntax);
  }
  // Records the first fault (a later one does not replace it); returns false.
  bool Fail(JsonFault fault) {
    if (fault_ == JsonFault::kNone) fault_ = fault;
    return false;
  }

 private:
  bool String(std::string* out, std::string_view* view);
  bool SkipNumber(bool* integer);
  bool Literal(std::string_view word);
  bool Skip(int depth);

  const char* p_;
  const char* begin_;
  const char* end_;
  Options options_;
  JsonFault fault_ = JsonFault::kNone;
  std::string key_;      // room for keys with escapes (ReadKey's views)
  std::string scratch_;  // room for decoding string values
};

}  // namespace base
