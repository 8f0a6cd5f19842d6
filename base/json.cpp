/*
 * Turns JSON values into text, parses text back into them, and reads typed members out of objects.
 * Writing recurses over the value tree and appends to one output string: numbers go through
 * std::to_chars, while keys and string values share one escaper driven by a table built at compile
 * time. Parsing is left to nlohmann, whose exceptions become error results with a shortened
 * message. The typed readers share one lookup and assign their output only after the type check
 * has passed, so a failed read leaves the caller's default in place.
 */
#include "base/json_value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace base {
namespace {

// How each ASCII byte is written: itself, or its escape. Eight bytes an
// entry, so that an entry is copied with one fixed-size store.
struct Escape {
  // Not null-terminated: `len` says how many bytes count, and whatever else an 8-byte store wrote
  // is overwritten by the next one.
  char text[7];
  unsigned char len;
};
constexpr auto kEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; c++) t[c] = {{static_cast<char>(c)}, 1};
  for (int c = 0; c < 0x20; c++) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  for (int c : {'<', '>', '&'}) t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  t['"'] = {{'\\', '"'}, 2}, t['\\'] = {{'\\', '\\'}, 2}, t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2}, t['\t'] = {{'\\', 't'}, 2}, t['\b'] = {{'\\', 'b'}, 2};
  t['\f'] = {{'\\', 'f'}, 2};
  return t;
}();
static_assert(sizeof(Escape) == 8);

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(f);
  // Zero is tested apart because it is below 1e-6 yet must come out as "0", not in exponent form.
  bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // range test above keeps fixed notation short enough for the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, res.ptr - buf);
  if (exp) {
    // "1.5e-07" -> "1.5e-7"
    size_t n = s.size();
    // Only a negative two-digit exponent with a leading zero matches; "1e-10" and "1e+21" pass
    // through unchanged.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out += s[n - 1];
      return;
    }
  }
  out.append(s);
}

// Callers must check indent >= 0 first, since a negative one would turn into a huge count in the
// cast. Indent 2 at depth 3 gives six spaces; indent 0 gives a bare line break.
void Newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * depth, ' ');
}

// `depth` is the nesting level of `v` itself: its elements go one level deeper and its closing
// bracket returns to `depth`. Each level of nesting takes a stack frame.
void Append(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      JsonAppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        Append(out, e, indent, depth + 1);
      }
      if (indent >= 0) Newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) Newline(out, indent, depth + 1);
        JsonAppendString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        Append(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) Newline(out, indent, depth);
      out += '}';
      return;
    }
  }
}

Error TypeError(std::string_view key, std::string_view want, const Json& got) {
  return Error("json: cannot read " + std::string(got.type_name()) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want));
}

}  // namespace

// `s` must not point into `out`, because the reserve may move that storage. `p` is the next byte
// to read and `d` the next free place in the block.
void JsonAppendString(std::string& out, std::string_view s) {
  // The text goes through a block on the stack, written with fixed-size
  // stores and appended a block at a time: appending every run on its own
  // costs more than the escaping where escapes are dense, as in source code.
  // Eight bytes with nothing to escape are stored at once.
  constexpr size_t kBlock = 4096;
  // The 64 spare bytes cover one whole pass begun just below `limit`: eight escapes of six bytes
  // take 48, and seven plain bytes before a 48-byte run take 55. Raising either size means raising
  // this margin.
  char buf[kBlock + 64];
  char* d = buf;
  char* const limit = buf + kBlock;
  out.reserve(out.size() + s.size() + s.size() / 8 + 2);
  *d++ = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    if (d >= limit) {
      out.append(buf, static_cast<size_t>(d - buf));
      d = buf;
    }
    if (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t stops = json_internal::Stops<true>(x);
      if (stops == 0) {
        std::memcpy(d, &x, 8);
        p += 8;
        d += 8;
        continue;
      }
      if ((x & json_internal::kHigh) == 0) {
        // ASCII: the stops of the block one after another, the plain bytes
        // between them stored from the block itself.
        uint64_t m = stops;
        unsigned at = 0;  // the first byte of the block not yet written
        do {
          const unsigned k = static_cast<unsigned>(__builtin_ctzll(m)) >> 3;
          const uint64_t rest = x >> (8 * at);
          std::memcpy(d, &rest, 8);
          d += k - at;
          const Escape& e = kEscapes[static_cast<unsigned char>(p[k])];
          std::memcpy(d, &e, 8);
          d += e.len;
          at = k + 1;
          m &= m - 1;
        } while (m != 0);
        if (at < 8) {
          const uint64_t rest = x >> (8 * at);
          std::memcpy(d, &rest, 8);
          d += 8 - at;
        }
        p += 8;
        continue;
      }
      // With non-ASCII bytes present only the first stop is used: all eight bytes are stored, but
      // just the k before it are kept. The code below then handles the byte at the stop.
      std::memcpy(d, &x, 8);
      const size_t k = static_cast<size_t>(__builtin_ctzll(stops)) >> 3;
      p += k;
      d += k;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      const Escape& e = kEscapes[c];
      std::memcpy(d, &e, 8);
      d += e.len;
      p++;
      continue;
    }
    if (const char* q = ShortRunesEnd<true>(p, end); q != p) {
      // Runs of common characters go as they are: into the block when they
      // fit its spare room, else straight after it.
      const auto n = static_cast<size_t>(q - p);
      if (n <= 48) {
        std::memcpy(d, p, n);
        d += n;
      } else {
        // The block is flushed first so that the output stays in order.
        out.append(buf, static_cast<size_t>(d - buf));
        d = buf;
        out.append(p, n);
      }
      p = q;
      continue;
    }
    auto [r, size] = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    // Size 1 tells a malformed byte from a real U+FFFD in the text, which takes three bytes and is
    // copied as it is.
    if (r == kRuneError && size == 1) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
    } else if (r == 0x2028 || r == 0x2029) {
      std::memcpy(d, r == 0x2028 ? "\\u2028" : "\\u2029", 6);
      d += 6;
    } else {
      std::memcpy(d, p, size);
      d += size;
    }
    p += size;
  }
  *d++ = '"';
  out.append(buf, static_cast<size_t>(d - buf));
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  JsonAppendString(out, s);
  return out;
}

