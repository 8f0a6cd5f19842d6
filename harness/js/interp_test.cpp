// Tests of the interpreter's host side: host functions and futures,
// concurrency, cancellation, limits, ownership and cycle collection. The
// language itself is tested by the scripts in testdata/.
#include "harness/js/interp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness/js/runtime.h"

namespace qx::js {
namespace {

using namespace std::chrono_literals;

// Folds both outcomes into one string. Results come as JSON, so a string keeps its quotes and
// undefined reads as "null"; a failure reads as "error: " and its message, which adds "js: " for
// runtime errors.
std::string Eval(Interp& in, std::string_view src) {
  auto r = in.RunEval(src);
  if (!r) return "error: " + r.error().Message();
  return JSONStringify(*r);
}

// Counts arrivals; Wait fails the test instead of hanging when the others
// never come (which would mean the work did not run concurrently).
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  bool ArriveAndWait() {
    std::unique_lock lk(mu_);
    // The last arrival wakes the others. The count is never reset, so each object serves one
    // meeting, and anyone arriving later passes at once. A false result means 20 seconds went by
    // with too few arrivals.
    if (++arrived_ >= n_) cv_.notify_all();
    return cv_.wait_for(lk, 20s, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

TEST(InterpTest, HostFunctionsAreLookedUpAfterScopes) {
  HostTable host;
  host["add"] = [](Interp&, std::span<const Value> args) -> base::Result<Value> {
    return Value::Number(ToNumber(Arg(args, 0)) + ToNumber(Arg(args, 1)));
  };
  host["refuse"] = [](Interp&, std::span<const Value> args) -> base::Result<Value> {
    return base::Fail("refused: " + ToString(Arg(args, 0)));
  };
  auto in = Interp::New(host);
  EXPECT_EQ(Eval(*in, "add(2, 3)"), "5");
  EXPECT_EQ(Eval(*in, "typeof add"), "\"function\"");
  // a host error is catchable with its own text
  EXPECT_EQ(Eval(*in, "let m; try { refuse(7) } catch (e) { m = e } m"), "\"refused: 7\"");
  EXPECT_EQ(Eval(*in, "refuse(1)"), "error: refused: 1");
  // a script variable shadows a host function of the same name
  EXPECT_EQ(Eval(*in, "const add = (a, b) => 'mine'; add(1, 2)"), "\"mine\"");
  // With no scope and no host entry holding the name, the lookup ends in a runtime error, hence
  // the "js: " that the host's own error above lacks.
  EXPECT_EQ(Eval(*in, "nowhere"), "error: js: nowhere is not defined");
}

TEST(InterpTest, GlobalsDeclaredByTheHost) {
  auto in = Interp::New({});
  in->Global().Declare("args", Value::Object({{"n", Value::Number(2)},
                                              {"tags", Value::Array({Value::String("x")})}}));
  EXPECT_TRUE(in->Global().Has("args"));
  // 2 * 21 plus the one element of tags gives 43, so both the number and the nested array arrived
  // intact.
  EXPECT_EQ(Eval(*in, "args.n * 21 + args.tags.length"), "43");
  // Assigning to an undeclared name creates a global, which the host can then read back through
  // Global().
  EXPECT_EQ(Eval(*in, "fromScript = args.tags[0] + '!'"), "\"x!\"");
  EXPECT_EQ(in->Global().Get("fromScript").AsString(), "x!");
  EXPECT_TRUE(in->Global().Get("absent").IsUndefined());
}

// Checks the message and the payload separately, since callers tell the kinds apart with base::As.
// The thrown array reads as "1,2" but its payload is still the array, and a runtime error's msg
// comes without the "js: " prefix.
TEST(InterpTest, ErrorsCarryTheirKind) {
  auto in = Interp::New({});
  auto thrown = in->RunEval("throw [1, 2]");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "1,2");
  const auto* t = base::As<ThrownError>(thrown.error());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->v.IsArray());

  auto runtime = in->RunEval("undefined.x");
  ASSERT_FALSE(runtime);
  const auto* r = base::As<RuntimeError>(runtime.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->msg, "cannot read \"x\" of null/undefined");

  // A break outside any loop comes out of Run as a signal error, not as a runtime error.
  auto brk = in->RunEval("break");
  ASSERT_FALSE(brk);
  const auto* s = base::As<SignalError>(brk.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->signal, Signal::kBreak);

  // JSONParse needs no interpreter. Its failure has the kind that a script's throw would produce.
  auto bad = JSONParse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid JSON: unexpected EOF");
  EXPECT_NE(base::As<ThrownError>(bad.error()), nullptr);
}

TEST(InterpTest, CallValueAwaitsAndChecks) {
  auto in = Interp::New({});
  auto fns = in->RunEval("return [async (x) => x * 2, (a, b) => `${a}-${b}`, 5]");
  ASSERT_TRUE(fns);
  auto elems = fns->AsArray();
  // The async function returns a promise, so 42 shows that CallValue waited for the result and did
  // not hand back the promise.
  auto doubled = in->CallValue(elems[0], {Value::Number(21)});
  ASSERT_TRUE(doubled);
  EXPECT_EQ(doubled->AsNumber(), 42);
  // Only one argument is passed for two parameters; the missing one is undefined and appears as
  // such in the text.
  auto joined = in->CallValue(elems[1], {Value::String("a")});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->AsString(), "a-undefined");
  auto notfn = in->CallValue(elems[2], {});
  ASSERT_FALSE(notfn);
  EXPECT_EQ(notfn.error().Message(), "js: value is not a function");
}

TEST(InterpTest, LogOutReceivesLinesAndMayBeAbsent) {
  auto in = Interp::New({});
  EXPECT_EQ(Eval(*in, "console.log('dropped'); 1"), "1");
  std::vector<std::string> lines;
  in->SetLogOut([&](std::string_view l) { lines.emplace_back(l); });
  // The second console.log has no arguments and still produces an empty line. It is also the last
  // statement, so the script's result is undefined, shown as "null".
  EXPECT_EQ(Eval(*in, "console.log('a', 1, [2, 3], {}, undefined); console.log()"), "null");
  EXPECT_EQ(lines, (std::vector<std::string>{"a 1 2,3 [object] undefined", ""}));
}

// Host futures run on workers; their blocking parts release the lock, so
// several run at once and script code goes on meanwhile.
TEST(InterpTest, HostFuturesRunConcurrently) {
  // The meeting succeeds only if all three futures are blocked at the same moment. Run one after
  // another, the first would wait out its 20 seconds and set timed_out.
  Rendezvous all(3);
  std::atomic<bool> timed_out{false};
  HostTable host;
  host["meet"] = [&](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    std::string who = ToString(Arg(args, 0));
    return in.Go([&, who](Interp& in) -> base::Result<Value> {
      // When the awaiting script thread runs the first task itself, Unlocked kicks the pool before
      // it lets go of the lock, and so workers pick up the other two.
      bool ok = in.Unlocked([&] { return all.ArriveAndWait(); });
      if (!ok) timed_out = true;
      return Value::String(who + " met");
    });
  };
  auto in = Interp::New(host);
  EXPECT_EQ(Eval(*in,
                 "const a = meet('a'); const b = meet('b'); const c = meet('c');"
                 "`${await a}, ${await b}, ${await c}`"),
            "\"a met, b met, c met\"");
  EXPECT_FALSE(timed_out);
}

// A host batch in the style of parallel(): each thunk is called from its
// own background task and its promise awaited there.
TEST(InterpTest, ScriptFunctionsCalledFromBackgroundTasks) {
  // Four of the five thunks meet; the fifth throws before reaching the meeting. Each of the four
  // adds one to visits, which gives the final 4.
  Rendezvous all(4);
  HostTable host;
  host["parallel"] = [](Interp& in, std::span<const Value> args) -> base::Result<Value> {
    std::vector<Value> thunks(Arg(args, 0).AsArray().begin(), Arg(args, 0).AsArray().end());
    return in.Go([thunks](Interp& in) -> base::Result<Value> {
      std::vector<Value> started;
      for (const Value& t : thunks) {
        // Every thunk gets a task of its own, because the four must be blocked in meet together.
        // Calling them in turn from this one task would leave the first waiting alone.
        started.push_back(in.Go([t](Interp& in) { return in.CallValue(t, {}); }));
      }
      std::vector<Value> out;
      for (const Value& p : started) {
        auto r = in.Await(p);
        // A failed thunk becomes undefined instead of failing the batch, which is the null in the
        // expected text.
        out.push_back(r ? *r : Value());
      }
      return Value::Array(std::move(out));
    });
  };
  host["meet"] = [&](Interp& in, std::span<const Value>) -> base::Result<Value> {
    return in.Go([&](Interp& in) -> base::Result<Value> {
      return Value::Bool(in.Unlocked([&] { return all.ArriveAndWait(); }));
    });
  };
  auto in = Interp::New(host);
  EXPECT_EQ(Eval(*in, R"(
    let visits = 0
    const work = (n) => async () => { visits += 1; const ok = await meet(); return ok ? n * 10 : -1 }
    const results = await parallel([work(1), work(2), work(3), work(4), () => { throw "bad thunk" }])
    return [results, visits]
  )"),
            "[[10,20,30,40,null],4]");
}

// Every increment runs under the script lock, whichever worker runs it.
TEST(InterpTest, SharedScopesStayConsistentAcrossTasks) {
  HostTable host;
  host["pause"] = [](Interp& in, std::span<const Value>) -> base::Result<Value> {
    return in.Go([](Interp& in) -> base::Result<Value> {
      // The lock is released between increments, so the 40 script tasks interleave. The expected
      // values are 40 * 50 = 2000 increments, one dot from each of 40 tasks, and the ids 0 to 39
      // summing to 780.
      in.Unlocked([] { std::this_thread::sleep_for(100us); });
      return Value();
    });
  };
  auto in = Interp::New(host);
  EXPECT_EQ(Eval(*in, R"(
    let count = 0
    let log = ""
    const worker = async (id) => {
      for (let i = 0; i < 50; i++) { count += 1; await pause() }
      log += "."
      return id
    }
    let ps = []
    for (let i = 0; i < 40; i++) { ps = ps.concat([worker(i)]) }
    let sum = 0
    for (const p of ps) { sum += await p }
    return [count, log.length, sum]
  )"),
            "[2000,40,780]");
}

// The loop never awaits, so the setter can run only because polling starts a worker and then
// yields the lock to it. Without both, this test would spin forever.
TEST(InterpTest, BusyLoopsShareTheLock) {
  auto in = Interp::New({});
  // the setter runs on a worker while the main script spins
  EXPECT_EQ(Eval(*in,
                 "let done = false; const set = async () => { done = true }; set();"
                 "let spins = 0; while (!done) { spins++ } 'seen'"),
            "\"seen\"");
}

TEST(InterpTest, CancellationStopsLoopsCallsAndWaits) {
  struct Case {
    const char* name;
    const char* src;
  };
  // None of these scripts would end by itself in reasonable time: the "calls" case branches twice
  // at each of about 100 levels, over 2^100 calls. The "caught" case shows that a script's catch
  // cannot swallow the cancellation.
  const Case cases[] = {
      {"loop", "while (true) {}"},
      {"for", "for (;;) { let x = 1 }"},
      {"calls", "const f = (n) => n > 100 ? 0 : f(n + 1) + f(n + 1); f(0)"},
      {"await", "await never()"},
      {"background", "const spin = async () => { while (true) {} }; await spin()"},
      {"caught", "while (true) { try { while (true) {} } catch (e) { } }"},
  };
  for (const Case& c : cases) {
    HostTable host;
    host["never"] = [](Interp& in, std::span<const Value>) -> base::Result<Value> {
      return in.Go([](Interp& in) -> base::Result<Value> {
        // The wait happens with the lock released and watches the interpreter's context, so the
        // cancellation ends this host work as well as the script.
        in.Unlocked([&] { in.Context()->Wait(); });
        return base::Fail(in.Context()->Err());
      });
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto in = Interp::New(host, ctx);
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    auto r = in->RunEval(c.src);
    // Joined before the assertion, because a failing ASSERT leaves the test at once and destroying
    // a joinable std::thread ends the process.
    canceller.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "context canceled") << c.name;
  }
  // A timeout must be distinguishable from an explicit cancel, so here the kind of the error is
  // checked and not its text.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  auto in = Interp::New({}, ctx);
  auto r = in->RunEval("let i = 0; while (true) { i++ }");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded));
  cancel();
}

