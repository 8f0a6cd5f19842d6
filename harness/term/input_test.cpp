#include "harness/term/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::term {
namespace {

using namespace std::string_literals;

// Events printed compactly so a table row reads as the expected stream.
std::string Show(const Event& ev) {
  if (auto* k = std::get_if<KeyEv>(&ev)) {
    return "key(" + k->name +
           (k->rune ? "," + std::to_string(static_cast<uint32_t>(k->rune)) : "") + ")";
  }
  if (auto* m = std::get_if<MouseEv>(&ev)) {
    static const char* kTypes[] = {"press", "release", "motion", "wheel"};
    return std::string(kTypes[static_cast<int>(m->type)]) + "(" + std::to_string(m->button) + "," +
           std::to_string(m->x) + "," + std::to_string(m->y) + ")";
  }
  return "paste(" + std::get<PasteEv>(ev).text + ")";
}

std::string ShowAll(const std::vector<Event>& evs) {
  std::string out;
  for (const auto& ev : evs) out += (out.empty() ? "" : " ") + Show(ev);
  return out;
}

// Each stream must decode to the same events whole and split in two at
// every position (the reader sees reads of any length). The one exception
// is a read ending in ESC: a lone ESC is the Esc key at once, by design, so
// those cuts are skipped.
TEST(InputDecoderTest, StreamsSplitAtEveryPosition) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a", "key(a,97)"},
      {" ", "key(space,32)"},
      {"\x03", "key(ctrl+c)"},
      {"\t\r\x7f", "key(tab) key(enter) key(backspace)"},
      {"\x08\x0a\x00"s, "key(ctrl+h) key(ctrl+j) key(ctrl+@)"},
      {"\x1c\x1d\x1e\x1f", "key(ctrl+\\) key(ctrl+]) key(ctrl+^) key(ctrl+_)"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "key(up) key(down) key(right) key(left)"},
      {"\x1b[1;5A", "key(up)"},
      {"\x1bOA\x1bOP\x1bOS", "key(up) key(f1) key(f4)"},
      {"\x1b[H\x1b[F\x1b[Z", "key(home) key(end) key(shift+tab)"},
      {"\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~",
       "key(home) key(insert) key(delete) key(end) key(pgup) key(pgdn) key(home) key(end)"},
      {"\x1b[15~x", "key(x,120)"},
      {"\x1b[5;3~", "key(pgup)"},
      {"\x1b[?1;2c", ""},
      {"\x1bx", "key(x,120)"},
      {"\x1b\x1b[A", "key(esc) key(up)"},
      {"\x1b\x03", "key(esc) key(ctrl+c)"},
      {"\x1bOz", "key(esc) key(O,79) key(z,122)"},
      {"中", "key(中,20013)"},
      {"\x1b中", "key(中,20013)"},
      {"😀é", "key(😀,128512) key(é,233)"},
      {"\xff"
       "a\x80",
       "key(a,97)"},
      {"\x1b[<0;10;5M\x1b[<0;10;5m", "press(0,9,4) release(0,9,4)"},
      {"\x1b[<32;11;5M\x1b[<64;3;4M\x1b[<65;1;1M", "motion(0,10,4) wheel(0,2,3) wheel(1,0,0)"},
      {"\x1b[<2;1M\x1b[5;5M", ""},
      {"\x1b[200~a\r\nb\rc\nd\x1b[201~", "paste(a\nb\nc\nd)"},
      {"\x1b[200~\x1b[A\x03\x1b[201~q", "paste(\x1b[A\x03) key(q,113)"},
      {"x\x1b[200~\x1b[201~y", "key(x,120) paste() key(y,121)"},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      if (cut > 0 && c.in[cut - 1] == '\x1b') continue;
      InputDecoder d;
      std::vector<Event> evs;
      d.Feed(std::string_view(c.in).substr(0, cut), evs);
      d.Feed(std::string_view(c.in).substr(cut), evs);
      EXPECT_EQ(ShowAll(evs), c.want)
          << "input " << testing::PrintToString(c.in) << " cut at " << cut;
    }
  }
}

TEST(InputDecoderTest, UnfinishedSequencesWait) {
  // A lone ESC is a key at once; ESC[ and ESC O wait for their final byte.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\x1b", "key(esc)"}, {"\x1b[", ""},    {"\x1b[1;5", ""},
      {"\x1bO", ""},        {"\xe4\xb8", ""}, {"\x1b[200~abc", ""},
  };
  for (const auto& c : cases) {
    InputDecoder d;
    std::vector<Event> evs;
    d.Feed(c.in, evs);
    EXPECT_EQ(ShowAll(evs), c.want) << testing::PrintToString(c.in);
  }
}

TEST(InputDecoderTest, PasteWithoutEndIsDeliveredWhenIdle) {
  InputDecoder d;
  std::vector<Event> evs;
  d.Feed("\x1b[200~one\r\ntwo", evs);
  EXPECT_TRUE(evs.empty());
  EXPECT_TRUE(d.InPaste());
  d.Idle(evs);
  EXPECT_EQ(ShowAll(evs), "paste(one\ntwo)");
  EXPECT_FALSE(d.InPaste());
  evs.clear();
  d.Feed("z", evs);
  EXPECT_EQ(ShowAll(evs), "key(z,122)");
}

TEST(InputDecoderTest, PasteIsCappedAndItsRestDropped) {
  InputDecoder d;
  std::vector<Event> evs;
  d.Feed(kPasteStart, evs);
  const std::string chunk(4096, 'p');
  for (size_t fed = 0; fed <= kMaxPaste; fed += chunk.size()) d.Feed(chunk, evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(std::get<PasteEv>(evs[0]).text.size(), kMaxPaste);
  // The rest up to the end marker, split across reads, never becomes keys.
  evs.clear();
  d.Feed(chunk, evs);
  d.Feed("xx\x1b[20", evs);
  d.Feed("1~k", evs);
  EXPECT_EQ(ShowAll(evs), "key(k,107)");
}

TEST(ReaderTest, DeliversEventsAndEndsWithItsSource) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto r = Reader::Start(p[0]);
  ASSERT_EQ(write(p[1], "\x1b[<0;2;3", 8), 8);
  ASSERT_EQ(write(p[1], "Mq", 2), 2);
  auto a = r->Next();
  auto b = r->Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Show(*a), "press(0,1,2)");
  EXPECT_EQ(Show(*b), "key(q,113)");
  close(p[1]);
  EXPECT_FALSE(r->Next().has_value());
  EXPECT_TRUE(r->Ended());
  r->Close();
  close(p[0]);
}

TEST(ReaderTest, CloseReleasesABlockedReader) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  auto r = Reader::Start(p[0]);
  // More events than the queue holds, none taken: the loop waits on the
  // full queue until Close.
  std::string keys(kEventQueueCapacity * 2, 'k');
  ASSERT_EQ(write(p[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  r->Close();
  close(p[1]);
  close(p[0]);
}

}  // namespace
}  // namespace qx::term
