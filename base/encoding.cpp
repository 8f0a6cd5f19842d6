/*
 * Turns bytes into text forms and reads Base64 back. Encoding to Base64 is left to OpenSSL, while
 * decoding walks the text in groups of four, which lets each failure name the offset where it
 * stopped. Hex and query escaping work byte by byte.
 */
#include "base/encoding.h"

#include <openssl/evp.h>

#include <cstdint>

namespace base {

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  // Unsigned, so that bytes from 0x80 up give an index of 0 to 15: 0xAF becomes "a", then "f".
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte: 4 input bytes need 4 * ((4 + 2) / 3)
  // + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  while (i < text.size()) {
    int v[4];
    size_t have = 0;
    for (; have < 4 && i + have < text.size(); ++have) {
      char c = text[i + have];
      if (c == '=') break;
      if ((v[have] = value(c)) < 0) return illegal(i + have);
    }
    if (have < 4) {
      // The last group: two or three characters and padding up to four.
      if (have < 2) return illegal(i + have);
      size_t pad_end = i + 4;
      if (pad_end > text.size()) return illegal(text.size());
      for (size_t k = i + have; k < pad_end; ++k)
        if (text[k] != '=') return illegal(k);
      // Padding must end the text, so "Zg==Zm9v" fails at byte 4.
      if (pad_end != text.size()) return illegal(pad_end);
    }
    // Packs 6 bits per character into 24. For "Zm8=" the values 25, 38 and 60 give 0x666F00, and
    // have == 3 emits two bytes, "fo".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) |
                 (have > 2 ? uint32_t(v[2]) << 6 : 0) | (have > 3 ? uint32_t(v[3]) : 0);
    out += static_cast<char>(n >> 16);
    if (have > 2) out += static_cast<char>((n >> 8) & 0xff);
    if (have > 3) out += static_cast<char>(n & 0xff);
    i += 4;
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Multi-byte UTF-8 is escaped one byte at a time, and a literal '+' becomes %2B, which keeps it
  // apart from a space.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace base
