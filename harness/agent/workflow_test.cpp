/*
 * Checks the schema and answer helpers with tables of cases, then runs scripts through the
 * workflow tool as a tool call of the root agent. RunFlow wraps a script in its arguments and
 * gives back the result text, where a failure shows as text beginning with "error: ". A Tree takes
 * its model as a C++ function, so a test decides what sub-agents answer, how long they take and
 * whether they fail. Counting is such a model with counters, and Phases records emitted events;
 * both are touched from several threads, hence the atomics and the lock.
 */
#include "base/json_value.h"
#include "harness/agent/workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "harness/agent/subagent_testutil.h"

namespace qx::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::LastUser;
using testutil::TextReply;
using testutil::Tree;

// Dereferences the parse result unchecked, so the text must be valid JSON.
base::Json J(std::string_view text) { return *base::JsonParse(text); }

// Error texts are compared whole, so a change of wording in the validator has to be made here too.
TEST(ValidateSchema, EveryRule) {
  struct Case {
    std::string value, schema, error;  // empty error: accepted
  };
  // Some rows pin down less obvious rules. Key order does not matter to const, 2.0 counts as an
  // integer because it is whole, and 1 fits both number and integer, so oneOf counts two matches.
  // The keywords properties and items demand an object and an array even where no type is given.
  std::vector<Case> cases = {
      {R"({"a":1})", "{}", ""},
      {"1", R"({"format":"x"})",
       "schema key \"format\" is not allowed (only "
       "type/properties/required/additionalProperties/items/enum/const/oneOf)"},
      {R"({"b":2,"a":1})", R"({"const":{"a":1,"b":2}})", ""},
      {R"({"a":1})", R"({"const":{"a":2}})", "value does not equal const"},
      {R"("red")", R"({"enum":["red","green"]})", ""},
      {R"("blue")", R"({"enum":["red","green"]})", "value is not one of enum"},
      {"null", R"({"type":"null"})", ""},
      {"true", R"({"type":"boolean"})", ""},
      {"1.5", R"({"type":"number"})", ""},
      {"2.0", R"({"type":"integer"})", ""},
      {"2.5", R"({"type":"integer"})", "value is not of type \"integer\""},
      {R"("s")", R"({"type":"string"})", ""},
      {"[]", R"({"type":"array"})", ""},
      {"{}", R"({"type":"object"})", ""},
      {"1", R"({"type":"string"})", "value is not of type \"string\""},
      {"1", R"({"type":"float"})", "unsupported schema type \"float\""},
      {"1", R"({"oneOf":[{"type":"number"},{"type":"string"}]})", ""},
      {"1", R"({"oneOf":[{"type":"number"},{"type":"integer"}]})",
       "value matches 2 of oneOf, not exactly one"},
      {"[]", R"({"properties":{}})", "value is not an object"},
      {R"({"n":"x"})", R"({"properties":{"n":{"type":"number"}}})",
       "property \"n\": value is not of type \"number\""},
      // Listed in properties but absent: fine unless required.
      {R"({})", R"({"properties":{"n":{"type":"number"}}})", ""},
      {R"({})", R"({"required":["n"]})", "missing required property \"n\""},
      {R"({"n":1,"x":2})", R"({"properties":{"n":{}},"additionalProperties":false})",
       "property \"x\" is not allowed"},
      {R"({"n":1,"x":2})", R"({"properties":{"n":{}},"additionalProperties":true})", ""},
      {"[1,2]", R"({"items":{"type":"number"}})", ""},
      {R"([1,"b"])", R"({"items":{"type":"number"}})", "item 1: value is not of type \"number\""},
      {"{}", R"({"items":{}})", "value is not an array"},
  };
  for (const auto& c : cases) {
    // The trace names the value and schema, since every row fails at the same source line.
    SCOPED_TRACE(c.value + " against " + c.schema);
    auto st = ValidateSchema(J(c.value), J(c.schema));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which an accepted value does not
      // have. A failure here leaves the test, so later rows do not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(ExtractAnswer, CandidatesInOrder) {
  base::Json need_a = J(R"({"required":["a"]})");
  struct Case {
    std::string text;
    std::string want;  // "null" when nothing fits
  };
  // The row with "}{\"" inside a string shows that the search for a balanced object must skip
  // braces in strings and step over escaped quotes; plain brace counting would stop too early. The
  // last row is a whole, valid object that still gives null, because it lacks "a".
  std::vector<Case> cases = {
      {R"(  {"a":1}  )", R"({"a":1})"},
      {"Here you go:\n```json\n{\"a\":2}\n```\n", R"({"a":2})"},
      // The first fenced object fails the schema; the second fits.
      {"```\n{\"b\":1}\n```\nand\n```json\n{\"a\":3}\n```", R"({"a":3})"},
      {R"(The answer is {"a":"}{\"", "n":{"x":1}} as asked.)", R"({"a":"}{\"","n":{"x":1}})"},
      {"no object here", "null"},
      {R"({"b":1})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Comparing the written form lets one string field cover both objects and the null answer.
    EXPECT_EQ(base::JsonWrite(ExtractAnswer(c.text, need_a)), c.want);
  }
}

// Runs a workflow as the root's tool call and gives the result text.
std::string RunFlow(Tree& t, const std::string& script, const base::ContextPtr& ctx = base::Background(),
                const std::string& extra = "") {
  // The meta name matters to callers: log() lines start with it, as in "[test-flow] found 3 1".
  base::Json args = {{"script", script},
                     {"meta", {{"name", "test-flow"}, {"description", "a test"}}}};
  std::string a = base::JsonWrite(args);
  // Splices extra members in before the closing brace: {"script":"x"} with "args":{"n":2} becomes
  // {"script":"x","args":{"n":2}}. The extra text is therefore a bare member list, without outer
  // braces or a leading comma.
  if (!extra.empty()) a = a.substr(0, a.size() - 1) + "," + extra + "}";
  return t.root().registry().Execute(ctx, "workflow", a).text;
}

// The root's "phase" events.
class Phases {
 public:
  // The handler keeps a pointer to this object, so the object has to be alive whenever the agent
  // emits an event.
  explicit Phases(Agent& a) {
    a.SetOnEvent([this](std::string_view kind, std::string_view detail) {
      if (kind != "phase") return;
      // Promises run on interpreter workers, so events can arrive from several threads at once.
      std::lock_guard lock(mu_);
      got_.emplace_back(detail);
    });
  }
  std::vector<std::string> Get() {
    // Returns a copy made under the lock; a reference would be read after the lock is gone.
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> got_;
};

// Answers "fail" with an error, "slow N" after N ms, anything else with
// "re: " and the prompt; counts the children thinking at once.
struct Counting {
  // Sub-agents thinking at this moment, the highest that number has been, and how many model calls
  // were made in total.
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};

  // The function captures this, so a Counting must outlive the Tree that uses it; the tests
  // declare it first for that reason.
  testutil::Model Model() {
    return [this](const std::string& label, const std::vector<llm::Message>& msgs,
                  const base::ContextPtr& ctx) -> base::Result<llm::Message> {
      // The root's own turns return before the counters, which therefore cover sub-agents alone.
      if (label == "main") return TextReply("root");
      ++calls;
      int n = ++now;
      // Raises peak to n without a lock. With n = 5 and peak 3 it tries to swap 3 for 5; if
      // another thread has stored 4 meanwhile, the failed swap reloads p as 4 and the loop tries
      // again, and if it stored 6 the loop ends.
      for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
      }
      // The destructor lowers the count on every way out below, including the failures and a
      // cancelled sleep.
      struct Out {
        std::atomic<int>* now;
        ~Out() { --*now; }
      } out{&now};
      std::string prompt = LastUser(msgs);
      if (prompt == "fail") return base::Fail("provider down");
      if (prompt.starts_with("slow ")) {
        // "slow 30" leaves "30" after five characters, so it sleeps 30 ms. The text after "slow "
        // must start with a number, or stoi throws. Cancelling the context ends the sleep with an
        // error, which is passed on.
        auto r = base::SleepCtx(ctx, std::chrono::milliseconds(std::stoi(prompt.substr(5))));
        if (!r) return base::Fail(r.error());
      }
      return TextReply("re: " + prompt);
    };
  }
};

