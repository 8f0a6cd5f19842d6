/*
 * Checks the web search from its smallest parts up to the whole tool. The link cleaner, the
 * HTML-to-text step and the page parser run on literal tables and saved pages; the tool tests then
 * run against a fake search server in the same process. A test first gives the fake its canned
 * replies, keyed by query, then makes the call and compares the returned text in full or in part.
 * The fake also logs the requests it gets, which is how the tests prove what was asked, in which
 * order, and what was not asked.
 */
#include "harness/tools/web_search.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/fakesearch/fake_search.h"

namespace qx::tools {
namespace {

// Without QX_SOURCE_DIR the path starts at the working directory, so the tests must then run from
// the source root. EXPECT is used because gtest's ASSERT macros need a function returning void; a
// missing file is recorded as a failure and the test goes on with an empty page.
std::string Fixture(std::string_view name) {
  const char* src = std::getenv("QX_SOURCE_DIR");
  std::string root = src ? src : ".";
  auto text = base::ReadFile(root + "/harness/tools/testdata/" + std::string(name));
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// The scheme is judged after decoding: a redirect whose uddg value decodes to a javascript: or
// file: address gives "" just as the bare link does.
TEST(WebSearchTest, CleanDdgUrl) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fp%3Fq%3Dx%2By&amp;rut=1",
       "https://a.example/p?q=x y"},
      {"https://duckduckgo.com/l/?kh=-1&uddg=http%3A%2F%2Fb.example%2F", "http://b.example/"},
      {"//example.org/path", "https://example.org/path"},
      {"https://duckduckgo.com/y.js?ad_domain=x", ""},
      {"javascript:alert(1)", ""},
      {"data:text/html,hi", ""},
      {"file:///etc/passwd", ""},
      {"//duckduckgo.com/l/?uddg=javascript%3Aalert(1)", ""},
      {"//duckduckgo.com/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd", ""},
      // No usable uddg value: the link itself is judged.
      {"https://duckduckgo.com/l/?uddg=&x=1", "https://duckduckgo.com/l/?uddg=&x=1"},
      {"https://duckduckgo.com/l/?uddg=%zz", "https://duckduckgo.com/l/?uddg=%zz"},
      {"ftp://files.example", ""},
      {"  <b>https://t.example</b> ", "https://t.example"},
  };
  for (auto [href, want] : cases) EXPECT_EQ(CleanDdgUrl(href), want) << href;
}

