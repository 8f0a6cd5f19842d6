#include "harness/store/session_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define QX_HAVE_AVX2_PATH 1
#endif

#include "base/strings.h"
#include "base/utf8.h"
#include "harness/llm/wire.h"
#include "harness/term/text.h"

namespace qx::store {

using base::Json;
using llm::Message;

namespace {

constexpr std::string_view kNoticePrefix = "[system notice]";
constexpr int kTitleMax = 60;

// Texts from this size on are read in pieces of at least kLeastPiece
// bytes, kPiecesPerThread for each thread, on as many threads as there are
// cores but at most kMostThreads.
constexpr size_t kPiecesFrom = size_t{1} << 20;
constexpr size_t kLeastPiece = size_t{256} << 10;
constexpr size_t kPiecesPerThread = 4;
constexpr size_t kMostThreads = 4;

// ---- characters ------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at p (2 to 4), or 0. The same
// rules as base::DecodeRune: no overlong forms, no surrogates, at most
// U+10FFFF.
inline size_t Utf8Len(const unsigned char* p, const unsigned char* end) {
  const size_t left = static_cast<size_t>(end - p);
  const unsigned b0 = p[0];
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3 || !cont(p[2])) return 0;
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !cont(p[2]) || !cont(p[3])) return 0;
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 4 : 0;
  }
  return 0;
}

// The string loops below work on 64-byte chunks: one mask marks every byte
// that stops a plain copy, and the stops of a chunk are taken one after the
// other from that mask (the plain bytes between them copied 16 at a time),
// so dense escapes, as in source code, cost no reload of the chunk.
constexpr ptrdiff_t kChunk = 64;
// A chunk is taken only with this much text left, so copies may read up to
// 31 bytes past it.
constexpr ptrdiff_t kChunkNeeds = kChunk + 32;

#if defined(__SSE2__)
inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store16(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline __m128i Eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }

