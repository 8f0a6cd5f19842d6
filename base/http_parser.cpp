#include "base/http_parser.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace base::http {

namespace {

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualsIgnoreCase(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Splits off the next line of a head; the line loses its LF and one CR.
std::string_view NextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool HasCrOrNul(std::string_view line) {
  return line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
}

ParseError Refuse(int status, std::string text) { return ParseError{status, std::move(text)}; }

ParseError ParseRequestLine(std::string_view line, RequestHead* out) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   proto = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Refuse(400, "malformed request line");
  for (char ch : target) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
      return Refuse(400, "malformed request target");
  }
  if (proto != "HTTP/1.1" && proto != "HTTP/1.0") {
    return Refuse(proto.substr(0, 5) == "HTTP/" ? 505 : 400, "unsupported protocol version");
  }
  out->method = method;
  out->target = target;
  out->proto = proto;

  // Absolute-form targets (sent to proxies) keep only their path.
  std::string_view t = target;
  if (t[0] != '/' && t != "*") {
    if (size_t scheme = t.find("://"); scheme != std::string_view::npos) {
      size_t slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  out->raw_path = raw_path;
  out->raw_query = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  // A NUL in a decoded path only ever serves to cut a file name short.
  if (!PercentDecode(raw_path, false, out->path) || out->path.find('\0') != std::string::npos) {
    return Refuse(400, "invalid URL escape");
  }
  return {};
}

// Connection, body framing and expectations from the header fields.
ParseError ReadFraming(RequestHead* out) {
  bool close = false, keep = false, has_te = false, has_cl = false;
  std::string_view cl_value;
  for (const auto& [k, v] : out->headers) {
    if (EqualsIgnoreCase(k, "Connection")) {
      close = close || HasToken(v, "close");
      keep = keep || HasToken(v, "keep-alive");
    } else if (EqualsIgnoreCase(k, "Transfer-Encoding")) {
      if (has_te || !EqualsIgnoreCase(v, "chunked"))
        return Refuse(501, "unsupported transfer encoding");
      has_te = true;
    } else if (EqualsIgnoreCase(k, "Content-Length")) {
      if (has_cl && v != cl_value) return Refuse(400, "conflicting Content-Length");
      has_cl = true;
      cl_value = v;
    }
  }
  out->keep_alive = out->proto == "HTTP/1.1" ? !close : (keep && !close);
  if (has_te && has_cl) return Refuse(400, "both Transfer-Encoding and Content-Length");
  if (has_te) {
    if (out->proto == "HTTP/1.0") return Refuse(400, "chunked body in HTTP/1.0");
    out->body = BodyKind::kChunked;
  } else if (has_cl) {
    if (cl_value.empty() || cl_value.size() > 18 ||
        cl_value.find_first_not_of("0123456789") != std::string_view::npos) {
      return Refuse(400, "invalid Content-Length");
    }
    uint64_t n = 0;
    for (char c : cl_value) n = n * 10 + static_cast<uint64_t>(c - '0');
    out->content_length = n;
    out->body = n > 0 ? BodyKind::kLength : BodyKind::kNone;
  }
  if (std::string_view expect = HeaderValue(out->headers, "Expect"); !expect.empty()) {
    if (!EqualsIgnoreCase(expect, "100-continue")) return Refuse(417, "unsupported expectation");
    out->expect_continue = out->proto == "HTTP/1.1" && out->body != BodyKind::kNone;
  }
  return {};
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), IsTokenChar);
}

HeadScan ScanHead(std::string_view data, size_t& scanned, const Limits& limits) {
  HeadScan r;
  if (scanned == 0) {
    while (r.skip < data.size() && (data[r.skip] == '\r' || data[r.skip] == '\n')) ++r.skip;
    data.remove_prefix(r.skip);
  }
  size_t first_nl = data.find('\n');
  for (size_t i = scanned; i < data.size(); ++i) {
    i = data.find('\n', i);
    if (i == std::string_view::npos) break;
    size_t end = 0;
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      end = i + 2;
    } else if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      end = i + 3;
    }
    if (end == 0) continue;
    if (end > limits.max_head_bytes) break;
    r.length = end;
    return r;
  }
  if (data.size() > limits.max_head_bytes) {
    bool line_too_long = first_nl == std::string_view::npos || first_nl > limits.max_head_bytes;
    r.error = line_too_long ? Refuse(414, "request line too long")
                            : Refuse(431, "request header fields too large");
    return r;
  }
  scanned = data.size() >= 2 ? data.size() - 2 : 0;
  return r;
}