TEST(Workflow, ArgumentAndMetaErrors) {
  Tree t([](const std::string&, const std::vector<llm::Message>&, const base::ContextPtr&) {
    return TextReply("x");
  });
  struct Case {
    std::string args, text;
  };
  // Rows after the meta checks run real scripts. One without a return gives null, and the object
  // written {b, a} comes back as {a, b}, so results are written with sorted keys.
  std::vector<Case> cases = {
      {R"J({"script":" ","meta":{"name":"a","description":"b"}})J",
       "error: script is required (plain JavaScript body, ends with return <json-value>)"},
      {R"J({"script":"return 1"})J", "error: meta is required (name + description)"},
      {R"J({"script":"return 1","meta":{"name":"a","description":" "}})J",
       "error: meta requires non-empty name and description strings"},
      {R"J({"script":"return 1","meta":{"name":3,"description":"b"}})J",
       "error: meta requires non-empty name and description strings"},
      {R"J({"script":"return 1","meta":{"name":"my flow","description":"b"}})J",
       "error: meta.name must be short kebab-case (no spaces)"},
      {R"J({"script":"return (","meta":{"name":"a","description":"b"}})J",
       "error: workflow script failed: js: line 1: "},
      {R"J({"script":"let x = 1;","meta":{"name":"a","description":"b"}})J", "null"},
      {R"J({"script":"return [args.n, {b: true, a: 'x'}]","meta":{"name":"a","description":"b"},"args":{"n":2}})J",
       R"([2,{"a":"x","b":true}])"},
      {R"J({"script":"return await agent('  ')","meta":{"name":"a","description":"b"}})J",
       "error: workflow script failed: js: agent(prompt, opts?) expects a non-empty string prompt"},
      {R"J({"script":"return parallel([1])","meta":{"name":"a","description":"b"}})J",
       "error: workflow script failed: js: parallel item 0 is not a function"},
      {R"J({"script":"return pipeline([1], x => x, 2)","meta":{"name":"a","description":"b"}})J",
       "error: workflow script failed: js: pipeline stage 1 is not a function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string got = t.root().registry().Execute(base::Background(), "workflow", c.args).text;
    EXPECT_EQ(got.substr(0, c.text.size()), c.text);
  }
}

// Delays are chosen so that finishing order differs from input order. In the pipeline item 0
// sleeps 60 ms and item 5 only 10 ms, yet the results stand in input order, and seen is 5 because
// one of six items dropped out.
TEST(Workflow, ParallelAndPipelineKeepOrderWithNullsForFailures) {
  Counting m;
  Tree t(m.Model());
  Phases phases(t.root());
  EXPECT_EQ(RunFlow(t, R"(
    const r = await parallel([() => agent('slow 30'), () => agent('fail', {label: 'bad', phase: 'p1'}),
                              () => agent('b'), async () => { throw 'x'; }]);
    return r;)"),
            R"(["re: slow 30",null,"re: b",null])");
  // Of the agents in the batch only the one given a phase leaves events: one when it starts and
  // one when it fails.
  EXPECT_THAT(phases.Get(), ElementsAre("[p1] bad", "[p1] bad ✗ 子代理失败: llm: provider down"));

  // Stage two fails for item 4: its place is null and stage three never
  // sees it; the other items finish.
  EXPECT_EQ(RunFlow(t, R"(
    let seen = 0;
    const out = await pipeline([0, 1, 2, 3, 4, 5],
      (x, item, i) => agent('slow ' + (60 - 10 * i)),
      (prev, item, i) => { if (i === 4) { throw Error('no'); } return prev + '|' + item; },
      (prev, item, i) => { seen += 1; return prev + '!'; });
    return [out, seen];)"),
            R"([["re: slow 60|0!","re: slow 50|1!","re: slow 40|2!","re: slow 30|3!",null,"re: slow 10|5!"],5])");
  // With no stages the items come back unchanged.
  EXPECT_EQ(RunFlow(t, "return await pipeline([1, 'a'])"), R"([1,"a"])");
}

TEST(Workflow, GateHoldsEightAtOnceAndOverlapsThem) {
  Counting m;
  Tree t(m.Model());
  // The 40 ms sleep keeps the first agents busy long enough for the others to pile up at the gate;
  // with instant answers the peak could stay below eight.
  std::string got = RunFlow(t, R"(
    let thunks = [];
    for (let i = 0; i < 20; i++) { thunks = thunks.concat([() => agent('slow 40', {label: 'n' + i})]); }
    const r = await parallel(thunks);
    return r.length;)");
  EXPECT_EQ(got, "20");
  EXPECT_EQ(m.calls.load(), 20);
  // Sub-agents think with the script lock released: the gate fills up.
  EXPECT_EQ(m.peak.load(), kWorkflowGate);
}

TEST(Workflow, FatalHookErrorsEndLaterBatches) {
  Counting m;
  Tree t(m.Model());
  // The 65th agent of one run is refused even though the others finished.
  std::string capped = RunFlow(t, R"(
    for (let i = 0; i < 64; i++) { await agent('a'); }
    return await agent('one too many');)");
  EXPECT_EQ(capped,
            "error: workflow script failed: workflow agent cap reached (64 concurrent agents "
            "total); refusing to start more");
  // The refused agent never reached the model: the count stays at 64.
  EXPECT_EQ(m.calls.load(), 64);

  // A rejected option fails its own promise and every batch that ends after
  // it, even one that held no misuse.
  std::string rejected = RunFlow(t, R"(
    let first = 'none';
    try { await agent('a', {effort: 'high'}); } catch (e) { first = String(e); }
    let later = 'none';
    try { await parallel([() => agent('b')]); } catch (e) { later = String(e); }
    return [first, later];)");
  const std::string msg =
      "agent() opts.effort is rejected (allowed: label, phase, schema, provider, model)";
  size_t first = rejected.find(msg);
  ASSERT_NE(first, std::string::npos) << rejected;
  // The search resumes one character past the first hit, so it needs a second copy of the message:
  // one from the rejected call and one from the later batch. The message holds no quotes or
  // backslashes, so JSON escaping leaves it intact in the result.
  EXPECT_NE(rejected.find(msg, first + 1), std::string::npos) << rejected;
}

TEST(Workflow, SchemaAnswersFoundAndNotFound) {
  Tree t([](const std::string& label, const std::vector<llm::Message>& msgs,
            const base::ContextPtr&) -> base::Result<llm::Message> {
    if (label == "main") return TextReply("root");
    std::string prompt = LastUser(msgs);
    // If the suffix were missing, the reply would hold no JSON object, a would be null and the
    // expected result below could not come out.
    if (prompt.starts_with("good")) {
      // The schema request reaches the child.
      if (!prompt.ends_with(kSchemaPromptSuffix)) return TextReply("no suffix");
      return TextReply("Sure.\n```json\n{\"count\": 3}\n```");
    }
    return TextReply("I could not do it.");
  });
  Phases phases(t.root());
  // a.count + 1 giving 4 shows that the script receives a real object with a number in it, not the
  // answer's text.
  EXPECT_EQ(RunFlow(t, R"(
    const schema = {type: 'object', required: ['count'], properties: {count: {type: 'integer'}}};
    const a = await agent('good', {schema: schema, label: 'counter'});
    const b = await agent('bad', {schema: schema, label: 'lost', phase: 'p'});
    return [a, b, a.count + 1];)"),
            R"([{"count":3},null,4])");
  EXPECT_THAT(phases.Get(),
              ElementsAre("[p] lost", "[p] lost ✗ 最终消息未含符合 schema 的 JSON 对象（详见上方输出或重试该子任务）"));
}

// An empty phase() emits nothing. log() joins its arguments with spaces after the flow's name, and
// [1] is shown as 1.
TEST(Workflow, PhaseAndLogNarrate) {
  Counting m;
  Tree t(m.Model());
  Phases phases(t.root());
  EXPECT_EQ(RunFlow(t, "phase('Collect'); phase(); log('found', 3, [1]); return 1"), "1");
  EXPECT_THAT(phases.Get(), ElementsAre("Collect", "[test-flow] found 3 1"));
}

TEST(Workflow, CancellingTheCallReachesEverySubAgent) {
  std::atomic<int> thinking{0};
  Tree t([&](const std::string& label, const std::vector<llm::Message>&,
             const base::ContextPtr& ctx) -> base::Result<llm::Message> {
    if (label == "main") return TextReply("root");
    ++thinking;
    return testutil::UntilCancelled(ctx);
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancels only once three agents are thinking; sooner, some might never have started, and the
  // test would not show that the cancel reached them. The wait has no time limit, so fewer than
  // three would hang it.
  std::thread canceller([&, cancel = cancel] {
    while (thinking < 3) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel();
  });
  std::string got = RunFlow(t, "return await parallel([() => agent('a'), () => agent('b'), () => agent('c')])", ctx);
  canceller.join();
  EXPECT_THAT(got, HasSubstr("context canceled"));
  // The call may return only after its sub-agents have ended, so this is checked right away,
  // without waiting.
  EXPECT_FALSE(t.mgr().HasRunningDescendants(kRootID));
}

TEST(Workflow, UnawaitedAgentsAreCancelledWhenTheCallEnds) {
  std::atomic<int> thinking{0};
  Tree t([&](const std::string& label, const std::vector<llm::Message>&,
             const base::ContextPtr& ctx) -> base::Result<llm::Message> {
    if (label == "main") return TextReply("root");
    ++thinking;
    return testutil::UntilCancelled(ctx);
  });
  // The script returns while two of its agents still think: they are
  // cancelled and waited for before the call returns.
  std::string got = RunFlow(t, R"(
    agent('forgotten one'); agent('forgotten two');
    return 'early';)");
  // The result stays the script's own value as JSON; the count of cancelled agents is added on a
  // line below it.
  EXPECT_EQ(got, "\"early\"\n(2 unawaited agents were cancelled)");
  EXPECT_FALSE(t.mgr().HasRunningDescendants(kRootID));
}

// 2^60 copies of one 64 KiB string, in 60 small arrays. (The engine's tests
// cover each built-in's charging under a small budget.)
const char kShared[] =
    "let a = ['x'.repeat(65536)]; for (let i = 0; i < 60; i++) { a = [a, a]; } ";

// The name becomes part of the test's name, so it is limited to letters, digits and underscores.
// The error is matched as a substring.
struct Runaway {
  const char* name;
  std::string script, error;
};

// One case per test, so that the runs, each up to a workflow's whole budget,
// spread over the suite's shards.
class RunawayScript : public ::testing::TestWithParam<Runaway> {};

TEST_P(RunawayScript, EndsTheCallNotTheProgram) {
  Counting m;
  Tree t(m.Model());
  std::string got = RunFlow(t, GetParam().script);
  EXPECT_THAT(got, HasSubstr("error: workflow script failed: js: "));
  EXPECT_THAT(got, HasSubstr(GetParam().error));
  // A second run on the same tree shows that the budget belongs to one call and that agents still
  // start after a runaway script.
  EXPECT_EQ(RunFlow(t, "return await agent('still fine')"), "\"re: still fine\"");
}

// Rows that expect just "limit exceeded" accept either the step or the allocation limit, whichever
// is hit first. The kShared rows are cheap to build, and blow up only when something walks the
// value as a tree: 60 doublings make 2^60 leaves.
INSTANTIATE_TEST_SUITE_P(
    Workflow, RunawayScript,
    ::testing::Values(
        Runaway{"Tripling", "let s = 'x'; while (true) { s = s + s + s; }",
                "allocation limit exceeded"},
        Runaway{"Doubling", "let a = ['0123456789']; while (true) { a = a.concat(a); }",
                "limit exceeded"},
        Runaway{"Counting", "let n = 0; while (true) { n += 1; }", "step limit exceeded"},
        Runaway{"Appending", "let a = []; for (;;) { a = a.concat([1]); }", "limit exceeded"},
        Runaway{"StringifyShared", std::string(kShared) + "return JSON.stringify(a).length;",
                "allocation limit exceeded"},
        Runaway{"ReturnShared", std::string(kShared) + "return a;", "result too large"},
        Runaway{"SharedAgentOptions", std::string(kShared) + "return await agent('x', {schema: a});",
                "agent() opts too large"}),
    [](const ::testing::TestParamInfo<Runaway>& info) { return std::string(info.param.name); });

TEST(Workflow, ASharedArrayThatIsOnlyReadOrShownStaysSmall) {
  Counting m;
  Tree t(m.Model());
  Phases phases(t.root());
  EXPECT_EQ(RunFlow(t, std::string(kShared) + "phase(a); log(a); return 'x' == a;"), "false");
  std::vector<std::string> shown = phases.Get();
  ASSERT_EQ(shown.size(), 2u);
  // The bound is 20 KiB per event, less than a third of the single 64 KiB string inside the array,
  // so even one leaf has to be cut short.
  for (const std::string& p : shown) EXPECT_LE(p.size(), 20u << 10);
  std::string thrown = RunFlow(t, std::string(kShared) + "throw a;");
  EXPECT_THAT(thrown, HasSubstr("error: workflow script failed: "));
  EXPECT_LE(thrown.size(), 80u << 10);
}

}  // namespace
}  // namespace qx::agent
