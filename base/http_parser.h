// HTTP/1.1 request parsing without sockets or threads: the server's reader
// feeds it the bytes it has, and it answers "need more", a parsed value, or
// the status with which to refuse the request.
//
// Everything here reads bytes a hostile client chose, so every step is
// bounded: the head by Limits::max_head_bytes and max_headers, chunk-size
// lines and trailers by kMaxChunkLine and the same limits, chunk sizes by 60
// bits. The reader (libFuzzer target base/fuzz/http_fuzz.cpp) runs these
// functions on arbitrary input.
//
// Thread-safety: plain functions and values; a ChunkedDecoder belongs to one
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_client.h"  // HttpHeaders

namespace base::http {

struct Limits {
  // The request line and headers together, up to and including the blank line.
  size_t max_head_bytes = 64 * 1024;
  // Header fields in a head, and trailer fields after a chunked body.
  size_t max_headers = 100;
};

// Why a request is refused: the status to answer (400, 414, 417, 431, 501,
// 505) and a short text for the reply body. status 0: no error.
struct ParseError {
  int status = 0;
  std::string text;
  explicit operator bool() const { return status != 0; }
};

// Where a head ends in the bytes read so far.
struct HeadScan {
  size_t skip = 0;    // empty lines before the request line (tolerated), dropped
  size_t length = 0;  // the head after `skip`, blank line included; 0: incomplete
  ParseError error;   // the head cannot become acceptable however it goes on
};

// Looks for the end of the head at the start of `data`. `scanned` carries
// how far an earlier call with a prefix of the same bytes looked (start at 0),
// so feeding a head byte by byte stays linear. A head longer than
// limits.max_head_bytes is refused: 414 while the request line has not even
// ended, 431 when the header fields are what is too large.
HeadScan ScanHead(std::string_view data, size_t& scanned, const Limits& limits);

enum class BodyKind { kNone, kLength, kChunked };

struct RequestHead {
  std::string method;
  std::string target;     // as sent
  std::string proto;      // "HTTP/1.1" or "HTTP/1.0"
  std::string raw_path;   // the path of target, still encoded (absolute form reduced to its path)
  std::string raw_query;  // after "?", still encoded
  std::string path;       // raw_path percent-decoded
  HttpHeaders headers;
  bool keep_alive = true;
  bool expect_continue = false;  // "Expect: 100-continue" with a body to come
  BodyKind body = BodyKind::kNone;
  uint64_t content_length = 0;  // for kLength
};

// Parses a whole head as found by ScanHead (request line, header fields, the
// blank line). Lines may end in CRLF or a bare LF. Refuses with 400 malformed
// lines, folded headers, NUL or CR inside a line, an invalid or conflicting
// Content-Length, Content-Length together with Transfer-Encoding, a chunked
// HTTP/1.0 body and a path whose escapes are invalid or decode to NUL; 431
// more than limits.max_headers fields; 501 a transfer coding other than
// chunked; 505 a version other than 1.0 and 1.1; 417 an unknown expectation.
ParseError ParseHead(std::string_view head, const Limits& limits, RequestHead* out);

// Chunk-size lines (with extensions) and single trailer lines.
inline constexpr size_t kMaxChunkLine = 4096;

// Decodes a chunked body incrementally. Extensions after ";" are ignored;
// trailer fields are read, counted against the limits and dropped.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(const Limits& limits) : limits_(limits) {}

  struct Step {
    size_t consumed = 0;    // bytes of the input used, framing and data
    std::string_view data;  // body bytes: a view into the input
  };
  // Decodes from the front of `in`: framing up to and including at most one
  // piece of data. consumed == 0 means more input is needed (or Done or
  // Failed). Feed the unconsumed rest again with more bytes appended.
  Step Decode(std::string_view in);

  bool Done() const { return state_ == State::kDone; }
  // Non-empty once the input can never be a valid body.
  const std::string& Error() const { return error_; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  Step Fail(std::string why);

  Limits limits_;
  State state_ = State::kSize;
  uint64_t remaining_ = 0;  // of the current chunk
  size_t trailers_ = 0;
  size_t trailer_bytes_ = 0;
  std::string error_;
};

// Percent-decoding; false on a malformed escape ("%", "%4", "%zz"). With
// plus_is_space (query strings), "+" decodes to a space.
bool PercentDecode(std::string_view s, bool plus_is_space, std::string& out);

// Finds `name` in a query string ("a=1&b=%20"): names and values are decoded,
// the first match wins, a name without "=" has an empty value. A value with
// a malformed escape is returned as sent.
bool FindQuery(std::string_view query, std::string_view name, std::string* value);

// RFC 9110 token characters (method and header names).
bool IsToken(std::string_view s);

}  // namespace base::http