TEST(InterpTest, Limits) {
  Options opts;
  opts.max_steps = 100000;
  opts.max_string_bytes = 1000;
  opts.max_array_len = 100;
  auto in = Interp::New({}, nullptr, opts);
  EXPECT_EQ(Eval(*in, "while (true) {}"), "error: js: step limit exceeded");
  // The step count belongs to the interpreter and the first one has used it up, so the remaining
  // checks need a fresh one.
  auto limited = Interp::New({}, nullptr, opts);
  // Doubling from one byte gives 512, then 1024, which is the first length over 1000. In the same
  // way repeat asks for 1200 bytes, and the array goes from 64 to 128 elements against a limit of
  // 100.
  EXPECT_EQ(Eval(*limited, "let s = 'x'; while (true) { s += s }"), "error: js: string too long");
  EXPECT_EQ(Eval(*limited, "let s = 'x'; while (true) { s = s + s }"),
            "error: js: string too long");
  EXPECT_EQ(Eval(*limited, "'ab'.repeat(600)"), "error: js: string too long");
  EXPECT_EQ(Eval(*limited, "let a = [1]; while (true) { a = a.concat(a) }"),
            "error: js: array too long");
  // Running into the size limits does not spoil the interpreter: the next script still works.
  EXPECT_EQ(Eval(*limited, "let s = 'ok'; s"), "\"ok\"");
}

