/*
 * Runs the request parser, the chunked decoder and the router in process, without sockets, mostly
 * through tables of input and expected result. Parse chains ScanHead and ParseHead the way the
 * server does, and Dechunk drives a ChunkedDecoder with input that grows step by step, so the same
 * wire bytes can be checked under different splits. Each test builds its own state, and nothing is
 * carried from one to the next. Limits are lowered in the tests that probe them, which keeps their
 * inputs short.
 */
#include "base/http_parser.h"

#include <gtest/gtest.h>

#include "base/http_router.h"

namespace base::http {
namespace {

// Scans and parses a whole head, the way the server does.
ParseError Parse(std::string_view wire, RequestHead* out, const Limits& limits = {}) {
  size_t scanned = 0;
  HeadScan hs = ScanHead(wire, scanned, limits);
  if (hs.error) return hs.error;
  // -1 is no HTTP status but is non-zero, so callers see an error that HeadLimits can tell from a
  // refusal.
  if (hs.length == 0) return ParseError{-1, "incomplete"};
  // hs.skip leaves out empty lines in front: for "\r\n\nPOST" it is 3, and the head starts at the
  // P.
  return ParseHead(wire.substr(hs.skip, hs.length), limits, out);
}

TEST(HttpParser, ValidHeads) {
  struct Case {
    const char* name;
    std::string wire;
    std::string method, raw_path, path, raw_query, proto;
    bool keep_alive;
    BodyKind body;
    uint64_t length;
    bool expect_continue;
  };
  const Case cases[] = {
      {"plain", "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a/b", "/a/b", "x=1",
       "HTTP/1.1", true, BodyKind::kNone, 0, false},
      {"bare LF and leading empty lines", "\r\n\nPOST /p HTTP/1.1\nContent-Length: 5\n\n", "POST",
       "/p", "/p", "", "HTTP/1.1", true, BodyKind::kLength, 5, false},
      {"escapes decode, raw path kept", "GET /a%20b/%2F HTTP/1.1\r\n\r\n", "GET", "/a%20b/%2F",
       "/a b//", "", "HTTP/1.1", true, BodyKind::kNone, 0, false},
      {"absolute form", "GET http://h.test:80/x?q HTTP/1.1\r\n\r\n", "GET", "/x", "/x", "q",
       "HTTP/1.1", true, BodyKind::kNone, 0, false},
      {"absolute form without path", "GET http://h.test HTTP/1.1\r\n\r\n", "GET", "/", "/", "",
       "HTTP/1.1", true, BodyKind::kNone, 0, false},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", "HTTP/1.0",
       false, BodyKind::kNone, 0, false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "/",
       "", "HTTP/1.0", true, BodyKind::kNone, 0, false},
      {"close among tokens", "GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", "GET", "/",
       "/", "", "HTTP/1.1", false, BodyKind::kNone, 0, false},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST", "/", "/", "",
       "HTTP/1.1", true, BodyKind::kChunked, 0, false},
      {"same Content-Length twice",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n", "POST", "/", "/", "",
       "HTTP/1.1", true, BodyKind::kLength, 3, false},
      {"zero length is no body", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/", "/",
       "", "HTTP/1.1", true, BodyKind::kNone, 0, false},
      {"expect continue", "PUT / HTTP/1.1\r\nContent-Length: 9\r\nExpect: 100-Continue\r\n\r\n",
       "PUT", "/", "/", "", "HTTP/1.1", true, BodyKind::kLength, 9, true},
      {"expect continue without body", "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "GET", "/",
       "/", "", "HTTP/1.1", true, BodyKind::kNone, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestHead h;
    ParseError e = Parse(c.wire, &h);
    ASSERT_FALSE(e) << e.status << " " << e.text;
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.raw_path, c.raw_path);
    EXPECT_EQ(h.path, c.path);
    EXPECT_EQ(h.raw_query, c.raw_query);
    EXPECT_EQ(h.proto, c.proto);
    EXPECT_EQ(h.keep_alive, c.keep_alive);
    EXPECT_EQ(h.body, c.body);
    EXPECT_EQ(h.content_length, c.length);
    EXPECT_EQ(h.expect_continue, c.expect_continue);
  }
  RequestHead h;
  // Values lose blanks at both ends but keep inner ones, an empty value is kept, and repeated
  // names stay separate fields in the order sent.
  ASSERT_FALSE(Parse("GET / HTTP/1.1\r\nA:  x y \t\r\nB:\r\nA: 2\r\n\r\n", &h));
  EXPECT_EQ(h.headers, (HttpHeaders{{"A", "x y"}, {"B", ""}, {"A", "2"}}));
}

TEST(HttpParser, MalformedHeads) {
  struct Case {
    std::string wire;
    int status;
  };
  // The NUL case passes its length, 26, because a plain C string would end at the NUL: 16 bytes of
  // request line, 6 of field and 4 of line ends. The 19-digit Content-Length would fit in uint64_t
  // and must be refused all the same.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / FTP/1.0\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /a%2 HTTP/1.1\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA b: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1234567890123456789\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    RequestHead h;
    EXPECT_EQ(Parse(c.wire, &h).status, c.status) << c.wire;
  }
}