void JsonAppend(std::string& out, const Json& value, int indent) { Append(out, value, indent, 0); }

std::string JsonWrite(const Json& value, int indent) {
  std::string out;
  Append(out, value, indent, 0);
  return out;
}

Result<Json> JsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the sentence.
    if (auto p = msg.find("] "); p != std::string::npos && msg.rfind("[json.exception", 0) == 0) {
      msg = msg.substr(p + 2);
    }
    // The quoted token is all the parser had read of it: an unterminated
    // string quotes the rest of the text, which may be megabytes.
    constexpr size_t kMaxQuote = 100;
    // 12 is the length of the searched text and 13 adds the closing quote, so a 100-byte token
    // that ends the message stays whole.
    if (auto p = msg.find("last read: '");
        p != std::string::npos && msg.size() - p > kMaxQuote + 13) {
      msg.resize(p + 12 + kMaxQuote);
      msg += "...'";
    }
    return Fail(std::move(msg));
  }
}

// An exact match wins even after a case-insensitive one; among the latter the first is kept. The
// pointer refers into `obj` and lasts only while that value stays in place.
const Json* JsonFind(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFoldAscii(it.key(), key)) folded = &it.value();
  }
  return folded;
}

Status JsonGet(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "string", *v));
  out = v->get<std::string>();
  return Ok();
}

// Matches the key exactly, without the case-insensitive fallback of JsonFind, and never reports a
// wrong type.
std::string JsonStringOrEmpty(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Status JsonGet(const Json& obj, std::string_view key, bool& out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(key, "bool", *v));
  out = v->get<bool>();
  return Ok();
}

Status JsonGet(const Json& obj, std::string_view key, long long& out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Ok();
  // A number written with a fraction, such as 1.0, is parsed as a float and refused here.
  if (!v->is_number_integer()) return Fail(TypeError(key, "int", *v));
  out = v->get<long long>();
  return Ok();
}

Status JsonGet(const Json& obj, std::string_view key, int& out) {
  // Starting from `out` makes an absent or null member write the same value back.
  long long x = out;
  auto st = JsonGet(obj, key, x);
  if (!st) return st;
  // Only a member that was found can be out of range, as the starting value came from an int, so
  // the second lookup cannot return null.
  if (x < INT32_MIN || x > INT32_MAX) return Fail(TypeError(key, "int", *JsonFind(obj, key)));
  out = static_cast<int>(x);
  return Ok();
}

Status JsonGet(const Json& obj, std::string_view key, double& out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Ok();
  // Integers are accepted too: 3 reads as 3.0.
  if (!v->is_number()) return Fail(TypeError(key, "float", *v));
  out = v->get<double>();
  return Ok();
}

Status JsonGet(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = JsonFind(obj, key);
  if (!v || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(key, "[]string", *v));
  // Collected apart so that a non-string element halfway through leaves `out` as it was. An empty
  // array does replace `out`, with an empty list.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(TypeError(key, "[]string", *v));
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

}  // namespace base