// Bit i is set when byte i at p stops a plain copy: '"', '\', a control
// byte, a byte of a multi-byte character and, when writing, '<', '>', '&'.
template <bool kWriting>
inline uint64_t StopMask(const char* p) {
  uint64_t mask = 0;
  for (int i = 0; i < 4; i++) {
    __m128i v = Load16(p + 16 * i);
    // Compared as signed bytes, both the control bytes and the bytes from
    // 0x80 on are below 0x20.
    __m128i m =
        _mm_or_si128(_mm_or_si128(Eq(v, '"'), Eq(v, '\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    if constexpr (kWriting)
      m = _mm_or_si128(m, _mm_or_si128(_mm_or_si128(Eq(v, '<'), Eq(v, '>')), Eq(v, '&')));
    auto bits = static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
    mask |= bits << (16 * i);
  }
  return mask;
}

// Copies n <= 64 bytes; reads and writes up to 31 bytes past n. Runs
// between stops are mostly short: one fixed 32-byte move and a rarely taken
// branch beat a loop whose trip count keeps changing.
inline void CopyShort(char* d, const char* s, size_t n) {
  __m128i a = Load16(s), b = Load16(s + 16);
  Store16(d, a);
  Store16(d + 16, b);
  if (n > 32) [[unlikely]] {
    __m128i c = Load16(s + 32), e = Load16(s + 48);
    Store16(d + 32, c);
    Store16(d + 48, e);
  }
}
#endif

// ---- writing ---------------------------------------------------------------

// The escaped form of each ASCII byte that has one (len 0 for the rest).
struct Escape {
  char text[6];
  unsigned char len;
};
constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 0x20; c++) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  for (int c : {'<', '>', '&'}) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  t['"'] = {{'\\', '"'}, 2}, t['\\'] = {{'\\', '\\'}, 2}, t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2}, t['\t'] = {{'\\', 't'}, 2}, t['\b'] = {{'\\', 'b'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  return t;
}();

// The file text under construction. Strings are escaped straight into spare
// room reserved beforehand (an escape is at most 6 bytes for 1), copying 16
// bytes at a time where nothing needs escaping. The escapes are those of
// base::JsonAppendString, byte for byte.
class TextWriter {
 public:
  // Writes into buf, whose size() is the room; the text is its first Len()
  // bytes. The room only grows, so a buffer kept between calls is reused
  // without clearing.
  TextWriter(std::string& buf, size_t estimate) : buf_(buf) { Room(estimate); }

  size_t Len() const { return len_; }

  void Raw(std::string_view s) {
    Room(s.size());
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }

  void Field(std::string_view lead, std::string_view value) {
    Raw(lead);
    String(value);
  }

  void String(std::string_view s) {
    Room(6 * s.size() + 2 + kChunkNeeds);
    char* d = buf_.data() + len_;
    auto* p = s.data();
    auto* const end = p + s.size();
    *d++ = '"';
#if defined(__SSE2__)
    while (end - p >= kChunkNeeds) {
      const char* const base = p;
      uint64_t stops = StopMask<true>(base);
      while (stops != 0) {
        const char* stop = base + __builtin_ctzll(stops);
        CopyShort(d, p, static_cast<size_t>(stop - p));
        d += stop - p;
        auto c = static_cast<unsigned char>(*stop);
        if (c < 0x80) {
          // One byte, one escape: the next stop is the next bit, known
          // without waiting for this one's output.
          const Escape& e = kEscapes[c];
          std::memcpy(d, e.text, sizeof e.text);
          d += e.len;
          p = stop + 1;
          stops &= stops - 1;
          continue;
        }
        p = stop;
        d = Special(p, end, d);
        ptrdiff_t used = p - base;
        stops = used >= kChunk ? 0 : stops & (~uint64_t{0} << used);
      }
      if (p < base + kChunk) {
        CopyShort(d, p, static_cast<size_t>(base + kChunk - p));
        d += base + kChunk - p;
        p = base + kChunk;
      }
    }
#endif
    while (p < end) {
      while (p < end && Plain(static_cast<unsigned char>(*p))) *d++ = *p++;
      if (p == end) break;
      d = Special(p, end, d);
    }
    *d++ = '"';
    len_ = static_cast<size_t>(d - buf_.data());
  }

 private:
  static bool Plain(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }

  // Writes the escape for the byte or character at p and moves p past it;
  // a run of multi-byte characters is taken whole.
  [[gnu::always_inline]] static char* Special(const char*& sp, const char* send, char* d) {
    auto c = static_cast<unsigned char>(*sp);
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      std::memcpy(d, e.text, sizeof e.text);
      sp++;
      return d + e.len;
    }
    auto* p = reinterpret_cast<const unsigned char*>(sp);
    auto* end = reinterpret_cast<const unsigned char*>(send);
    do {
      size_t n = Utf8Len(p, end);
      if (n == 0) {  // invalid UTF-8
        p++;
        std::memcpy(d, "\\ufffd", 6);
        d += 6;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        std::memcpy(d, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
        d += 6;
      } else {
        for (size_t i = 0; i < n; i++) d[i] = static_cast<char>(p[i]);
        p += n;
        d += n;
      }
    } while (p < end && *p >= 0x80);
    sp = reinterpret_cast<const char*>(p);
    return d;
  }

  void Room(size_t more) {
    if (len_ + more > buf_.size()) buf_.resize(std::max(buf_.size() * 2, len_ + more));
  }

  std::string& buf_;
  size_t len_ = 0;
};

// Indentation is one space per level: the file object's keys at 1, a
// message at 2, its keys at 3, a part or call at 4, their keys at 5, the
// image_url and function keys at 6.
void AppendMessage(TextWriter& w, const Message& m) {
  w.Field("  {\n   \"role\": ", m.role);
  if (!m.content.empty()) w.Field(",\n   \"content\": ", m.content);
  if (!m.content_parts.empty()) {
    w.Raw(",\n   \"content_parts\": [");
    for (size_t i = 0; i < m.content_parts.size(); i++) {
      const llm::Part& p = m.content_parts[i];
      w.Field(i == 0 ? "\n    {\n     \"type\": " : ",\n    {\n     \"type\": ", p.type);
      if (!p.text.empty()) w.Field(",\n     \"text\": ", p.text);
      if (p.image_url) {
        w.Field(",\n     \"image_url\": {\n      \"url\": ", p.image_url->url);
        w.Raw("\n     }");
      }
      w.Raw("\n    }");
    }
    w.Raw("\n   ]");
  }
  if (!m.reasoning.empty()) w.Field(",\n   \"reasoning\": ", m.reasoning);
  if (!m.tool_calls.empty()) {
    w.Raw(",\n   \"tool_calls\": [");
    for (size_t i = 0; i < m.tool_calls.size(); i++) {
      const llm::ToolCall& c = m.tool_calls[i];
      w.Field(i == 0 ? "\n    {\n     \"id\": " : ",\n    {\n     \"id\": ", c.id);
      w.Field(",\n     \"type\": ", c.type);
      w.Field(",\n     \"function\": {\n      \"name\": ", c.function.name);
      w.Field(",\n      \"arguments\": ", c.function.arguments);
      w.Raw("\n     }\n    }");
    }
    w.Raw("\n   ]");
  }
  if (!m.tool_call_id.empty()) w.Field(",\n   \"tool_call_id\": ", m.tool_call_id);
  if (!m.name.empty()) w.Field(",\n   \"name\": ", m.name);
  w.Raw("\n  }");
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

// What the character after a backslash stands for: 0 invalid, 1 the start
// of a \u escape, otherwise the character itself.
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"', t['\\'] = '\\', t['/'] = '/', t['b'] = '\b', t['f'] = '\f';
  t['n'] = '\n', t['r'] = '\r', t['t'] = '\t', t['u'] = 1;
  return t;
}();

#if defined(QX_HAVE_AVX2_PATH)
// ---- 64-byte windows with AVX2 ---------------------------------------------
//
// Session text is dense with escapes (source code: about one every 14 bytes,
// a third of them "\u003c" and the like), and taking them one at a time
// costs a mispredicted branch or two each. This decoder takes a window of 64
// bytes at once with no branch per escape: masks mark the backslashes, and
// from them (by carry arithmetic over the runs of backslashes) the bytes
// that start an escape and the bytes escaped. The escaped letters are
// translated in place ("n" to a newline and so on), a "\u00XX" below U+0080
// gets its character in the place of its last digit, and the bytes that
// stand for nothing (the backslashes, "u00" and the first digit) are
// squeezed out 8 at a time with a shuffle from a table. Multi-byte
// characters are copied as they are and checked as UTF-8 with three table
// lookups per byte pair (the error classes of Keiser and Lemire's
// validator).
//
// A window ends early, before the byte concerned, at the closing quote, a
// control byte, an escape that is invalid, any "\u" escape other than the
// short form above, and an escape that runs past the window. The caller
// takes that byte (or escape) one at a time and comes back.

#define QX_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

// Shuffle indices that gather the bytes whose bits are set in an 8-bit mask
// to the front.
constexpr auto kCompress = [] {
  std::array<uint64_t, 256> t{};
  for (int m = 0; m < 256; m++) {
    uint64_t v = 0;
    int n = 0;
    for (int i = 0; i < 8; i++) {
      if (m & (1 << i)) v |= uint64_t(i) << (8 * n++);
    }
    t[m] = v;
  }
  return t;
}();

// Constants live in memory, 32 bytes each, and are loaded where they are
// used: the loads fold into the instructions, where building them in
// registers (the compiler's choice otherwise) costs two or three
// instructions a use in every window.
struct alignas(32) Bytes32 {
  uint8_t b[32];
};
template <uint8_t C>
constexpr Bytes32 MakeSplat() {
  Bytes32 v{};
  for (uint8_t& x : v.b) x = C;
  return v;
}
template <uint8_t C>
inline constexpr Bytes32 kSplat = MakeSplat<C>();
// A 16-byte table in both halves, for in-lane shuffles.
constexpr Bytes32 Twice(const uint8_t (&t)[16]) {
  Bytes32 v{};
  for (int i = 0; i < 32; i++) v.b[i] = t[i % 16];
  return v;
}
QX_AVX2 inline __m256i Load(const Bytes32& v) {
  // Where it points is hidden from the optimizer, which would otherwise
  // build the value in registers.
  const Bytes32* p = &v;
  __asm__("" : "+r"(p));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p->b));
}
template <uint8_t C>
QX_AVX2 inline __m256i Splat() {
  return Load(kSplat<C>);
}
QX_AVX2 inline uint32_t Mask(__m256i v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
QX_AVX2 inline __m256i High4(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), Splat<0x0F>());
}
QX_AVX2 inline __m256i Low4(__m256i v) { return _mm256_and_si256(v, Splat<0x0F>()); }