TEST(InterpTest, CopiesMadeByBuiltInsAreCharged) {
  Options opts;
  // Set high so that the allocation budget of 1 MiB, not the step limit, is what stops these
  // loops.
  opts.max_steps = 50'000'000;
  opts.max_alloc_bytes = 1 << 20;
  // 2^60 copies of one string, in 60 small arrays: every text of it is
  // built only as far as the budget reaches.
  const std::string shared = "let a = ['xy']; for (let i = 0; i < 60; i++) { a = [a, a]; } ";
  // Some loops build ever larger values. Others work on a 1000-byte string that never grows and
  // keep nothing: they fail because the budget counts all bytes ever built, and about a thousand
  // such copies use it up.
  for (const std::string& src : std::vector<std::string>{
           "let a = []; for (;;) { a = a.concat([1]); }",
           "let a = [1]; for (;;) { a = a.map(x => x).concat(a); }",
           "let a = [1, 2]; for (;;) { a = a.slice(0).concat(a.filter(x => true)); }",
           "let s = 'x'; for (;;) { s = [s, s].join(''); }",
           "let s = 'x'; for (;;) { s = `${s}${s}`; }",
           "let s = 'x'; for (;;) { s += s; }",
           "let s = 'ab'; for (;;) { s = s.replaceAll('a', 'aaaa'); }",
           "let s = 'ab'; for (;;) { s = s.repeat(3); }",
           "let s = 'ab'; for (;;) { s = s.padEnd(s.length * 3, s); }",
           "let s = 'ab'; for (;;) { s = s.toUpperCase() + s.toLowerCase(); }",
           "let s = 'x'.repeat(1000); for (;;) { s.includes(s); }",
           "let s = 'x'.repeat(1000); for (;;) { s.split(''); }",
           "let s = 'x'.repeat(1000); for (;;) { s.slice(1); }",
           "let s = 'x'.repeat(1000); for (;;) { JSON.parse(JSON.stringify(s)); }",
           "let s = 'x'.repeat(1000); for (;;) { String(s); }",
           shared + "JSON.stringify(a)",
           shared + "'' + a",
           shared + "a + ''",
           shared + "`${a}`",
           shared + "a.join('-')",
           shared + "[a].join()",
           shared + "String(a)",
           shared + "'x'.includes(a)",
           shared + "'x'.split(a)",
           shared + "parseInt(a)",
           shared + "Error(a)",
           shared + "console.log(a)",
           shared + "let s = ''; s += a; s",
           shared + "let o = {}; o[a]",
       }) {
    SCOPED_TRACE(src);
    // A new interpreter for each case, since spent budget is not given back.
    auto in = Interp::New({}, nullptr, opts);
    EXPECT_EQ(Eval(*in, src), "error: js: allocation limit exceeded");
  }
  // The budget's end is not an exception a script can catch.
  auto in = Interp::New({}, nullptr, opts);
  EXPECT_EQ(Eval(*in, "let s = 'x'; try { for (;;) { s += s; } } catch (e) { s = 'caught'; } s"),
            "error: js: allocation limit exceeded");
  // Comparing with a shared array reads only as far as the other text.
  auto cmp = Interp::New({}, nullptr, opts);
  EXPECT_EQ(Eval(*cmp, shared + "'xy,xy' == a"), "false");
  EXPECT_EQ(Eval(*cmp, "'xy,xy' == ['xy', 'xy']"), "true");
}

