/*
 * Checks the event reader, the line splitter and the append helpers against literal streams. Most
 * reader cases go through one helper that feeds pieces to a fresh reader, finishes it and returns
 * owned copies of the events, so a case is just a stream and the events it must give. Limits and
 * early stops use readers directly, since they look at the status of Feed. The writer test closes
 * the loop by reading back what the append helpers wrote.
 */
#include "base/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// An owning copy of SseEvent. The defaulted == compares all four fields, so a case that leaves out
// retry asserts that it is still -1.
struct Ev {
  std::string event, data, id;
  long long retry = -1;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{event=" << e.event << " data=" << e.data << " id=" << e.id << " retry=" << e.retry
            << "}";
}

// Feeds `pieces` one by one and collects the events.
std::vector<Ev> ReadAll(const std::vector<std::string>& pieces, bool partial = false) {
  SseReader r;
  std::vector<Ev> out;
  auto on = [&](const SseEvent& e) {
    // The views die when the callback returns, so the bytes are copied here.
    out.push_back({std::string(e.event), std::string(e.data), std::string(e.id), e.retry_ms});
    return true;
  };
  for (const auto& p : pieces) EXPECT_TRUE(r.Feed(p, on).has_value());
  EXPECT_TRUE(r.Finish(on, partial).has_value());
  return out;
}

TEST(SseReader, Fields) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Ev> want;
  };
  // The NUL case passes its length, 32, because a string built from a bare literal would end at
  // the NUL. The mark is a literal of its own because a hex escape would also swallow the "da" of
  // "data".
  const Case cases[] = {
      {"plain data", "data: hello\n\n", {{"", "hello", ""}}},
      {"name id data", "event: delta\nid: 7\ndata: {\"a\":1}\n\n", {{"delta", "{\"a\":1}", "7"}}},
      {"data lines joined", "data: a\ndata:\ndata: b\n\n", {{"", "a\n\nb", ""}}},
      {"one space removed", "data:x\ndata:  y\n\n", {{"", "x\n y", ""}}},
      {"field without colon", "data\n\n", {{"", "", ""}}},
      {"comments and unknown fields", ": ping\nfoo: bar\ndata: d\n\n", {{"", "d", ""}}},
      {"CRLF and CR", "event: e\r\ndata: 1\rdata: 2\r\n\r\n", {{"e", "1\n2", ""}}},
      {"event without data is dropped", "event: x\n\ndata: y\n\n", {{"", "y", ""}}},
      {"id carries over", "id: 1\ndata: a\n\ndata: b\n\n", {{"", "a", "1"}, {"", "b", "1"}}},
      {"id with NUL ignored",
       std::string("id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n", 32),
       {{"", "a", "1"}, {"", "b", "1"}}},
      {"retry",
       "retry: 1500\ndata: a\n\nretry: soon\ndata: b\n\n",
       {{"", "a", "", 1500}, {"", "b", "", 1500}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"event name reset after dispatch",
       "event: one\ndata: 1\n\ndata: 2\n\n",
       {{"one", "1", ""}, {"", "2", ""}}},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {{"", "a", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll({c.stream}), c.want);
  }
}

// Every split of a stream into two pieces, and a byte-at-a-time feed, gives
// the same events as one piece: CRLF split between CR and LF, a split mark,
// a split field name.
TEST(SseReader, ChunkBoundariesAnywhere) {
  // "second" ends in two lone CRs: the first ends the line, the second makes the blank line that
  // dispatches. The second event names no id and so still reports 42.
  const std::string stream =
      "\xEF\xBB\xBF: comment\r\nevent: response.output_text.delta\r\nid: 42\r\n"
      "data: {\"delta\":\"x\"}\r\ndata: second\r\r"
      "data: cr only\rdata: end\n\n";
  const std::vector<Ev> want = {
      {"response.output_text.delta", "{\"delta\":\"x\"}\nsecond", "42"},
      {"", "cr only\nend", "42"},
  };
  ASSERT_EQ(ReadAll({stream}), want);
  // Both ends are included, so an empty first and an empty last piece are fed too.
  for (size_t i = 0; i <= stream.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ReadAll({stream.substr(0, i), stream.substr(i)}), want);
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(ReadAll(bytes), want);
}

TEST(SseReader, PartialEventOnFinish) {
  // The text has no terminator at all, so Finish must first complete the line and then dispatch
  // the event.
  EXPECT_EQ(ReadAll({"data: [DONE]"}, true), (std::vector<Ev>{{"", "[DONE]", ""}}));
  EXPECT_EQ(ReadAll({"data: [DONE]"}, false), std::vector<Ev>{});
}

TEST(SseReader, StopAndLimits) {
  SseReader r;
  int seen = 0;
  // The callback returns false on the first event (1 < 1), yet Feed still reports success and the
  // second event is not delivered.
  ASSERT_TRUE(
      r.Feed("data: 1\n\ndata: 2\n\n", [&](const SseEvent&) { return ++seen < 1; }).has_value());
  EXPECT_EQ(seen, 1);

  SseReader small(8);
  auto st = small.Feed("data: 0123456789\n\n", [](const SseEvent&) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("line too long"), std::string::npos);
  // The limit also holds for a line that arrives in pieces.
  SseReader small2(8);
  // Six bytes fit the limit of 8 and stay pending; ten more exceed it although no line end has
  // come.
  ASSERT_TRUE(small2.Feed("data: ", [](const SseEvent&) { return true; }).has_value());
  EXPECT_FALSE(small2.Feed("0123456789", [](const SseEvent&) { return true; }).has_value());
}

TEST(LineSplitter, Terminators) {
  LineSplitter r;
  std::vector<std::string> lines;
  auto on = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  // The LF that opens the second piece belongs to the earlier CR, so no empty line appears between
  // "a" and "b".
  ASSERT_TRUE(r.Feed("a\r", on).has_value());
  ASSERT_TRUE(r.Feed("\nb\n\nc\rd", on).has_value());
  ASSERT_TRUE(r.Finish(on).has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c", "d"}));
}

TEST(SseWriter, RoundTrip) {
  const std::string datas[] = {"plain", "", "two\nlines", "crlf\r\nand\rcr", "trailing\n", "\n"};
  for (const auto& data : datas) {
    SCOPED_TRACE(data);
    std::string out;
    AppendSseEvent(out, "na\nme", data, "i\rd");
    AppendSseComment(out, "keep\nalive");
    // CRLF pairs must be folded before lone CRs; the other way round one CRLF would turn into two
    // LFs.
    std::string want = data;
    // CRLF and CR read back as LF.
    for (size_t p; (p = want.find("\r\n")) != std::string::npos;) want.replace(p, 2, "\n");
    for (auto& c : want) c = c == '\r' ? '\n' : c;
    EXPECT_EQ(ReadAll({out}), (std::vector<Ev>{{"name", want, "id"}}));
  }
  std::string out;
  AppendSseEvent(out, "", "x");
  EXPECT_EQ(out, "data: x\n\n");
}

}  // namespace
}  // namespace base
