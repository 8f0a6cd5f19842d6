/*
 * Exercises the registry with small lambda handlers, bound to real catalogue names where a
 * built-in is needed, since Register aborts on others. The registry tests go from what is offered
 * and refused, through wire texts and their use by several threads, to what Execute makes of each
 * kind of handler outcome. The last four tests leave the registry out and check the argument
 * decoder, the answer writer, NoopHost and the JSON form of questions. Each test builds its own
 * objects, so the tests need no order.
 */
#include "base/json_value.h"
#include "harness/tools/registry.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "harness/llm/wire.h"
#include "harness/llm/wire_testutil.h"
#include "harness/tools/catalogue.h"
#include "harness/tools/host.h"
#include "harness/tools/result.h"

namespace qx::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

Handler Returns(std::string text) {
  return [text](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    return TextResult(text);
  };
}

std::vector<std::string> Names(const std::vector<llm::Tool>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(RegistryTest, UnknownBuiltinStopsTheProgram) {
  Registry reg;
  // The statement runs in a child process, which must die with this text on stderr; the registry
  // of this process stays unchanged.
  EXPECT_DEATH(reg.Register("no_such_tool", Returns("x")),
               "tools: unknown tool in spec: no_such_tool");
}

TEST(RegistryTest, DefsListCatalogueToolsInOrderThenOthersByName) {
  Registry reg;
  // Registered out of catalogue order, and the plugins out of name order, so neither expected
  // order could come from registration order.
  reg.Register("write", Returns("w"));
  reg.Register("bash", Returns("b"));
  reg.Register("read", Returns("r"));
  ASSERT_TRUE(reg.RegisterCustom("zeta_plugin", "z", R"({"type":"object"})", Returns("z")));
  ASSERT_TRUE(reg.RegisterClient("alpha_client", "a", R"({"type":"object"})"));
  ASSERT_TRUE(reg.RegisterCustom("mid_plugin", "m", "{}", Returns("m")));

  EXPECT_THAT(reg.Registered(),
              ElementsAre("bash", "read", "write", "alpha_client", "mid_plugin", "zeta_plugin"));
  auto defs = reg.Defs();
  EXPECT_THAT(Names(defs),
              ElementsAre("bash", "read", "write", "alpha_client", "mid_plugin", "zeta_plugin"));
  // Built-in definitions come from the catalogue, the others from their
  // registration.
  EXPECT_EQ(defs[1].description, FindCatalogueTool("read")->description);
  EXPECT_EQ(defs[1].parameters, FindCatalogueTool("read")->parameters);
  EXPECT_EQ(defs[5].description, "z");
  EXPECT_EQ(defs[5].parameters, R"({"type":"object"})");

  // A disabled tool keeps its handler but is neither offered nor run.
  reg.Disable({"read", "mid_plugin"});
  EXPECT_THAT(Names(reg.Defs()), ElementsAre("bash", "write", "alpha_client", "zeta_plugin"));
  EXPECT_FALSE(reg.Has("read"));
  // No tool is registered again here: handlers and definitions survived being disabled, so the
  // full list returns.
  reg.EnableAll();
  EXPECT_THAT(Names(reg.Defs()),
              ElementsAre("bash", "read", "write", "alpha_client", "mid_plugin", "zeta_plugin"));
}

TEST(RegistryTest, RegistrationErrors) {
  Registry reg;
  // Held as a custom tool so that the last row has a name to collide with; a client tool may not
  // displace it.
  ASSERT_TRUE(reg.RegisterCustom("plugin_tool", "p", "{}", Returns("p")));
  struct Case {
    std::string name;
    bool client;
    std::string want;
  };
  const Case cases[] = {
      {"", false, "tools: custom tool definition needs a name"},
      {"read", false, "tools: custom tool name conflicts with spec: read"},
      {"", true, "tools: client tool definition needs a name"},
      {"bash", true, "tools: client tool name conflicts with spec: bash"},
      {"plugin_tool", true, "tools: tool already registered: plugin_tool"},
  };
  for (const auto& c : cases) {
    auto st = c.client ? reg.RegisterClient(c.name, "d", "{}")
                       : reg.RegisterCustom(c.name, "d", "{}", Returns("x"));
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(RegistryTest, ClientToolDeclaredTwiceKeepsOneDefinition) {
  Registry reg;
  ASSERT_TRUE(reg.RegisterClient("lookup", "first", "{}"));
  // The second call passes because the name is held by a client tool; it overwrites the entry
  // rather than adding one.
  ASSERT_TRUE(reg.RegisterClient("lookup", "second", R"({"type":"object"})"));
  auto defs = reg.Defs();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].description, "second");
  EXPECT_TRUE(reg.IsClient("lookup"));
  // Its handler only says it is not run here.
  EXPECT_EQ(reg.Execute(base::Background(), "lookup", "{}").text, kClientToolText);
  // The client mark stays in the set; IsClient answers false because it looks at the disabled
  // names first.
  reg.Disable({"lookup"});
  EXPECT_FALSE(reg.IsClient("lookup"));
}

TEST(RegistryTest, DefinitionsCarryTheirWireTextUntilReplaced) {
  Registry reg;
  reg.Register("read", Returns("r"));
  ASSERT_TRUE(reg.RegisterCustom("plugin", "v1", R"({ "type" : "object" })", Returns("p")));
  ASSERT_TRUE(reg.RegisterClient("client", "c", ""));
  ASSERT_TRUE(reg.RegisterCustom("broken", "b", "{oops", Returns("b")));
  // Returns null both for a name not offered and for a definition with no text, so check it before
  // dereferencing.
  auto wire_of = [&](std::string_view name) {
    for (const auto& d : reg.Defs()) {
      if (d.name == name) return d.wire;
    }
    return std::shared_ptr<const std::string>();
  };
  // The loop takes each definition by value, so clearing the wire leaves the registry alone and
  // gives ToolWire only the other fields to write from. kept holds the registered text for
  // comparison.
  for (llm::Tool d : reg.Defs()) {
    auto kept = d.wire;
    d.wire.reset();
    auto want = llm::ToolWire(d);
    if (d.name == "broken") {
      // Left to fail in the request body, as it always did.
      EXPECT_FALSE(want);
      EXPECT_FALSE(kept);
      continue;
    }
    ASSERT_TRUE(want) << d.name;
    ASSERT_TRUE(kept) << d.name;
    EXPECT_EQ(*kept, *want) << d.name;
  }
  // Built-in texts are written once per process, not per registry.
  EXPECT_EQ(wire_of("read"), FindCatalogueTool("read")->wire);

  // Other changes keep a definition's text; registering it again replaces it.
  auto first = wire_of("plugin");
  reg.Register("bash", Returns("b"));
  reg.Disable({"read"});
  // Compares pointers, not characters: both calls above rebuilt the list, yet each rebuild copied
  // the stored definition along with its shared text.
  EXPECT_EQ(wire_of("plugin"), first);
  ASSERT_TRUE(reg.RegisterCustom("plugin", "v2", "{}", Returns("p")));
  ASSERT_TRUE(wire_of("plugin"));
  EXPECT_NE(wire_of("plugin")->find(R"("description":"v2")"), std::string::npos);
}

TEST(RegistryTest, BodiesMatchTheirDefinitionsWhileToolsAreReplaced) {
  // Sub-agents build request bodies from one registry while a plugin
  // replaces its tool: each body must carry the texts of the definitions it
  // was built from.
  Registry reg;
  reg.Register("read", Returns("r"));
  ASSERT_TRUE(reg.RegisterCustom("plugin", "v0", "{}", Returns("p")));
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&reg] {
      for (int i = 0; i < 200; i++) {
        // One snapshot feeds both builders. Asking the registry twice could straddle a
        // replacement, giving v7 in one body and v8 in the other with nothing wrong.
        auto defs = reg.SharedDefs();
        auto got = llm::BuildRequestBody({"m"}, {}, *defs);
        auto want = llm::TreeRequestBody({"m"}, {}, *defs);
        ASSERT_TRUE(got);
        ASSERT_TRUE(want);
        ASSERT_EQ(*got, *want);
      }
    });
  }
  for (int i = 1; i <= 200; i++) {
    // Description and schema change together, such as v7 with x 7, so a wire text left over from
    // another registration would make the two bodies differ.
    std::string schema = R"({"type":"object","x":)" + std::to_string(i) + "}";
    EXPECT_TRUE(reg.RegisterCustom("plugin", "v" + std::to_string(i), schema, Returns("p")));
  }
  // The readers hold a reference to reg, so they must finish before it goes out of scope.
  for (auto& t : readers) t.join();
}