// The bytes of cur moved up by N, the last N bytes of prev coming in first.
template <int N>
QX_AVX2 inline __m256i Prev(__m256i cur, __m256i prev) {
  return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - N);
}

// 0xFF in each byte whose bit is set in m.
QX_AVX2 inline __m256i Expand(uint32_t m) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  static constexpr Bytes32 kBits = {{1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128,
                                     1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128}};
  const __m256i bits = Load(kBits);
  __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)), spread);
  return _mm256_cmpeq_epi8(_mm256_and_si256(v, bits), bits);
}

// 0xFF at each byte below 0x20.
QX_AVX2 inline __m256i Control(__m256i v) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(v, Splat<0x1F>()), v);
}

// Nibble tables: a byte is in a class when the bits its low and its high
// nibble give have one in common. Bits 0-3: the characters that may follow
// a backslash ("/\bfnrtu); bits 4-5: hexadecimal digits.
constexpr uint8_t kClassLow[16] = {0x10, 0x30, 0x3D, 0x30, 0x38, 0x38, 0x34, 0x10,
                                   0x10, 0x10, 0,    0,    0x02, 0,    0x04, 0x01};
constexpr Bytes32 kClassLow2 = Twice(kClassLow);
constexpr uint8_t kClassHigh[16] = {0, 0, 0x01, 0x10, 0x20, 0x02, 0x24, 0x08,
                                    0, 0, 0,    0,    0,    0,    0,    0};
constexpr Bytes32 kClassHigh2 = Twice(kClassHigh);

// UTF-8 error classes of a byte pair, by the first byte's high and low
// nibble and the second byte's high nibble; a pair is wrong where all three
// share a bit, except that bit 7 (a continuation after a continuation) is
// wrong exactly where the second byte is not the third or fourth byte of a
// character.
constexpr uint8_t kUtf8First[16] = {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
                                    0x80, 0x80, 0x80, 0x80, 0x21, 0x01, 0x15, 0x49};
constexpr Bytes32 kUtf8First2 = Twice(kUtf8First);
constexpr uint8_t kUtf8FirstLow[16] = {0xE7, 0xA3, 0x83, 0x83, 0x8B, 0xCB, 0xCB, 0xCB,
                                       0xCB, 0xCB, 0xCB, 0xCB, 0xCB, 0xDB, 0xCB, 0xCB};
constexpr Bytes32 kUtf8FirstLow2 = Twice(kUtf8FirstLow);
constexpr uint8_t kUtf8Second[16] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                                     0xE6, 0xAE, 0xBA, 0xBA, 0x01, 0x01, 0x01, 0x01};
constexpr Bytes32 kUtf8Second2 = Twice(kUtf8Second);

// Bits at the bytes of v that end a wrong UTF-8 sequence, given the 32
// bytes before v.
QX_AVX2 inline uint32_t Utf8Errors(__m256i v, __m256i before) {
  __m256i prev1 = Prev<1>(v, before);
  __m256i classes =
      _mm256_and_si256(_mm256_and_si256(_mm256_shuffle_epi8(Load(kUtf8First2), High4(prev1)),
                                        _mm256_shuffle_epi8(Load(kUtf8FirstLow2), Low4(prev1))),
                       _mm256_shuffle_epi8(Load(kUtf8Second2), High4(v)));
  __m256i third = _mm256_subs_epu8(Prev<2>(v, before), Splat<0xE0 - 0x80>());
  __m256i fourth = _mm256_subs_epu8(Prev<3>(v, before), Splat<0xF0 - 0x80>());
  __m256i must_continue = _mm256_and_si256(_mm256_or_si256(third, fourth), Splat<0x80>());
  __m256i wrong = _mm256_xor_si256(must_continue, classes);
  return ~Mask(_mm256_cmpeq_epi8(wrong, _mm256_setzero_si256()));
}

// The masks of one 32-byte half of a window.
struct HalfMasks {
  uint32_t backslash, quote, control, u, zero, oct, not_escape, not_hex;
};

// The vectors that decide whether a half needs decoding at all.
struct HalfStops {
  __m256i backslash, quote, control;
};