TEST(InterpTest, AwaitingTwiceGivesTheSettledResult) {
  std::atomic<int> runs{0};
  HostTable host;
  host["once"] = [&](Interp& in, std::span<const Value>) -> base::Result<Value> {
    return in.Go([&](Interp&) -> base::Result<Value> {
      runs++;
      return base::Fail("failed once");
    });
  };
  auto in = Interp::New(host);
  // The returned value is an array, not a promise, so Run does not await the promises inside it
  // and the host receives them as they are.
  auto p = in->RunEval("return [once(), (async () => 'v')()]");
  ASSERT_TRUE(p);
  auto elems = p->AsArray();
  for (int i = 0; i < 3; i++) {
    auto a = in->Await(elems[0]);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), "failed once");
    auto b = in->Await(elems[1]);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->AsString(), "v");
  }
  // Three rounds of awaiting ran the host work once. The failure is stored in the promise and
  // copied out each time, just like a value.
  EXPECT_EQ(runs, 1);
  auto plain = in->Await(Value::Number(3));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->AsNumber(), 3);
}

// Background tasks own what they touch: the interpreter can go while they
// run, and values the host keeps stay usable after it has gone.
TEST(InterpTest, TasksAndValuesOutliveTheRun) {
  // Declared outside the block so that it outlives the interpreter. The array it receives holds a
  // function that refers to itself, a plain object and a string.
  Value kept;
  {
    auto in = Interp::New({});
    auto r = in->RunEval(R"(
      let state = {n: 1}
      const forever = async () => { let i = 0; while (true) { i++; state = {n: i} } }
      forever()
      forever()
      const make = () => { const self = () => self; return [self, state, "text"] }
      return make()
    )");
    ASSERT_TRUE(r) << r.error().Message();
    kept = *r;
  }
  ASSERT_TRUE(kept.IsArray());
  EXPECT_EQ(kept.AsArray()[2].AsString(), "text");
  // The function prints as null, like any function in JSON. The object still has n: 1 because
  // forever binds state to new objects and never writes to this one.
  EXPECT_EQ(JSONStringify(kept), "[null,{\"n\":1},\"text\"]");
  // Drops the last reference when the interpreter is already gone, so releasing these values must
  // not need it.
  kept = Value();
}