TEST(HttpParser, HeadLimits) {
  Limits limits;
  limits.max_head_bytes = 64;
  limits.max_headers = 3;
  struct Case {
    const char* name;
    std::string wire;
    int status;  // -1: still incomplete
  };
  // The request line takes 16 bytes with its CRLF, "A: " 3 and the final line ends 4, so 64 - 16 -
  // 7 = 41 letters fill the limit of 64 and 42 exceed it. Four short fields make a head of just 42
  // bytes, so that 431 comes from max_headers.
  const Case cases[] = {
      {"fits exactly", "GET / HTTP/1.1\r\nA: " + std::string(64 - 16 - 7, 'x') + "\r\n\r\n", 0},
      {"one byte over", "GET / HTTP/1.1\r\nA: " + std::string(64 - 16 - 6, 'x') + "\r\n\r\n", 431},
      {"fields never end", "GET / HTTP/1.1\r\nA: " + std::string(100, 'x'), 431},
      {"request line never ends", "GET /" + std::string(100, 'x'), 414},
      {"request line too long", "GET /" + std::string(100, 'x') + " HTTP/1.1\r\n\r\n", 414},
      {"under the limit, unfinished", "GET / HTTP/1.1\r\nA: b\r\n", -1},
      {"three fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 0},
      {"four fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RequestHead h;
    EXPECT_EQ(Parse(c.wire, &h, limits).status, c.status) << c.name;
  }
}

// Fed one byte at a time, ScanHead finds the same end as with everything at
// once, and its scan position keeps the work linear.
TEST(HttpParser, ScanHeadByteByByte) {
  // The empty line in front exercises skip, and BODY must stay untouched: the loop ends at the
  // blank line before reaching it.
  std::string wire = "\r\nGET /x HTTP/1.1\r\nA: 1\r\n\r\nBODY";
  std::string buf;
  size_t scanned = 0, skipped = 0;
  HeadScan hs;
  for (char ch : wire) {
    buf.push_back(ch);
    hs = ScanHead(buf, scanned, Limits{});
    skipped += hs.skip;
    buf.erase(0, hs.skip);
    ASSERT_FALSE(hs.error);
    if (hs.length) break;
    // Checked after the erase: a position that still counted the dropped bytes could lie past the
    // end of the buffer.
    EXPECT_LE(scanned, buf.size());
  }
  EXPECT_EQ(skipped, 2u);
  EXPECT_EQ(buf.substr(0, hs.length), "GET /x HTTP/1.1\r\nA: 1\r\n\r\n");
}

// Decodes `wire` handing the decoder `step` bytes at a time.
struct Decoded {
  std::string body, error;
  bool done = false;
  size_t used = 0;
};
// Shows the decoder the bytes from pos to have, and lets have grow by step only when a call makes
// no progress. Each round thus consumes input, reveals more or ends the loop, which needs step >
// 0. Input that runs out early leaves done false and error empty.
Decoded Dechunk(std::string_view wire, size_t step, const Limits& limits = {}) {
  ChunkedDecoder d(limits);
  Decoded out;
  size_t have = 0, pos = 0;
  while (!d.Done() && d.Error().empty()) {
    auto s = d.Decode(wire.substr(pos, have - pos));
    out.body.append(s.data);
    pos += s.consumed;
    if (s.consumed == 0 && s.data.empty() && !d.Done() && d.Error().empty()) {
      if (have == wire.size()) break;
      have = std::min(wire.size(), have + step);
    }
  }
  out.done = d.Done();
  out.error = d.Error();
  out.used = pos;
  return out;
}

TEST(HttpParser, ChunkedBodies) {
  struct Case {
    const char* name;
    std::string wire;
    std::string body;   // when valid
    std::string error;  // else
  };
  // 1000000000000000 is 16 hex digits, 2 to the power 60, the smallest size past the 60-bit bound.
  // The long size line has 2 + 4096 bytes before its CRLF, which is over kMaxChunkLine.
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\nNEXT", "abc0123456789", ""},
      {"extensions", "3;name=value;x\r\nabc\r\n0;last\r\n\r\n", "abc", ""},
      {"trailers", "1\r\nz\r\n0\r\nDigest: x\r\nOther: y\r\n\r\n", "z", ""},
      {"bare LF", "2\nhi\n0\n\n", "hi", ""},
      {"upper-case hex and padding", "0A \r\n0123456789\r\n0\r\n\r\n", "0123456789", ""},
      {"empty body", "0\r\n\r\n", "", ""},
      {"not hex", "zz\r\n", "", "malformed chunk size"},
      {"empty size", "\r\n", "", "malformed chunk size"},
      {"size overflow", "1000000000000000\r\n", "", "malformed chunk size"},
      {"negative", "-1\r\n", "", "malformed chunk size"},
      {"data longer than size", "2\r\nabc\r\n0\r\n\r\n", "", "malformed chunked encoding"},
      {"CR without LF", "1\r\na\rX", "", "malformed chunked encoding"},
      {"size line too long", "1;" + std::string(kMaxChunkLine, 'e') + "\r\n", "",
       "chunk line too long"},
      {"trailer without colon", "0\r\nnot a field\r\n\r\n", "", "malformed chunk trailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time splits every CRLF and size line, three bytes shift the cuts, and size + 1
    // shows the whole input at once; the results must agree.
    for (size_t step : {size_t{1}, size_t{3}, c.wire.size() + 1}) {
      Decoded d = Dechunk(c.wire, step);
      if (c.error.empty()) {
        EXPECT_TRUE(d.done) << "step " << step << ": " << d.error;
        EXPECT_EQ(d.body, c.body) << "step " << step;
      } else {
        // Only the message is compared: for "2\r\nabc" the decoder may hand out "ab" before it
        // finds the missing line end.
        EXPECT_EQ(d.error, c.error) << "step " << step;
      }
    }
  }
  // The decoder stops at the end of the body; what follows is the next request.
  std::string wire = "1\r\na\r\n0\r\n\r\nGET";
  // The body takes 3 + 3 + 3 + 2 = 11 of the 14 bytes, and the 3 of GET are left.
  EXPECT_EQ(Dechunk(wire, wire.size()).used, wire.size() - 3);

  Limits limits;
  limits.max_headers = 2;
  EXPECT_EQ(Dechunk("0\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 100, limits).error,
            "chunk trailer too large");
  EXPECT_TRUE(Dechunk("0\r\nA: 1\r\nB: 2\r\n\r\n", 100, limits).done);
  // An unfinished body is neither done nor failed.
  Decoded partial = Dechunk("5\r\nab", 100);
  EXPECT_FALSE(partial.done);
  EXPECT_EQ(partial.error, "");
  // The two bytes that arrived of the five announced are delivered without waiting for the rest of
  // the chunk.
  EXPECT_EQ(partial.body, "ab");
}

TEST(HttpParser, PercentDecoding) {
  struct Case {
    std::string in;
    bool plus_is_space;
    bool ok;
    std::string out;
  };
  // "%%41" fails at its first %, since the next character is no hex digit, and "%41%" fails
  // although a valid escape came first. "%00" is valid here, while ParseHead refuses it in a path.
  const Case cases[] = {
      {"", false, true, ""},
      {"abc", false, true, "abc"},
      {"a%20b", false, true, "a b"},
      {"%2f%2F", false, true, "//"},
      {"%e2%82%ac", false, true, "\xe2\x82\xac"},
      {"a+b", false, true, "a+b"},
      {"a+b", true, true, "a b"},
      {"%2B", true, true, "+"},
      {"%00", false, true, std::string(1, '\0')},
      {"%", false, false, ""},
      {"a%", false, false, ""},
      {"%4", false, false, ""},
      {"%4g", false, false, ""},
      {"%%41", false, false, ""},
      {"%41%", false, false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
  struct Query {
    std::string query, name;
    bool found;
    std::string value;
  };
  const Query queries[] = {
      {"a=1&b=2", "b", true, "2"}, {"a=1&a=2", "a", true, "1"},   {"a", "a", true, ""},
      {"a=", "a", true, ""},       {"&&a=x+y", "a", true, "x y"}, {"x%20y=1", "x y", true, "1"},
      {"a=%zz", "a", true, "%zz"}, {"ab=1", "a", false, ""},      {"", "a", false, ""},
  };
  for (const auto& q : queries) {
    std::string v;
    EXPECT_EQ(FindQuery(q.query, q.name, &v), q.found) << q.query;
    // v starts empty, so this also checks that a name not found leaves it empty.
    EXPECT_EQ(v, q.value) << q.query;
  }
}

TEST(HttpRouter, Patterns) {
  Router r;
  // One pattern for each way to be malformed: no leading slash, a rest segment that is not last,
  // an empty name, a repeated name, braces inside a segment and a method that is no token.
  for (const char* p : {"v1/x", "/a/{x...}/b", "/a/{}", "/a/{x}/{x}", "/a/b{c}", "G@T /a"}) {
    EXPECT_FALSE(r.Add(p).has_value()) << p;
  }
  ASSERT_TRUE(r.Add("GET /a/{x}").has_value());
  EXPECT_FALSE(r.Add("GET /a/{y}").has_value());  // the same route under another name
  EXPECT_TRUE(r.Add("POST /a/{y}").has_value());
  auto m = r.Find("DELETE", "/a/1");
  EXPECT_EQ(m.route, -1);
  EXPECT_TRUE(m.path_matched);
  // HEAD comes in with GET, and the list is sorted by the set in which Find collects it.
  EXPECT_EQ(m.allow, "GET, HEAD, POST");
  m = r.Find("HEAD", "/a/%41");
  EXPECT_EQ(m.route, 0);
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"x", "A"}));
  // Without a leading slash SplitPath gives no segments, and a pattern has at least one, so
  // nothing matches.
  EXPECT_FALSE(r.Find("GET", "a/1").path_matched);
}

}  // namespace
}  // namespace base::http