QX_AVX2 inline __m256i Any(const HalfStops& s) {
  return _mm256_or_si256(_mm256_or_si256(s.backslash, s.quote), s.control);
}

QX_AVX2 inline HalfStops Stops(__m256i v) {
  return {_mm256_cmpeq_epi8(v, Splat<'\\'>()), _mm256_cmpeq_epi8(v, Splat<'"'>()), Control(v)};
}

QX_AVX2 inline HalfMasks Classify(__m256i v, const HalfStops& st) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i cls = _mm256_and_si256(_mm256_shuffle_epi8(Load(kClassLow2), Low4(v)),
                                 _mm256_shuffle_epi8(Load(kClassHigh2), High4(v)));
  HalfMasks m;
  m.backslash = Mask(st.backslash);
  m.quote = Mask(st.quote);
  m.control = Mask(st.control);
  m.u = Mask(_mm256_cmpeq_epi8(v, Splat<'u'>()));
  m.zero = Mask(_mm256_cmpeq_epi8(v, Splat<'0'>()));
  m.oct = Mask(_mm256_cmpeq_epi8(_mm256_and_si256(v, Splat<0xF8>()), Splat<0x30>()));
  m.not_escape = Mask(_mm256_cmpeq_epi8(_mm256_and_si256(cls, Splat<0x0F>()), zero));
  m.not_hex = Mask(_mm256_cmpeq_epi8(_mm256_and_si256(cls, Splat<0x30>()), zero));
  return m;
}

// Digit values of 0-9, a-f and A-F (garbage elsewhere, never used).
QX_AVX2 inline __m256i HexValues(__m256i v) {
  __m256i letter = _mm256_cmpeq_epi8(_mm256_and_si256(v, Splat<0x40>()), Splat<0x40>());
  return _mm256_add_epi8(Low4(v), _mm256_and_si256(letter, Splat<9>()));
}

// The bytes of one half as they are to be kept: escaped letters translated,
// and at the last digit of each "\u00XX" (bits in `last_digit`) its
// character. `prev_hex` holds the digit values of the half before (zero for
// the first half).
QX_AVX2 inline __m256i Translate(__m256i v, uint32_t escaped, uint32_t last_digit, __m256i hex,
                                 __m256i prev_hex) {
  // XOR that turns b, f, n, r, t into their control characters, looked up
  // by bits 1-4 of the byte (distinct for those five letters).
  static constexpr uint8_t kDelta[16] = {0, 0x6A, 0,    0x6A, 0, 0, 0, 0x64,
                                         0, 0x7F, 0x7D, 0,    0, 0, 0, 0};
  static constexpr Bytes32 kDelta2 = Twice(kDelta);
  __m256i idx = _mm256_and_si256(_mm256_srli_epi16(v, 1), Splat<0x0F>());
  __m256i delta = _mm256_shuffle_epi8(Load(kDelta2), idx);
  __m256i letters = _mm256_cmpgt_epi8(v, Splat<0x5F>());
  delta = _mm256_and_si256(_mm256_and_si256(delta, letters), Expand(escaped));
  __m256i out = _mm256_xor_si256(v, delta);
  __m256i before = Prev<1>(hex, prev_hex);
  __m256i ch = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(before, 4), Splat<0xF0>()), hex);
  return _mm256_blendv_epi8(out, ch, Expand(last_digit));
}

// Writes the bytes of v whose bits are set in keep (32 bits) to d, in
// order; writes up to 8 bytes past them. Returns the new end.
QX_AVX2 inline char* Compress(char* d, __m256i v, uint32_t keep) {
  const uint64_t k8 = 0x0808080808080808ULL;
  uint32_t m0 = keep & 0xFF, m1 = keep >> 8 & 0xFF, m2 = keep >> 16 & 0xFF, m3 = keep >> 24;
  __m256i shuf = _mm256_setr_epi64x(
      static_cast<long long>(kCompress[m0]), static_cast<long long>(kCompress[m1] + k8),
      static_cast<long long>(kCompress[m2]), static_cast<long long>(kCompress[m3] + k8));
  alignas(32) char packed[32];
  _mm256_store_si256(reinterpret_cast<__m256i*>(packed), _mm256_shuffle_epi8(v, shuf));
  std::memcpy(d, packed, 8);
  d += _mm_popcnt_u32(m0);
  std::memcpy(d, packed + 8, 8);
  d += _mm_popcnt_u32(m1);
  std::memcpy(d, packed + 16, 8);
  d += _mm_popcnt_u32(m2);
  std::memcpy(d, packed + 24, 8);
  return d + _mm_popcnt_u32(m3);
}

// The 32 bytes before p, as far as the text goes (zeros before `begin`).
QX_AVX2 inline __m256i Before(const char* p, const char* begin) {
  if (p - begin >= 32) [[likely]] {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 32));
  }
  alignas(32) char buf[32] = {};
  std::memcpy(buf + 32 - (p - begin), begin, static_cast<size_t>(p - begin));
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(buf));
}

// How many bytes at the end of the 64 at p belong to a character that goes
// on past them (already checked as far as it goes), so that the next window
// or the byte loop starts with its first byte.
inline int CutCharacter(const char* p) {
  auto c = [p](int i) { return static_cast<unsigned char>(p[i]); };
  if (c(63) >= 0xC0) return 1;
  if (c(62) >= 0xE0) return 2;
  if (c(61) >= 0xF0) return 3;
  return 0;
}