TEST(RegistryTest, ExecuteTurnsEveryFailureIntoAResult) {
  Registry reg;
  reg.Register("read", Returns("contents"));
  reg.Register("grep", [](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    return base::Fail("bad pattern");
  });
  // A successful return carrying only err: Execute has to supply the text from it.
  reg.Register("glob", [](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    Result r;
    r.err = "nothing matched";
    return r;
  });
  reg.Register("write", [](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    return Result{};
  });
  reg.Register("edit", [](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    throw std::runtime_error("index out of range");
  });
  // An int isn't a std::exception, so this reaches the catch-all handler and its fixed message.
  reg.Register("bash",
               [](const base::ContextPtr&, std::string_view) -> base::Result<Result> { throw 42; });
  reg.Register("read_image", [](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    Result r;
    r.images.push_back(Image{"image/png", "AAAA"});
    return r;
  });
  // write is disabled for the whole table and enabled afterwards, which lets one handler show both
  // the unknown-tool answer and the empty result.
  reg.Disable({"write"});

  struct Case {
    std::string name;
    std::string text;
    std::string err;
  };
  // Six of the seven handlers, without write, in catalogue order rather than the order they were
  // registered.
  const std::string unknown_list = "[bash edit glob grep read read_image]";
  const Case cases[] = {
      {"read", "contents", ""},
      {"grep", "error: bad pattern", "bad pattern"},
      {"glob", "error: nothing matched", "nothing matched"},
      {"edit", "error: tool \"edit\" panicked: index out of range",
       "error: tool \"edit\" panicked: index out of range"},
      {"bash", "error: tool \"bash\" panicked: unknown exception",
       "error: tool \"bash\" panicked: unknown exception"},
      {"nope", "error: unknown tool \"nope\", available: " + unknown_list,
       "error: unknown tool \"nope\", available: " + unknown_list},
      // Disabled tools are unknown and not listed.
      {"write", "error: unknown tool \"write\", available: " + unknown_list,
       "error: unknown tool \"write\", available: " + unknown_list},
  };
  for (const auto& c : cases) {
    Result r = reg.Execute(base::Background(), c.name, "{}");
    EXPECT_EQ(r.text, c.text) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }

  reg.EnableAll();
  // The handler returned neither text, error nor image, the one combination that gets the
  // placeholder.
  EXPECT_EQ(reg.Execute(base::Background(), "write", "{}").text, "(no output)");
  Result img = reg.Execute(base::Background(), "read_image", "{}");
  EXPECT_EQ(img.text, "");  // an image-only result keeps its empty text
  ASSERT_EQ(img.images.size(), 1u);
}