// Tasks nobody awaited and nobody started are settled as cancelled when
// the interpreter goes, not run one by one.
TEST(InterpTest, ManyUnawaitedTasksEndWithTheInterpreter) {
  // The real check is the destructor at the end of the test: it has to settle whatever is left of
  // the 50000 queued calls through Drain and then join the workers.
  auto in = Interp::New({});
  EXPECT_EQ(
      Eval(*in, "const f = async (x) => x; for (let i = 0; i < 50000; i++) { f(i) } 'started'"),
      "\"started\"");
}

// The second script also pins down scoping. Closures from the classic loop all see the final i,
// 20000, while each for-of step has its own v, so 1 + 3 gives 4. push returns the array here,
// which is why its result is assigned.
TEST(InterpTest, CycleCollectorKeepsMemoryFlat) {
  auto in = Interp::New({});
  Heap& heap = in->runtime()->heap;
  // each iteration leaves a scope and a closure referring to each other
  EXPECT_EQ(Eval(*in, R"(
    let n = 0
    for (let i = 0; i < 200000; i++) {
      const self = () => self
      const counter = () => { let c = 0; return () => { c += 1; return c } }
      n += counter()()
    }
    n
  )"),
            "200000");
  // The loop leaves at least a scope and a closure per iteration, 400000 objects in all, and
  // reference counts alone cannot free such cycles. Staying under 30000 shows that collections ran
  // during the loop.
  EXPECT_LT(heap.count, 30000u);
  // live values survive collections; closures of a classic for loop share
  // its one scope
  EXPECT_EQ(Eval(*in, R"(
    let all = []
    for (let i = 0; i < 20000; i++) { const f = () => i; all = all.push(f) }
    let kept = []
    for (const v of [1, 2, 3]) { kept = kept.push(() => v) }
    [all.length, all[0](), all[19999](), kept[0]() + kept[2]()]
  )"),
            "[20000,20000,20000,4]");
}

}  // namespace
}  // namespace qx::js