ParseError ParseHead(std::string_view head, const Limits& limits, RequestHead* out) {
  *out = RequestHead{};
  std::string_view rest = head;
  std::string_view line = NextLine(rest);
  if (line.empty() || HasCrOrNul(line)) return Refuse(400, "malformed request line");
  if (ParseError e = ParseRequestLine(line, out)) return e;
  while (!rest.empty()) {
    line = NextLine(rest);
    if (line.empty()) break;  // the blank line that ends the head
    if (HasCrOrNul(line)) return Refuse(400, "malformed header line");
    if (line[0] == ' ' || line[0] == '\t') return Refuse(400, "folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return Refuse(400, "malformed header line");
    }
    if (out->headers.size() >= limits.max_headers) return Refuse(431, "too many header fields");
    out->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(TrimOws(line.substr(colon + 1))));
  }
  return ReadFraming(out);
}

ChunkedDecoder::Step ChunkedDecoder::Fail(std::string why) {
  state_ = State::kFailed;
  error_ = std::move(why);
  return Step{};
}

ChunkedDecoder::Step ChunkedDecoder::Decode(std::string_view in) {
  size_t pos = 0;
  // The next line from pos, without its LF and one CR; false when it has not
  // arrived yet (or is too long: then the decoder has failed).
  auto line_at = [&](std::string_view& line) -> bool {
    std::string_view rest = in.substr(pos);
    size_t nl = rest.substr(0, kMaxChunkLine + 1).find('\n');
    if (nl == std::string_view::npos) {
      if (rest.size() > kMaxChunkLine) Fail("chunk line too long");
      return false;
    }
    line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos += nl + 1;
    return true;
  };
  while (true) {
    switch (state_) {
      case State::kSize: {
        std::string_view line;
        if (!line_at(line)) return Step{state_ == State::kFailed ? 0 : pos, {}};
        if (HasCrOrNul(line)) return Fail("malformed chunk size");
        std::string_view size_text = TrimOws(line.substr(0, line.find(';')));
        if (size_text.empty() || size_text.size() > 15) return Fail("malformed chunk size");
        uint64_t size = 0;
        for (char ch : size_text) {
          int v = HexDigitValue(ch);
          if (v < 0) return Fail("malformed chunk size");
          size = size * 16 + static_cast<uint64_t>(v);
        }
        remaining_ = size;
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        if (pos == in.size()) return Step{pos, {}};
        size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size() - pos));
        Step s{pos + n, in.substr(pos, n)};
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        return s;
      }
      case State::kDataEnd: {
        if (pos == in.size()) return Step{pos, {}};
        if (in[pos] == '\r') {
          if (pos + 1 == in.size()) return Step{pos, {}};
          if (in[pos + 1] != '\n') return Fail("malformed chunked encoding");
          pos += 2;
        } else if (in[pos] == '\n') {
          pos += 1;
        } else {
          return Fail("malformed chunked encoding");
        }
        state_ = State::kSize;
        break;
      }
      case State::kTrailer: {
        std::string_view line;
        if (!line_at(line)) return Step{state_ == State::kFailed ? 0 : pos, {}};
        if (line.empty()) {
          state_ = State::kDone;
          return Step{pos, {}};
        }
        trailer_bytes_ += line.size() + 2;
        if (++trailers_ > limits_.max_headers || trailer_bytes_ > limits_.max_head_bytes) {
          return Fail("chunk trailer too large");
        }
        size_t colon = line.find(':');
        if (HasCrOrNul(line) || colon == std::string_view::npos ||
            !IsToken(line.substr(0, colon))) {
          return Fail("malformed chunk trailer");
        }
        break;
      }
      case State::kDone:
      case State::kFailed:
        return Step{pos, {}};
    }
  }
}

bool PercentDecode(std::string_view s, bool plus_is_space, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool FindQuery(std::string_view q, std::string_view name, std::string* value) {
  std::string key;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (!PercentDecode(pair.substr(0, eq), true, key) || key != name) continue;
    if (value != nullptr) {
      std::string_view raw =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      if (!PercentDecode(raw, true, *value)) value->assign(raw);
    }
    return true;
  }
  return false;
}

}  // namespace base::http