// Decodes string text at p to d, window by window, while at least
// kChunkNeeds bytes are left. Stops at a byte that ends a window early (p
// then points at it) or when too little text is left. p must not be inside
// an escape; `begin` is the start of the whole text. Writes up to 8 bytes
// past the output. False for text that is not UTF-8.
QX_AVX2 bool DecodeWindows(const char*& sp, const char* end, char*& sd, const char* begin) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAULL;
  const char* p = sp;
  char* d = sd;
  bool ok = true;
  while (end - p >= kChunkNeeds) {
    _mm_prefetch(p + 2048, _MM_HINT_T0);
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // Multi-byte characters here, or one that began before p and may be
    // cut short.
    __m256i before = Before(p, begin);
    const bool check_utf8 = Mask(_mm256_or_si256(a, b)) != 0 || (Mask(before) >> 29) != 0;
    auto join = [](uint32_t x, uint32_t y) { return x | uint64_t{y} << 32; };
    const HalfStops sa = Stops(a), sb = Stops(b);
    if (_mm256_testz_si256(_mm256_or_si256(Any(sa), Any(sb)), Splat<0x80>())) {
      // Nothing to decode (long plain runs, image data).
      if (check_utf8 && (Utf8Errors(a, before) | Utf8Errors(b, a)) != 0) {
        ok = false;
        break;
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), a);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), b);
      const int used = check_utf8 ? 64 - CutCharacter(p) : 64;
      p += used;
      d += used;
      continue;
    }
    HalfMasks ma = Classify(a, sa), mb = Classify(b, sb);
    const uint64_t backslash = join(ma.backslash, mb.backslash);
    const uint64_t quote = join(ma.quote, mb.quote);
    const uint64_t control = join(ma.control, mb.control);
    // Runs of backslashes: from the first of a run, every other one starts
    // an escape and the byte after each starter is escaped.
    const uint64_t code = (((backslash << 1) | kOdd) - backslash) ^ kOdd;
    const uint64_t escaped = code ^ backslash;
    const uint64_t starts = code & backslash;
    const uint64_t u = escaped & join(ma.u, mb.u);
    const uint64_t zero = join(ma.zero, mb.zero);
    // "\u00XX" below U+0080 whose digits are all in the window.
    const uint64_t ascii_u = u & zero >> 1 & zero >> 2 & join(ma.oct, mb.oct) >> 3 &
                             ~(join(ma.not_hex, mb.not_hex) >> 4) & (~uint64_t{0} >> 4);
    const uint64_t invalid = escaped & join(ma.not_escape, mb.not_escape);
    const uint64_t stops = ((quote | control) & ~escaped) | (invalid >> 1) | ((u & ~ascii_u) >> 1) |
                           (starts & uint64_t{1} << 63);
    const uint64_t drop = starts | ascii_u | ascii_u << 1 | ascii_u << 2 | ascii_u << 3;
    const uint64_t last_digit = ascii_u << 4;
    __m256i ha = HexValues(a), hb = HexValues(b);
    __m256i oa = Translate(a, static_cast<uint32_t>(escaped), static_cast<uint32_t>(last_digit), ha,
                           _mm256_setzero_si256());
    __m256i ob = Translate(b, static_cast<uint32_t>(escaped >> 32),
                           static_cast<uint32_t>(last_digit >> 32), hb, ha);
    const uint64_t bad_utf8 = check_utf8 ? join(Utf8Errors(a, before), Utf8Errors(b, a)) : 0;
    if (stops == 0) [[likely]] {
      // A whole window: the next one starts 64 bytes on whatever the masks
      // say, so its loads need not wait for them.
      if (bad_utf8 != 0) {
        ok = false;
        break;
      }
      const int used = check_utf8 ? 64 - CutCharacter(p) : 64;
      const uint64_t keep = _bzhi_u64(~drop, static_cast<unsigned>(used));
      d = Compress(d, oa, static_cast<uint32_t>(keep));
      d = Compress(d, ob, static_cast<uint32_t>(keep >> 32));
      p += used;
      continue;
    }
    const unsigned cut = static_cast<unsigned>(__builtin_ctzll(stops));
    // The byte at the cut is ASCII: a character cut short before it shows
    // there.
    if (_bzhi_u64(bad_utf8, cut + 1) != 0) {
      ok = false;
      break;
    }
    const uint64_t keep = _bzhi_u64(~drop, cut);
    d = Compress(d, oa, static_cast<uint32_t>(keep));
    d = Compress(d, ob, static_cast<uint32_t>(keep >> 32));
    p += cut;
    // An escape that runs past the window starts the next one; anything
    // else is for the caller.
    if (cut == 0 || *p != '\\') break;
  }
  sp = p;
  sd = d;
  return ok;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                           __builtin_cpu_supports("popcnt");
  return have;
}
#endif

std::atomic<bool> g_windows{true};

// A one-pass reader for the common shape of a session file. Every method
// returns false when the text is invalid or off that shape; the caller then
// decodes through the JSON tree, which decides the result or the error.
class FastReader {
  // Reads the value of the file object's key number k into out.
  auto SessionKey(SessionData& out) {
    return [this, &out](int k) {
      switch (k) {
        case 0:
          return Version();
        case 1:
          return StringField(&out.system);
        case 2:
          return StringField(&out.cache_key);
        default:
          return Messages(out.messages);
      }
    };
  }

 public:
  explicit FastReader(std::string_view text) : FastReader(text, 0, text.size()) {}

  // A reader of the piece [from, to) of `text`. The bytes before the piece
  // are still read where a window checks a character cut at its start, so
  // a piece is read exactly as it is when the whole text is.
  FastReader(std::string_view text, size_t from, size_t to)
      : begin_(text.data()),
        p_(text.data() + from),
        end_(text.data() + to),
        scratch_(new char[to - from + 2 * kChunkNeeds]) {
#if defined(QX_HAVE_AVX2_PATH)
    windows_ = g_windows.load(std::memory_order_relaxed) && HaveAvx2();
#endif
  }

