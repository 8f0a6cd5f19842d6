/*
 * Drives ModelPage with key presses and checks what it paints, reports and saves, with no
 * terminal, disk or network. Fixture stands in for the outside world: it keeps the settings text
 * in a string and records requested fetches without answering them. A test sets the file text,
 * builds the page from Deps(), sends keys through Press or Type, and then compares Screen(), the
 * page's getters and Json(). Fetch results arrive only when a test calls OnFetched with a recorded
 * id, so their order is under the test's control.
 */
#include "harness/tui/model_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/utf8.h"
#include "harness/term/text.h"

namespace qx::tui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using PageView = ModelPage::View;

// settings.json as a string (empty: no file), and the fetches the page
// started.
struct Fixture {
  std::string file;
  bool unreadable = false;
  // Counts only updates that got as far as writing, so 0 shows that the file text was not touched.
  int saves = 0;
  struct Fetch {
    uint64_t id;
    std::string name;
    std::string base_url;
    std::string api_key;
  };
  // In the order they were started, so fetches[1].id belongs to the second request.
  std::vector<Fetch> fetches;

  base::Result<config::Settings> Load() const {
    if (unreadable) return base::Fail("settings.json: permission denied");
    if (file.empty()) return config::Settings{};  // no file yet
    return config::ParseSettings(file);
  }
  ModelPageDeps Deps() {
    // The functions capture this, so the Fixture must outlive the page and stay where it is; the
    // tests declare it before the page for that reason.
    return {
        [this] { return Load(); },
        [this](const std::function<base::Status(config::Settings&)>& change) -> base::Status {
          // Loading again here applies the change to the current text, not to a copy the page took
          // earlier. Both early returns come before the write, so a failed load or change leaves
          // file and saves alone.
          auto s = Load();
          if (!s) return base::Fail(s.error());
          if (auto st = change(*s); !st) return st;
          ++saves;
          file = s->Serialize();
          return base::Ok();
        },
        [this](uint64_t id, const std::string& name, const config::Provider& p) {
          fetches.push_back({id, name, p.base_url, p.api_key});
        },
    };
  }
  // Needs text in file, either preset or saved, because an empty string is not a JSON document.
  base::Json Json() const { return base::Json::parse(file); }
};

// A token of one code point is typed; "space" is the space bar; anything
// else is a named key.
void Press(ModelPage& page, const std::vector<std::string>& keys) {
  for (const std::string& tok : keys) {
    // Tested before the length check: the space bar has a name of several code points but must
    // still carry a character. Other named keys carry 0.
    if (tok == "space") {
      page.Key({"space", U' '});
    } else if (base::RuneCount(tok) == 1) {
      page.Key({tok, base::DecodeRune(tok).first});
    } else {
      page.Key({tok, 0});
    }
  }
}

// Steps by whole code points, so a multi-byte character arrives as one key rather than as several
// broken ones.
void Type(ModelPage& page, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(text).substr(i));
    Press(page, {text.substr(i, n)});
    i += n;
  }
}

// Colours are stripped so that expectations can match text that spans several styles.
std::string Screen(const ModelPage& page, int w = 80, int h = 24) {
  std::string out;
  for (const auto& l : page.Paint(w, h).lines) out += term::StripANSI(l) + "\n";
  return out;
}