TEST(RegistryTest, ErrorWithPartialTextDropsTheText) {
  // A handler that failed part-way: the error wins over whatever it wrote.
  Registry reg;
  reg.Register("read", [](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    return base::Fail("disk gone");
  });
  // A failed base::Result carries no Result, so Execute builds this one from the message alone.
  Result r = reg.Execute(base::Background(), "read", "{}");
  EXPECT_EQ(r.text, "error: disk gone");
  EXPECT_TRUE(r.images.empty());
}

TEST(RegistryTest, HandlersMayUseTheRegistry) {
  // Execute releases its lock before the handler runs: a handler that
  // registers or lists tools must not deadlock.
  Registry reg;
  reg.Register("skill", [&reg](const base::ContextPtr&, std::string_view) -> base::Result<Result> {
    // Needs the write lock. std::shared_mutex doesn't allow that from a thread already holding it
    // shared, so a lock kept by Execute could hang here.
    auto st = reg.RegisterCustom("late_tool", "", "{}", Returns("late"));
    if (!st) return base::Fail(st.error());
    return TextResult(base::FormatList(reg.Registered()));
  });
  // The name just added is already listed: registration publishes before it returns. skill comes
  // first as a catalogue name.
  EXPECT_EQ(reg.Execute(base::Background(), "skill", "{}").text, "[skill late_tool]");
  EXPECT_EQ(reg.Execute(base::Background(), "late_tool", "{}").text, "late");
}