  bool Session(SessionData& out, bool titles_only) {
    titles_only_ = titles_only;
    Ws();
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) return false;
    if (!Eat('{')) return false;
    if (!Eat('}')) {
      if (!Members(kSessionKeys, SessionKey(out), keys_)) return false;
      if (cut_) return true;
    }
    Ws();
    return p_ == end_;
  }

  // The first piece of a file read in pieces: the file object from its
  // start into the messages array, where the piece ends after a message.
  bool Head(SessionData& out) {
    open_end_ = true;
    return Session(out, false) && cut_;
  }

  // A piece that starts at the comma before a message and ends after a
  // message.
  bool Middle(std::vector<Message>& out) {
    if (!Eat(',') || !MessageList(out)) return false;
    Ws();
    return p_ == end_;
  }

  // The last piece: messages from the comma before the first one, the end
  // of the array, and the rest of the file object. `rest` gets the values
  // of the keys after the array.
  bool Tail(std::vector<Message>& out, SessionData& rest) {
    if (!Eat(',') || !MessageList(out) || !Eat(']')) return false;
    // The keys before the array are the head's: keys_ holds the array's
    // own, so a second one is refused as in one pass, and the caller checks
    // that the head's and these meet only there.
    keys_ = kMessagesKey;
    if (Eat(',')) {
      if (!Members(kSessionKeys, SessionKey(rest), keys_)) return false;
    } else if (!Eat('}')) {
      return false;
    }
    Ws();
    return p_ == end_;
  }

  static constexpr std::string_view kSessionKeys[] = {"version", "system", "cache_key", "messages"};
  // Bits of Keys(), by the index of the key in kSessionKeys.
  static constexpr unsigned kSystemKey = 1u << 1;
  static constexpr unsigned kCacheKey = 1u << 2;
  static constexpr unsigned kMessagesKey = 1u << 3;

  // The known keys of the file object read so far.
  unsigned Keys() const { return keys_; }

 private:
  static constexpr int kMaxDepth = 512;

  void Ws() {
    // Between tokens there is mostly nothing, or a newline and indentation.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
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
    if (end_ - p_ >= 4 && *p_ == 'n' && std::memcmp(p_, "null", 4) == 0) {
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
    return Members(keys, on_key, seen);
  }

  // The members of an object from its first key to its closing brace, as
  // for Object; `seen` has a bit for each known key read. Returns at once,
  // true, when the piece ends inside the messages array.
  template <size_t N, typename F>
  bool Members(const std::string_view (&keys)[N], F&& on_key, unsigned& seen) {
    do {
      if (!Eat('"')) return false;
      key_.clear();
      if (!String(&key_)) return false;
      if (!Eat(':')) return false;
      int match = -1;
      for (size_t i = 0; i < N; i++) {
        if (key_.size() != keys[i].size()) continue;
        if (SameKey(key_, keys[i])) {
          match = static_cast<int>(i);
          break;
        }
        if (base::EqualFoldAscii(key_, keys[i])) return false;
      }
      if (match < 0) {
        if (!SkipValue(0)) return false;
        continue;
      }
      if (seen & (1u << match)) return false;
      seen |= 1u << match;
      if (!on_key(match)) return false;
      if (cut_) return true;
    } while (Eat(','));
    return Eat('}');
  }

  // Keys are a few bytes long: a loop beats a call to memcmp.
  static bool SameKey(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] != b[i]) return false;
    }
    return true;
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
    if (Null()) return true;
    if (!Eat('[')) return false;
    if (Eat(']')) return true;
    if (!MessageList(out)) return false;
    if (open_end_) {
      // The first piece of the file ends here, after a message.
      Ws();
      if (p_ == end_) {
        cut_ = true;
        return true;
      }
    }
    return Eat(']');
  }

  // Messages separated by commas, from the first one on.
  bool MessageList(std::vector<Message>& out) {
    static constexpr std::string_view kKeys[] = {
        "role", "content", "content_parts", "reasoning", "tool_calls", "tool_call_id", "name"};
    do {
      if (!Next('{')) return false;
      Message& m = out.emplace_back();
      bool keep = !titles_only_;
      bool ok = Object(kKeys, [&](int k) {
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
      if (!ok) return false;
    } while (Eat(','));
    return true;
  }

  bool Parts(std::vector<llm::Part>* out) {
    static constexpr std::string_view kKeys[] = {"type", "text", "image_url"};
    static constexpr std::string_view kImageKeys[] = {"url"};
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
            if (Null()) return true;
            if (!Next('{')) return false;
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
            if (Null()) return true;
            if (!Next('{')) return false;
            return Object(kFunctionKeys, [&](int f) {
              return StringField(!out     ? nullptr
                                 : f == 0 ? &c.function.name
                                          : &c.function.arguments);
            });
        }
      });
    });
  }

  // The rest of a string whose opening quote has been read, decoded into
  // *out (or only checked when out is null). The text goes to the scratch
  // buffer first; a decoded string is never longer than its source, so the
  // buffer (the size of the whole input plus a margin) always has room.
  bool String(std::string* out) {
    // Locals, not members: stores through d could otherwise alias them.
    const char* p = p_;
    const char* const end = end_;
    char* const start = scratch_.get();
    char* d = start;
    int r;
#if defined(__SSE2__)
    // Keys, roles, ids and names are short and plain: when the closing
    // quote comes in the first 16 bytes before anything to decode, the
    // bytes go straight to the string.
    if (end - p >= 16) {
      __m128i v = Load16(p);
      auto quote = static_cast<unsigned>(_mm_movemask_epi8(Eq(v, '"')));
      auto other = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(Eq(v, '\\'), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)))));
      if (quote != 0 && (other == 0 || __builtin_ctz(quote) < __builtin_ctz(other))) {
        const auto n = static_cast<size_t>(__builtin_ctz(quote));
        p_ = p + n + 1;
        if (out) out->assign(p, n);
        return true;
      }
    }