TEST(ModelPageTest, EmptySettingsAddAProvider) {
  Fixture fx;
  ModelPage page(fx.Deps());
  std::string s = Screen(page);
  EXPECT_THAT(s, HasSubstr("❯ ＋ 添加提供商"));
  EXPECT_THAT(s, Not(HasSubstr("个模型")));
  auto painted = page.Paint(80, 24);
  EXPECT_EQ(painted.lines.size(), 24u);
  EXPECT_EQ(painted.cursor_row, -1);

  Press(page, {"enter"});
  EXPECT_EQ(page.CurrentView(), PageView::kAddProvider);
  painted = page.Paint(80, 24);
  EXPECT_EQ(term::StripANSI(painted.lines[static_cast<size_t>(painted.cursor_row)]),
            "❯ 名称（如 deepseek）: ");

  // An empty base URL keeps the form open.
  Type(page, "deep!");
  // The first two enters move from the name to base_url and on to api_key; only the third, on the
  // last field, submits.
  Press(page, {"enter", "enter", "enter"});
  EXPECT_EQ(page.CurrentView(), PageView::kAddProvider);
  EXPECT_EQ(page.Message(), "名称与 base_url 不能为空");
  EXPECT_EQ(fx.saves, 0);

  // The refused submit left the focus on api_key, so one step up reaches base_url. The pasted text
  // ends in a line break, which must neither submit the form nor end up in the saved URL.
  Press(page, {"up"});
  page.Paste("http://127.0.0.1:9/v1\n");
  Press(page, {"tab"});
  Type(page, "sk-secret-9876");
  // The key is never painted in full.
  s = Screen(page);
  EXPECT_THAT(s, HasSubstr("❯ api_key（可空）: ••••9876"));
  EXPECT_THAT(s, Not(HasSubstr("secret")));
  Press(page, {"enter"});

  EXPECT_EQ(page.CurrentView(), PageView::kProviders);
  EXPECT_EQ(page.Message(), "已添加 deep!（回车进入选择默认模型）");
  base::Json j = fx.Json();
  EXPECT_EQ(j["providers"]["deep!"]["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(j["providers"]["deep!"]["api_key"], "sk-secret-9876");
  s = Screen(page);
  EXPECT_THAT(s, HasSubstr("❯   deep! — [http://127.0.0.1:9/v1]（0 个模型）"));
  EXPECT_THAT(s, Not(HasSubstr("sk-secret")));

  // Enter goes to the new provider's models and fetches them with its key.
  Press(page, {"enter"});
  EXPECT_EQ(page.CurrentView(), PageView::kModels);
  ASSERT_EQ(fx.fetches.size(), 1u);
  EXPECT_EQ(fx.fetches[0].name, "deep!");
  EXPECT_EQ(fx.fetches[0].api_key, "sk-secret-9876");
}

TEST(ModelPageTest, AddingAnExistingProviderWithoutAKeyKeepsIt) {
  Fixture fx;
  fx.file = R"({"providers":{"p":{"base_url":"http://old","api_key":"sk-keep"}}})";
  ModelPage page(fx.Deps());
  // The row for adding a provider comes after the existing ones, so with one provider it is one
  // step down.
  Press(page, {"down", "enter"});
  Type(page, "p");
  Press(page, {"enter"});
  Type(page, "http://new");
  // The second enter submits with api_key blank, which for an existing name means keeping the
  // stored key while base_url is replaced.
  Press(page, {"enter", "enter"});
  base::Json j = fx.Json();
  EXPECT_EQ(j["providers"]["p"]["base_url"], "http://new");
  EXPECT_EQ(j["providers"]["p"]["api_key"], "sk-keep");
}

TEST(ModelPageTest, FetchMergesAndChoosingAModelSetsTheDefault) {
  Fixture fx;
  fx.file =
      R"({"future_key":{"x":1},"providers":{"p":{"base_url":"http://u","models":["c","a"],"extra":true}}})";
  ModelPage page(fx.Deps());
  EXPECT_THAT(Screen(page), HasSubstr("❯   p — [http://u]（2 个模型）"));
  Press(page, {"enter"});
  ASSERT_EQ(page.CurrentView(), PageView::kModels);
  EXPECT_TRUE(page.Fetching());
  EXPECT_THAT(Screen(page), HasSubstr("⟳ 正在检测服务端模型（GET /models）…"));
  // The configured models can be seen while the fetch is still running, in file order.
  EXPECT_EQ(page.Shown(), (std::vector<std::string>{"c", "a"}));

  // A result of an older fetch is ignored.
  Press(page, {"r"});
  // Refetching does not wait for the pending request, so two ids are now outstanding and only the
  // newer one counts.
  ASSERT_EQ(fx.fetches.size(), 2u);
  page.OnFetched({fx.fetches[0].id, "p", {"stale"}, ""});
  EXPECT_TRUE(page.Fetching());
  page.OnFetched({fx.fetches[1].id, "p", {"b", "a"}, ""});
  EXPECT_FALSE(page.Fetching());
  // Fetched names come first in the server's order, followed by configured ones the server did not
  // list: b, a from the fetch, then c; the a found in both appears once.
  EXPECT_EQ(page.Shown(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(fx.Json()["providers"]["p"]["models"], base::Json::parse(R"(["b","a","c"])"));

  Press(page, {"down", "enter"});
  EXPECT_TRUE(page.Quit());
  EXPECT_EQ(page.Message(), "已设默认: p/a");
  base::Json j = fx.Json();
  EXPECT_EQ(j["default"], "p/a");
  // Keys this program does not know stay.
  EXPECT_EQ(j["future_key"]["x"], 1);
  EXPECT_EQ(j["providers"]["p"]["extra"], true);
}

TEST(ModelPageTest, FailedFetchKeepsConfiguredModels) {
  Fixture fx;
  fx.file = R"({"providers":{"p":{"base_url":"http://u","models":["m1"]}}})";
  ModelPage page(fx.Deps());
  Press(page, {"enter"});
  // The error is far longer than the 60 columns painted below, so it has to be cut with an
  // ellipsis.
  page.OnFetched({fx.fetches[0].id, "p", {}, "connection refused " + std::string(200, 'x')});
  std::string s = Screen(page, 60);
  EXPECT_THAT(s, HasSubstr(" 检测失败: connection refused"));
  EXPECT_THAT(s, HasSubstr("…"));
  EXPECT_THAT(s, Not(HasSubstr("正在检测")));
  EXPECT_EQ(page.Shown(), (std::vector<std::string>{"m1"}));
  Press(page, {"enter"});
  EXPECT_EQ(fx.Json()["default"], "p/m1");
}

TEST(ModelPageTest, ModelsViewActions) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    PageView view;
    std::string models;  // the provider's models in the file, "-" when deleted
    std::string def;
  };
  // With two models the rows of p are b, d, refetch, type a name, delete, numbered 0 to 4. Three
  // downs therefore reach the name field and four reach delete. The cases with an extra up or a
  // fifth down land on delete too, because the selection stops at both ends instead of wrapping.
  const std::string file =
      R"({"default":"p/b","providers":{"p":{"base_url":"http://u","models":["b","d"]},"q":{"base_url":"http://q"}}})";
  const std::vector<Case> cases = {
      {"type a model",
       {"enter", "down", "down", "down", "enter", "a", "enter"},
       PageView::kModels,
       R"(["b","d","a"])",
       "p/b"},
      {"blank model name",
       {"enter", "down", "down", "down", "enter", "space", "enter"},
       PageView::kModels,
       R"(["b","d"])",
       "p/b"},
      {"esc leaves the name field",
       {"enter", "down", "down", "down", "enter", "a", "esc"},
       PageView::kModels,
       R"(["b","d"])",
       "p/b"},
      {"delete clears the default",
       {"enter", "down", "down", "down", "down", "enter", "y"},
       PageView::kProviders,
       "-",
       ""},
      {"delete declined",
       {"enter", "up", "down", "down", "down", "down", "enter", "n"},
       PageView::kModels,
       R"(["b","d"])",
       "p/b"},
      {"delete with esc",
       {"enter", "down", "down", "down", "down", "down", "enter", "esc"},
       PageView::kModels,
       R"(["b","d"])",
       "p/b"},
      {"esc back to providers", {"enter", "esc"}, PageView::kProviders, R"(["b","d"])", "p/b"},
      {"refetch row", {"enter", "down", "down", "enter"}, PageView::kModels, R"(["b","d"])", "p/b"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.file = file;
    ModelPage page(fx.Deps());
    Press(page, c.keys);
    EXPECT_EQ(page.CurrentView(), c.view) << c.name;
    base::Json j = fx.Json();
    if (c.models == "-") {
      EXPECT_FALSE(j["providers"].contains("p")) << c.name;
    } else {
      // A missing list counts as an empty one, so the comparison does not depend on the key being
      // present.
      EXPECT_EQ(j["providers"]["p"].value("models", base::Json::array()),
                base::Json::parse(c.models))
          << c.name;
    }
    // A removed default reads as the empty string, which is what the delete case expects.
    EXPECT_EQ(j.value("default", ""), c.def) << c.name;
    EXPECT_FALSE(page.Quit()) << c.name;
  }
}

TEST(ModelPageTest, TypedModelIsShownSorted) {
  Fixture fx;
  fx.file = R"({"providers":{"p":{"base_url":"http://u","models":["b","d"]}}})";
  ModelPage page(fx.Deps());
  Press(page, {"enter", "down", "down", "down", "enter"});
  EXPECT_EQ(page.CurrentView(), PageView::kInputModel);
  auto painted = page.Paint(80, 24);
  EXPECT_EQ(term::StripANSI(painted.lines[static_cast<size_t>(painted.cursor_row)]), "  模型名: ");
  Type(page, "c");
  Press(page, {"enter"});
  // A typed name is sorted in for display, while the file gets it appended, as the "type a model"
  // case above shows with b, d, a.
  EXPECT_EQ(page.Shown(), (std::vector<std::string>{"b", "c", "d"}));
  // The one fetch comes from entering the view; adding a name by hand starts no other.
  EXPECT_EQ(fx.fetches.size(), 1u);
}

TEST(ModelPageTest, UnreadableSettingsAreNeverOverwritten) {
  Fixture fx;
  fx.unreadable = true;
  ModelPage page(fx.Deps());
  // A failed load at construction still gives a usable page, just with no providers listed.
  EXPECT_THAT(Screen(page), HasSubstr("❯ ＋ 添加提供商"));
  Press(page, {"enter", "p", "enter"});
  Type(page, "http://u");
  Press(page, {"enter", "enter"});
  EXPECT_EQ(page.Message(), "保存失败: settings.json: permission denied");
  // The form stays open after the failed save, so the user can try again.
  EXPECT_EQ(page.CurrentView(), PageView::kAddProvider);
  EXPECT_EQ(fx.saves, 0);
}

TEST(ModelPageTest, QuitKeys) {
  struct Case {
    std::vector<std::string> keys;
    bool quit;
  };
  const std::vector<Case> cases = {
      {{"q"}, true},
      {{"esc"}, true},
      {{"ctrl+c"}, true},
      {{"enter", "ctrl+c"}, true},
      {{"enter", "q"}, false},  // typed into the name field
      {{"enter", "esc", "q"}, true},
  };
  for (const auto& c : cases) {
    Fixture fx;
    ModelPage page(fx.Deps());
    Press(page, c.keys);
    EXPECT_EQ(page.Quit(), c.quit) << c.keys.size();
  }
}

TEST(ModelPageTest, LongListsAreWindowed) {
  Fixture fx;
  base::Json models = base::Json::array();
  // Names run from m100 to m139, so the number gives the row: 20 downs from the top select m120.
  for (int i = 0; i < 40; ++i) models.push_back("m" + std::to_string(100 + i));
  base::Json j = {{"providers", {{"p", {{"base_url", "http://u"}, {"models", models}}}}}};
  fx.file = j.dump();
  ModelPage page(fx.Deps());
  Press(page, {"enter"});
  for (int i = 0; i < 20; ++i) Press(page, {"down"});
  // Sixteen lines cannot hold 40 models, and a selection in the middle hides some on both sides,
  // so both markers must show.
  auto painted = page.Paint(40, 16);
  EXPECT_EQ(painted.lines.size(), 16u);
  std::string s;
  for (const auto& l : painted.lines) s += term::StripANSI(l) + "\n";
  EXPECT_THAT(s, HasSubstr("  ↑ …"));
  EXPECT_THAT(s, HasSubstr("  ↓ …"));
  EXPECT_THAT(s, HasSubstr("❯ m120"));
  EXPECT_THAT(s, Not(HasSubstr("m100")));
}

}  // namespace
}  // namespace qx::tui