TEST(WebSearchTest, HtmlText) {
  // Decoding happens once and after tags are removed. "&amp;lt;" therefore ends as "&lt;" and not
  // "<", and "&lt;b&gt;" becomes a visible "<b>" that is not stripped as a tag. Names are
  // case-sensitive, and unknown ones such as "&copy;" pass through.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a <b>bold</b> <i class=\"x\">word</i>\n", "a bold word"},
      {"&amp;lt; &lt;&gt;&quot;&#x27;&#39;&nbsp;&#x2F;", "&lt; <>\"'' /"},
      {"&copy; &AMP; &", "&copy; &AMP; &"},
      {"&lt;b&gt;kept&lt;/b&gt;", "<b>kept</b>"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(HtmlText(in), want) << in;
}

TEST(WebSearchTest, ResultPages) {
  // Links and snippets pair by position, counting links that are dropped.
  auto lite = ParseResultPage(Fixture("search_lite.html"), /*lite=*/true);
  // A fatal check, because the lines below index into the vector.
  ASSERT_EQ(lite.size(), 3u);
  EXPECT_EQ(lite[0].url, "https://example.com/guide?a=1&b=two words");
  EXPECT_EQ(lite[0].title, "Build cache guide & tips");
  EXPECT_EQ(lite[0].snippet, "How to keep a build cache warm 'across' clones <fast>.");
  EXPECT_EQ(lite[1].url, "https://docs.example.org/cache");
  // Trimming touches the ends alone; a line break inside a snippet survives with its indentation.
  EXPECT_EQ(lite[1].snippet, "Reference\n      for the cache.");
  EXPECT_EQ(lite[2].url, "http://plain.example.net/last");
  // A link with no snippet after it still counts as a hit.
  EXPECT_EQ(lite[2].snippet, "");

  auto html = ParseResultPage(Fixture("search_html.html"), /*lite=*/false);
  ASSERT_EQ(html.size(), 2u);
  EXPECT_EQ(html[0].url, "https://wiki.example.com/Fallback_(page)");
  EXPECT_EQ(html[0].title, "Fallback \"page\"");
  EXPECT_EQ(html[0].snippet, "The fallback page's text & more.");
  EXPECT_EQ(html[1].title, "Second");

  // Each pattern reads only its own page's form.
  EXPECT_TRUE(ParseResultPage(Fixture("search_html.html"), true).empty());
  EXPECT_TRUE(ParseResultPage(Fixture("search_lite.html"), false).empty());
}

// A fresh fake server is started for each test, so replies and the request log do not leak between
// tests. The three endpoints share one base address, and the log's endpoint field tells them
// apart.
class WebSearchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body against a server that is not
    // there.
    ASSERT_TRUE(fake_.Start());
    ep_ = SearchEndpoints{fake_.Base(), fake_.Base(), fake_.Base()};
  }
  // Folds success and failure into one string, so a single comparison covers both.
  std::string Call(std::string_view args) {
    auto r = WebSearchTool(ep_, base::Background(), args);
    return r ? r->text : "error: " + r.error().Message();
  }
  std::vector<std::string> Endpoints() {
    std::vector<std::string> out;
    for (const auto& r : fake_.Requests()) out.push_back(r.endpoint + ":" + r.query);
    return out;
  }

  fake::FakeSearch fake_;
  SearchEndpoints ep_;
};

// Closes the text of a successful search, with or without sources.
constexpr std::string_view kTail =
    "\nuse the returned source snippets when available and cite the relevant URLs as markdown "
    "links";

// Arguments are checked before the network is used: a missing list, an empty one and five queries
// against the limit of four each fail with the request log still empty.
TEST_F(WebSearchToolTest, ArgumentErrorsSendNothing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "error: queries array is required (1-4 non-empty search queries)"},
      {R"({"queries":[]})", "error: queries array is required (1-4 non-empty search queries)"},
      {R"({"queries":["a","b","c","d","e"]})", "error: queries accepts at most 4 items"},
  };
  for (auto [args, want] : cases) EXPECT_EQ(Call(args), want) << args;
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(WebSearchToolTest, AnswerOnly) {
  fake_.SetAnswer("speed of light", R"({"AbstractText":"  299792458 m/s ","Answer":"x"})");
  // The reply is registered under the trimmed query, so the padded one matches only if the tool
  // trims it before asking. AbstractText wins over Answer, and an answer without any source is
  // still a success.
  EXPECT_EQ(Call(R"({"queries":["  speed of light "]})"),
            "answer: 299792458 m/s\n\nsources (0):\n" + std::string(kTail));
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // the answer, then lite and html with no links
  EXPECT_EQ(reqs[0].endpoint, "answer");
  EXPECT_EQ(reqs[0].query, "speed of light");
  EXPECT_EQ(reqs[1].content_type, "application/x-www-form-urlencoded");
  for (const auto& r : reqs) EXPECT_EQ(r.user_agent, kSearchUserAgent);
}