#endif
#if defined(QX_HAVE_AVX2_PATH)
    if (windows_) {
      for (;;) {
        if (!DecodeWindows(p, end, d, begin_)) return false;
        if (end - p < kChunkNeeds) break;
        if ((r = Stop(p, d)) != 1) goto done;
      }
    }
#endif
#if defined(__SSE2__)
    while (end - p >= kChunkNeeds) {
      const char* const base = p;
      uint64_t stops = StopMask<false>(base);
      while (stops != 0) {
        const int k = __builtin_ctzll(stops);
        const char* stop = base + k;
        CopyShort(d, p, static_cast<size_t>(stop - p));
        d += stop - p;
        if (*stop == '\\') {
          char e = kUnescape[static_cast<unsigned char>(stop[1])];
          if (e > 1) {
            // A two-byte escape: the next stop is known from the mask
            // alone (the escaped byte may be '"' or '\' and has a bit).
            *d++ = e;
            p = stop + 2;
            stops &= ~(uint64_t{3} << k);
            continue;
          }
          if (int c = AsciiEscape(stop); c >= 0) {
            // "\u003c": the five bytes after the backslash have no bits.
            *d++ = static_cast<char>(c);
            p = stop + 6;
            stops &= stops - 1;
            continue;
          }
        }
        p = stop;
        if ((r = Stop(p, d)) != 1) goto done;
        ptrdiff_t used = p - base;
        stops = used >= kChunk ? 0 : stops & (~uint64_t{0} << used);
      }
      if (p < base + kChunk) {
        CopyShort(d, p, static_cast<size_t>(base + kChunk - p));
        d += base + kChunk - p;
        p = base + kChunk;
      }
    }
