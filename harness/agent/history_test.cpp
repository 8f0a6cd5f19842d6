/*
 * Pins down the exact output of the history repairs: message order, cut positions and note
 * wording. The helpers build messages with fixed tool names, and Shape flattens a message list to
 * strings so that one matcher can check order, content and call ids together. Expected notes are
 * spelled out in full, so a change of wording in the code has to be repeated here.
 */
#include "harness/agent/history.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/llm/message_testutil.h"

namespace qx::agent {
namespace {

using ::testing::ElementsAre;

using llm::testutil::Msg;

// Each call gets the tool name "read" and empty JSON arguments; the tests vary nothing but the
// ids.
llm::Message Assistant(std::vector<std::string> call_ids) {
  llm::Message m;
  m.role = "assistant";
  for (auto& id : call_ids) m.tool_calls.push_back(llm::ToolCall{id, "function", {"read", "{}"}});
  return m;
}

llm::Message ToolMsg(std::string id, std::string content) {
  llm::Message m = Msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "read";
  return m;
}

// role:content:call id, one per message, for compact comparisons.
std::vector<std::string> Shape(const std::vector<llm::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    std::string s = m.role + ":" + m.content;
    if (!m.tool_call_id.empty()) s += ":" + m.tool_call_id;
    out.push_back(s);
  }
  return out;
}

TEST(BuildRequestTest, RegroupsResultsInCallOrder) {
  // The second call, b, has no result on purpose, and c is answered before a, so both the
  // synthetic message and the reordering show up in one run.
  std::vector<llm::Message> h = {
      Msg("system", "sys"),
      Msg("user", "go"),
      Assistant({"a", "b", "c"}),
      ToolMsg("c", "third"),
      Msg("user", "[tool result: read] image"),  // held back behind the results
      ToolMsg("a", "first"),
      ToolMsg("a", "first again"),  // the first result per call wins
      ToolMsg("zzz", "stray"),      // answers no call: dropped
      Msg("assistant", ""),         // empty turn message: left out
      Msg("assistant", "done"),
      ToolMsg("a", "after the next assistant message: untouched"),
  };
  auto req = BuildRequest(h);
  EXPECT_THAT(Shape(req), ElementsAre("system:sys", "user:go", "assistant:", "tool:first:a",
                                      "tool:" + std::string(kOutcomeUnknown) + ":b", "tool:third:c",
                                      "user:[tool result: read] image", "assistant:done",
                                      "tool:after the next assistant message: untouched:a"));
  // Index 4 follows system, user, assistant and the result of a, which makes it the message made
  // up for b.
  EXPECT_EQ(req[4].name, "read");  // the synthetic result names the call's tool
  EXPECT_EQ(h.size(), 11u);        // the history itself is untouched
}

TEST(BuildRequestTest, KeepsMessagesWithPartsOrCalls) {
  llm::Message parts;
  parts.role = "user";
  parts.content_parts.push_back(llm::Part::Text("look"));
  // The call x ends the history, so its result must be synthesized even though no message follows
  // it.
  std::vector<llm::Message> h = {Msg("system", ""), parts, Msg("user", ""), Assistant({"x"})};
  auto req = BuildRequest(h);
  ASSERT_EQ(req.size(), 4u);  // system kept even empty; the empty user message dropped
  EXPECT_EQ(req[1].content_parts.size(), 1u);
  // The dropped user message shifts the rest: system, parts, assistant, then the synthetic result
  // at index 3.
  EXPECT_EQ(req[3].tool_call_id, "x");
}

TEST(PruneResultTest, KeepsHeadAndTailAroundANote) {
  // Exactly at the limit the text is still returned whole.
  EXPECT_EQ(PruneResult(std::string(8192, 'a')), std::string(8192, 'a'));

  // Of the 5000 h bytes 904 fall into the gap along with all 3976 m bytes, which gives the 4880 in
  // the note; the tail is exactly the t bytes.
  std::string text = std::string(5000, 'h') + std::string(3976, 'm') + std::string(1024, 't');
  ASSERT_EQ(text.size(), 10000u);
  std::string out = PruneResult(text);
  const std::string note =
      "\n…[middle omitted: 4880 characters — page through with the tool's offset/limit "
      "parameters, or read the full-output file when the result names one]…\n";
  EXPECT_EQ(out, std::string(4096, 'h') + note + std::string(1024, 't'));

  // Cuts never split a character: the head moves back, the tail forward.
  std::string wide;
  while (wide.size() < 10000) wide += "漢";  // 3 bytes each
  // The loop stops at 3334 characters, or 10002 bytes, so neither 4096 nor 8978 is a character
  // boundary and both cuts have to move.
  std::string cut = PruneResult(wide);
  size_t note_at = cut.find("\n…[middle omitted: ");
  ASSERT_NE(note_at, std::string::npos);
  EXPECT_EQ(note_at, 4095u);  // 1365 whole characters
  EXPECT_EQ(cut.substr(0, 3), "漢");
  EXPECT_EQ(cut.substr(cut.size() - 3), "漢");
  // The closing "…\n" of the note takes 4 bytes, 3 for the ellipsis and 1 for the newline. What
  // remains is the tail, 1023 bytes here, and must hold whole 3-byte characters.
  EXPECT_EQ((cut.size() - cut.rfind("…\n") - 4) % 3, 0u);
}

TEST(DegradeImagesTest, ReplacesImagesWithTheOmissionText) {
  llm::Message mixed;
  mixed.role = "user";
  mixed.content_parts = {llm::Part::Text("see"), llm::Part::Image("image/png", "AA")};
  llm::Message only;
  only.role = "user";
  only.content_parts = {llm::Part::Image("image/png", "BB")};
  std::vector<llm::Message> h = {Msg("user", "plain"), mixed, only};

  EXPECT_TRUE(DegradeImages(h));
  // The text part keeps its place and the omission text is appended behind it.
  ASSERT_EQ(h[1].content_parts.size(), 2u);
  EXPECT_EQ(h[1].content_parts[0].text, "see");
  EXPECT_EQ(h[1].content_parts[1].text, kImageOmitted);
  // With the image as its sole part, the message ends up as plain content instead of a one-element
  // part list.
  EXPECT_TRUE(h[2].content_parts.empty());
  EXPECT_EQ(h[2].content, kImageOmitted);
  EXPECT_FALSE(DegradeImages(h));  // nothing left to degrade
}

TEST(HistoryTextsTest, InterruptedReplyAndSummaries) {
  EXPECT_EQ(InterruptedReply(" \n\t"), "");
  // Both the space and the newline after "sent" go before the note is attached.
  EXPECT_EQ(InterruptedReply("Half a sent \n"),
            "Half a sent\n\n[interrupted: this reply was cut off mid-stream by a cancellation; "
            "the text above was already shown to the user — do not repeat it verbatim, continue "
            "from where it stopped]");
  EXPECT_EQ(ResultSummary("\n\n  first line  \nsecond"), "first line");
  EXPECT_EQ(ResultSummary(" \n"), "(empty)");
  // The ellipsis comes on top of the 120 kept characters.
  EXPECT_EQ(ResultSummary(std::string(130, 'x')), std::string(120, 'x') + "…");
}

TEST(HistoryTextsTest, RewriteModelSentence) {
  // The closing newline matters, as it belongs to the suffix that the rewrite looks for.
  const std::string sys = "Intro.\nYou are a coding agent powered by the old-1 model.\n";
  EXPECT_EQ(RewriteModelSentence(sys, "new-2"),
            "Intro.\nYou are a coding agent powered by the new-2 model.\n");
  EXPECT_EQ(RewriteModelSentence("no sentence here", "m"), "no sentence here");
}

}  // namespace
}  // namespace qx::agent