TEST_F(WebSearchToolTest, AnswerRules) {
  struct Case {
    std::string body;
    bool found;
  };
  // Keys match in any letter case. An Answer that looks like a formula or a JSON object is
  // refused, and one that is not a string at all discards the reply, even beside a usable
  // AbstractText.
  const std::vector<Case> cases = {
      {R"({"AbstractText":"","Answer":"42"})", true},
      {R"({"abstracttext":"lower-case keys"})", true},
      {R"({"AbstractText":"","Answer":"f(x) = 2"})", false},
      {R"({"AbstractText":"","Answer":"{\"a\":1}"})", false},
      {R"({"AbstractText":"kept","Answer":{"from":"calculator"}})", false},
      {R"(["not", "an object"])", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    fake_.SetAnswer("q", c.body);
    EXPECT_EQ(DdgAnswer(base::Background(), "q", ep_).has_value(), c.found) << c.body;
  }
}

TEST_F(WebSearchToolTest, LiteFirstThenHtmlAndMerging) {
  fake_.SetLite("first", Fixture("search_lite.html"));
  fake_.SetHtml("first", Fixture("search_html.html"));  // never asked
  fake_.SetHtml("second", Fixture("search_html.html"));
  fake_.SetHtml("third", Fixture("search_html.html"));  // all seen already
  // The count of five is three from lite for "first", two from html for "second" and none from
  // "third", whose links were already listed. The blank query sends nothing.
  std::string got = Call(R"({"queries":["first"," ","second","third"]})");
  EXPECT_EQ(got,
            "sources (5):\n"
            "1. [Build cache guide & tips](https://example.com/guide?a=1&b=two words)\n"
            "   How to keep a build cache warm 'across' clones <fast>.\n"
            "2. [Docs: cache](https://docs.example.org/cache)\n"
            "   Reference\n      for the cache.\n"
            "3. [Last](http://plain.example.net/last)\n"
            "4. [Fallback \"page\"](https://wiki.example.com/Fallback_(page))\n"
            "   The fallback page's text & more.\n"
            "5. [Second](https://second.example.com/x)\n"
            "   Second snippet.\n" +
                std::string(kTail));
  EXPECT_EQ(Endpoints(), (std::vector<std::string>{"answer:first", "lite:first", "answer:second",
                                                   "lite:second", "html:second", "answer:third",
                                                   "lite:third", "html:third"}));
}

TEST_F(WebSearchToolTest, ShowsTwelveOfAllAndClipsSnippets) {
  std::string page;
  for (int i = 1; i <= 14; ++i) {
    page += fmt::format(
        "<a class=\"result-link\" href=\"https://r{}.example/\">R{}</a>"
        "<td class=\"result-snippet\">{}</td>\n",
        i, i, std::string(250, 's'));
  }
  fake_.SetLite("many", page);
  // The heading counts the 14 hits found while the list stops at 12, and a snippet of 250
  // characters is cut to 200 plus an ellipsis.
  std::string got = Call(R"({"queries":["many"]})");
  EXPECT_TRUE(got.starts_with("sources (14):\n1. [R1](https://r1.example/)\n   " +
                              std::string(200, 's') + "…\n"));
  EXPECT_NE(got.find("12. [R12]"), std::string::npos);
  EXPECT_EQ(got.find("13. [R13]"), std::string::npos);
}

TEST_F(WebSearchToolTest, NoResults) {
  fake_.SetAnswer("a", R"js({"AbstractText":"","Answer":"(ignored)"})js");
  // The error repeats the queries as they were given, joined by "; ", so the blank one shows as a
  // gap. The parenthesised Answer was refused, which leaves nothing to report.
  EXPECT_EQ(Call(R"({"queries":["a"," ","b"]})"),
            "error: no results found for: a;  ; b (the search backend may be unreachable or "
            "rate-limited; report this and continue without web data)");
  // An unreachable backend ends the same way.
  SearchEndpoints dead{"http://127.0.0.1:1", "http://127.0.0.1:1", "http://127.0.0.1:1"};
  // A failed connection is not reported on its own; it ends in the same no-results error, of which
  // only the beginning is compared.
  auto r = WebSearchTool(dead, base::Background(), R"({"queries":["x"]})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("no results found for: x ("));
}

}  // namespace
}  // namespace qx::tools