#endif
    for (;;) {
      while (p < end && Plain(static_cast<unsigned char>(*p))) *d++ = *p++;
      if (p >= end) return false;
      if ((r = Stop(p, d)) != 1) goto done;
    }
  done:
    if (r == 0) return false;
    p_ = p;
    if (out) out->assign(start, static_cast<size_t>(d - start));
    return true;
  }

  // Takes the byte at p that stopped a plain copy, moving p and d past it:
  // 2 for the closing quote, 1 for an escape or a run of multi-byte
  // characters, 0 for invalid text.
  [[gnu::always_inline]] int Stop(const char*& p, char*& d) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      if (end_ - p < 2) return 0;
      char e = kUnescape[static_cast<unsigned char>(p[1])];
      if (e > 1) {
        *d++ = e;
        p += 2;
        return 1;
      }
      if (e == 0) return 0;
      if (end_ - p >= 6) {
        if (int ascii = AsciiEscape(p); ascii >= 0) {
          *d++ = static_cast<char>(ascii);
          p += 6;
          return 1;
        }
      }
      p_ = p + 2;
      d = UnicodeEscape(d);
      p = p_;
      return d != nullptr ? 1 : 0;
    }
    if (c == '"') {
      ++p;
      return 2;
    }
    if (c < 0x20) return 0;
    auto* u = reinterpret_cast<const unsigned char*>(p);
    auto* uend = reinterpret_cast<const unsigned char*>(end_);
    do {
      size_t n = Utf8Len(u, uend);
      if (n == 0) return 0;
      for (size_t i = 0; i < n; i++) d[i] = static_cast<char>(u[i]);
      d += n;
      u += n;
    } while (u < uend && *u >= 0x80);
    p = reinterpret_cast<const char*>(u);
    return 1;
  }

  static bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  // The character of "\u00XX" at p when it is below U+0080 ("\u003c" and
  // the like, as "<", ">" and "&" are written), else -1. Needs 6 bytes at p.
  static int AsciiEscape(const char* p) {
    if (p[1] != 'u' || p[2] != '0' || p[3] != '0') return -1;
    int hi = base::HexDigitValue(p[4]), lo = base::HexDigitValue(p[5]);
    return hi >= 0 && hi < 8 && lo >= 0 ? hi << 4 | lo : -1;
  }

  bool Hex4(char32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; i++) {
      int h = base::HexDigitValue(p_[i]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<char32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Decodes the \u escape whose hex digits are at p_ to d; the new end of
  // the output, or nullptr when the escape is invalid.
  char* UnicodeEscape(char* d) {
    char32_t cp;
    if (!Hex4(cp)) return nullptr;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      char32_t lo;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return nullptr;
      p_ += 2;
      if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return nullptr;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    // At most 4 bytes from 6 (or 12) of source.
    auto put = [&d](char32_t b) { *d++ = static_cast<char>(b); };
    if (cp < 0x80) {
      put(cp);
    } else if (cp < 0x800) {
      put(0xC0 | cp >> 6), put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      put(0xE0 | cp >> 12), put(0x80 | (cp >> 6 & 0x3F)), put(0x80 | (cp & 0x3F));
    } else {
      put(0xF0 | cp >> 18), put(0x80 | (cp >> 12 & 0x3F)), put(0x80 | (cp >> 6 & 0x3F));
      put(0x80 | (cp & 0x3F));
    }
    return d;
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
    if (static_cast<size_t>(end_ - p_) < lit.size() ||
        std::memcmp(p_, lit.data(), lit.size()) != 0) {
      return false;
    }
    p_ += lit.size();
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool titles_only_ = false;
  bool windows_ = false;   // DecodeWindows may be used
  bool open_end_ = false;  // the text may end inside the messages array
  bool cut_ = false;       // ... and it did
  unsigned keys_ = 0;      // known keys of the file object read
  std::unique_ptr<char[]> scratch_;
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

size_t EncodeSessionInto(std::string& buf, const std::vector<Message>& messages,
                         std::string_view cache_key) {
  const std::string* system = nullptr;
  size_t size = 64 + cache_key.size();
  for (const Message& m : messages) {
    if (m.role == "system") system = &m.content;
    size += RawSize(m);
  }
  TextWriter w(buf, size + size / 8 + (1 << 16));
  w.Raw("{\n \"version\": 1");
  if (system && !system->empty()) w.Field(",\n \"system\": ", *system);
  if (!cache_key.empty()) w.Field(",\n \"cache_key\": ", cache_key);
  w.Raw(",\n \"messages\": [");
  bool first = true;
  for (const Message& m : messages) {
    if (m.role == "system") continue;
    w.Raw(first ? "\n" : ",\n");
    first = false;
    AppendMessage(w, m);
  }
  w.Raw(first ? "]\n}" : "\n ]\n}");
  return w.Len();
}

std::string EncodeSession(const std::vector<Message>& messages, std::string_view cache_key) {
  std::string buf;
  buf.resize(EncodeSessionInto(buf, messages, cache_key));
  return buf;
}

base::Result<SessionData> DecodeSession(std::string_view text) {
  if (text.size() >= kPiecesFrom) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t most = text.size() / kLeastPiece;
    const size_t threads = std::min({cores, kMostThreads, most});
    const size_t pieces = std::min(threads * kPiecesPerThread, most);
    if (threads > 1) {
      if (auto data = internal::DecodeSessionInPieces(text, static_cast<int>(pieces),
                                                      static_cast<int>(threads))) {
        return std::move(*data);
      }
    }
  }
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

bool SetWindowDecoding(bool on) { return g_windows.exchange(on); }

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

std::optional<SessionData> DecodeSessionInPieces(std::string_view text, int pieces, int threads) {
  // Where the file form starts a message after another: a raw newline is
  // never inside a string, so this is structure, and a message is the only
  // object the writer puts at indentation 2. Whatever a hand-edited file
  // has there, the pieces are checked by reading them.
  constexpr std::string_view kBoundary = ",\n  {\n   \"";
  constexpr std::string_view kMessagesKey = "\n \"messages\": [";
  auto find = [&text](size_t from, std::string_view what) -> size_t {
    if (from >= text.size()) return std::string_view::npos;
    const void* at = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - text.data())
              : std::string_view::npos;
  };
  const size_t messages = find(0, kMessagesKey);
  if (messages == std::string_view::npos) return std::nullopt;
  // Each piece starts at the comma of a boundary found from an equal
  // fraction of the text on.
  std::vector<size_t> starts = {0};
  for (int k = 1; k < pieces; k++) {
    const size_t from =
        std::max({text.size() / static_cast<size_t>(pieces) * static_cast<size_t>(k),
                  starts.back() + 1, messages + kMessagesKey.size()});
    const size_t at = find(from, kBoundary);
    if (at == std::string_view::npos) break;
    starts.push_back(at);
  }
  if (starts.size() < 2) return std::nullopt;
  const size_t n = starts.size();
  starts.push_back(text.size());

  struct Piece {
    std::vector<Message> messages;
    SessionData rest;  // the head's fields, or those after the array
    unsigned keys = 0;
    bool ok = false;
  };
  std::vector<Piece> got(n);
  // Threads take the next piece not yet taken until none is left, so a
  // thread held up by other work on its core leaves its share to the
  // others. A piece that fails stops the rest: one pass decides then.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&]() noexcept {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      Piece& piece = got[i];
      try {
        FastReader reader(text, starts[i], starts[i + 1]);
        if (i == 0) {
          piece.ok = reader.Head(piece.rest);
        } else if (i + 1 < n) {
          piece.ok = reader.Middle(piece.messages);
        } else {
          piece.ok = reader.Tail(piece.messages, piece.rest);
        }
        piece.keys = reader.Keys();
      } catch (...) {
        // Out of memory: the piece fails, and the single pass after meets
        // the same condition where it always has.
      }
      if (!piece.ok) failed = true;
    }
  };
  {
    const size_t helpers = std::min(n, static_cast<size_t>(std::max(threads, 1))) - 1;
    std::vector<std::jthread> started;
    started.reserve(helpers);
    try {
      for (size_t i = 0; i < helpers; i++) started.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: those there are do the work.
    }
    work();
  }  // joined here
  for (const Piece& piece : got) {
    if (!piece.ok) return std::nullopt;
  }
  // A key both before and after the array is one read twice: one pass
  // refuses that too.
  if ((got[0].keys & got[n - 1].keys) != FastReader::kMessagesKey) return std::nullopt;

  SessionData out = std::move(got[0].rest);
  size_t total = out.messages.size();
  for (size_t i = 1; i < n; i++) total += got[i].messages.size();
  out.messages.reserve(total);
  for (size_t i = 1; i < n; i++) {
    std::move(got[i].messages.begin(), got[i].messages.end(), std::back_inserter(out.messages));
  }
  Piece& tail = got[n - 1];
  if (tail.keys & FastReader::kSystemKey) out.system = std::move(tail.rest.system);
  if (tail.keys & FastReader::kCacheKey) out.cache_key = std::move(tail.rest.cache_key);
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