TEST(DecodeJSONTest, ArgumentTexts) {
  auto empty = DecodeJSON("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_object() && empty->empty());
  auto blanks = DecodeJSON(" \n\t ");
  ASSERT_TRUE(blanks);
  EXPECT_TRUE(blanks->is_object() && blanks->empty());

  // The message quotes the arguments as received: the leading blank is kept and inner quotes are
  // escaped.
  auto bad = DecodeJSON(" {\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              ::testing::StartsWith("invalid arguments \" {\\\"a\\\": \": "));

  // Number parameters decode as integers: a fraction fails.
  auto read_offset = [](std::string_view args) {
    long long offset = 0;
    auto st =
        DecodeJSON(args, [&](const base::Json& j) { return base::JsonGet(j, "offset", offset); });
    return st ? std::to_string(offset) : st.error().Message();
  };
  EXPECT_EQ(read_offset(R"({"offset": 3})"), "3");
  // 1.5 is valid JSON, so here the callback fails, and DecodeJSON must wrap that error in the same
  // prefix as a syntax error.
  EXPECT_THAT(read_offset(R"({"offset": 1.5})"),
              ::testing::StartsWith("invalid arguments \"{\\\"offset\\\": 1.5}\": "));
  EXPECT_THAT(read_offset("[1]"), HasSubstr("invalid arguments"));
}

TEST(MarshalAnswersTest, KeysInOrderAndListValues) {
  Answers a;
  // Inserted before areas, to show that the output order comes from the keys.
  a["mode"] = "fast";
  a["areas"] = base::Json::array({"ui", "db"});
  auto text = MarshalAnswers(a);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"areas":["ui","db"],"mode":"fast"})");
}

TEST(NoopHostTest, NobodyToAskApprovalsFollowAutoApprove) {
  std::vector<std::string> events;
  NoopHost strict(false, [&](std::string_view k, std::string_view d) {
    events.push_back(std::string(k) + "=" + std::string(d));
  });
  NoopHost lenient(true);
  auto ctx = base::Background();

  auto answers = strict.AskUser(ctx, {Question{"q", "why?", "", {}, false}});
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().Message(),
            "no interactive user is available in this session; proceed without asking, state "
            "assumptions in the final answer");

  EXPECT_FALSE(strict.ApproveEscalation(ctx, "bash", "/x", "danger-full-access", "j").approved);
  EXPECT_TRUE(lenient.ApproveEscalation(ctx, "bash", "/x", "danger-full-access", "j").approved);
  EXPECT_EQ(lenient.ApproveEscalation(ctx, "bash", "/x", "p", "j").grant_dir, "");

  PlanDecision refused = strict.ApprovePlan(ctx, "# plan");
  EXPECT_FALSE(refused.approved);
  EXPECT_EQ(refused.feedback,
            "plan approval is unavailable without an interactive user; continue planning or "
            "finish with a summary");
  EXPECT_TRUE(lenient.ApprovePlan(ctx, "# plan").approved);

  // Even strict allows ordinary tool calls; its refusals above are for escalations and plans.
  EXPECT_TRUE(strict.ApproveTool(ctx, "bash", "{}").approved);

  strict.NotifyEvent("tool", "read x");
  lenient.NotifyEvent("tool", "ignored");
  EXPECT_THAT(events, ElementsAre("tool=read x"));
}

TEST(QuestionTest, JsonFormOmitsEmptyFields) {
  Question q{"pick", "Which?", "", {{"A (Recommended)", ""}, {"B", "slower"}}, false};
  // Absent here are the empty header, the false multi_select and the empty description of the
  // first option. The j delimiter is needed because the text contains )" after Recommended, which
  // would end a plain raw string.
  EXPECT_EQ(base::JsonWrite(QuestionToJson(q)),
            R"j({"id":"pick","question":"Which?","options":[{"label":"A (Recommended)"},)j"
            R"j({"label":"B","description":"slower"}]})j");
  auto back = QuestionFromJson(QuestionToJson(Question{"x", "y", "H", {}, true}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, "H");
  EXPECT_TRUE(back->multi_select);
  // A numeric id is refused rather than converted to text.
  EXPECT_FALSE(QuestionFromJson(base::Json::parse(R"({"id": 3})")));
}

}  // namespace
}  // namespace qx::tools
