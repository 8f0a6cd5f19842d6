// Engine internals shared by the interpreter's source files: heap objects,
// the script lock, the cycle collector, the per-thread execution state and
// the executable node tree. Not for use outside harness/js.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "harness/js/interp.h"
#include "harness/js/value.h"

namespace qx::js {

struct Runtime;
struct Heap;
struct Env;
struct Exec;

// ---- the script lock ----

// One lock for all script code in the process. Holders are served in
// arrival order; a thread that has waited a while asks the holder to hand
// the lock over at its next poll.
class ScriptLock {
 public:
  static ScriptLock& Get();
  void Acquire();
  void Release();
  // Full release whatever the depth; returns the depth to restore.
  int ReleaseAll();
  void Reacquire(int depth);
  // Hands the lock to waiters if one asked.
  void MaybeYield();
  bool Held() const { return tls_lock_depth > 0; }
  // With mu held by `lk`: waits for this thread's turn and takes the lock.
  void WaitTurn(std::unique_lock<std::mutex>& lk);

  std::mutex mu;  // guards the fields below and every promise's settled flag
  std::condition_variable turn_cv;
  bool held = false;
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  std::atomic<bool> yield_requested{false};
};

// Holds the script lock for a scope.
class LockGuard {
 public:
  LockGuard() { ScriptLock::Get().Acquire(); }
  ~LockGuard() { ScriptLock::Get().Release(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
};

// ---- heap objects ----

// Objects that can take part in reference cycles (scopes, functions,
// promises, arrays and objects holding such things) are tracked by their
// interpreter's heap so the cycle collector can find them.
struct GcObj : HeapObj {
  explicit GcObj(Kind k) : HeapObj(k) {}
  GcObj* gc_prev = nullptr;
  GcObj* gc_next = nullptr;
  Heap* heap = nullptr;  // null when untracked
  int64_t gc_refs = 0;
  bool gc_reachable = false;
};

struct HeapString : HeapObj {
  explicit HeapString(std::string v) : HeapObj(Kind::kString), s(std::move(v)) {}
  std::string s;
  // Code points, computed on first use; -1 until then.
  int64_t cps = -1;
  bool ascii = false;
  int64_t CodePoints();
};

struct HeapArray : GcObj {
  HeapArray() : GcObj(Kind::kArray) {}
  std::vector<Value> elems;
};

struct HeapObject : GcObj {
  HeapObject() : GcObj(Kind::kObject) {}
  std::vector<Prop> props;  // sorted by key bytes, keys unique
  const Value* Find(std::string_view key) const;
};

struct FuncCode;

// An engine built-in: may set x.fault and return kExc.
using BuiltinFn = Value (*)(Exec& x, std::span<const Value> args);

struct HeapFn : GcObj {
  HeapFn() : GcObj(Kind::kFunction) {}
  const FuncCode* code = nullptr;  // null for native functions
  Env* env = nullptr;              // counted; null for the global scope
  BuiltinFn builtin = nullptr;
  NativeFn native;
  std::string name;  // of native functions
  bool async = false;
};

struct ScopeInfo;

struct Env : GcObj {
  Env() : GcObj(Kind::kEnv) {}
  Env* parent = nullptr;  // counted; null for the global scope
  const ScopeInfo* info = nullptr;
  uint32_t n = 0;
  Value* slots() { return reinterpret_cast<Value*>(this + 1); }
};

enum class FaultKind : uint8_t { kNone, kError, kBreak, kContinue };

// A failure travelling up beside a kExc value or a kFault flow.
struct Fault {
  FaultKind kind = FaultKind::kNone;
  base::Error err;  // for kError
  // Cancellation and the step limit end the run: try does not catch them,
  // or a script could swallow them forever.
  bool fatal = false;
};

// Work of a promise not yet started: a script call or host work.
struct Task {
  Value fn;
  std::vector<Value> args;
  std::function<base::Result<Value>(Interp&)> work;
};

struct HeapPromise : GcObj {
  HeapPromise() : GcObj(Kind::kPromise) {}
  Runtime* rt = nullptr;
  std::unique_ptr<Task> task;  // until claimed
  bool claimed = false;
  bool settled = false;  // written under ScriptLock::mu when waiters > 0
  int waiters = 0;
  Value value;
  Fault fault;
};

// Releases a scope (scopes are not Values).
void ReleaseEnv(Env* e);
inline void RetainEnv(Env* e) {
  if (e != nullptr) e->rc++;
}

// ---- the cycle collector ----

struct Heap {
  Heap();
  ~Heap();
  void Track(GcObj* o);
  void Untrack(GcObj* o);
  // Frees every tracked object that only tracked objects refer to.
  void Collect();
  // Drops every tracked object from the heap (they live on untracked).
  void Orphan();
  // When the interpreter goes: empties the scopes, functions and promises
  // that outside holders still reach (none of them can run any more), so
  // that no cycle through them outlives the heap, then orphans the rest.
  void Shutdown();
  bool Due() const { return count > threshold; }

  GcObj head{Kind::kEnv};  // sentinel of the tracked list
  size_t count = 0;
  size_t threshold = 10000;
};

// The heap new containers are tracked by on this thread (null: untracked).
inline thread_local Heap* tls_heap = nullptr;

// ---- executable nodes ----

enum class Flow : uint8_t { kNormal, kBreak, kContinue, kReturn, kFault };

struct XNode {
  virtual ~XNode() = default;
  // The value, or kExc with the failure in x.fault.
  virtual Value Eval(Exec& x, Env* e) const = 0;
  int line = 0;
};

struct SNode {
  virtual ~SNode() = default;
  virtual Flow Run(Exec& x, Env* e) const = 0;
  int line = 0;
};

using XPtr = std::unique_ptr<XNode>;
using SPtr = std::unique_ptr<SNode>;

struct ScopeInfo {
  std::vector<std::string> names;  // slot names
};

struct FuncCode {
  std::string name;
  std::vector<uint32_t> param_slots;
  const ScopeInfo* scope = nullptr;  // the call scope; null when it has no slots
  std::vector<SPtr> body;
  XPtr expr;  // the expression body, or null
  bool async = false;
};

// One translated program: owns its nodes, scopes and function codes. Lives
// as long as its interpreter.
struct Unit {
  std::vector<std::unique_ptr<ScopeInfo>> scopes;
  std::vector<std::unique_ptr<FuncCode>> funcs;
  std::vector<SPtr> top;
  const ScopeInfo* top_scope = nullptr;  // unused: top level is the global scope
};

// ---- per-thread execution state ----

struct Exec {
  explicit Exec(Runtime* r);
  ~Exec();
  Runtime* rt;
  int countdown;
  int period;             // steps between the last two polls
  uintptr_t stack_limit;  // a script call needs the stack pointer above this
  Fault fault;
  Value retval;  // set by return
  Value last;    // value of the last top-level expression statement
  Heap* saved_heap;
};

inline constexpr int kPollEvery = 1024;

// ---- the interpreter's shared state ----

struct Pool;

struct Runtime {
  Runtime();
  ~Runtime();

  Interp* interp = nullptr;
  Options opts;
  HostTable host;
  std::function<void(std::string_view)> log_out;
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  // Shared with the context's cancel callback, which may still be running
  // on another thread while the runtime goes away.
  struct Signals {
    std::atomic<bool> cancelled{false};
    std::condition_variable settle_cv;  // with ScriptLock::mu
  };
  std::shared_ptr<Signals> sig = std::make_shared<Signals>();
  bool Cancelled() const { return sig->cancelled.load(std::memory_order_relaxed); }
  std::atomic<int64_t> steps{0};
  size_t allocated = 0;  // bytes charged against max_alloc_bytes, under the lock

  Heap heap;
  // Globals: name to cell; a cell is kAbsent until declared.
  std::unordered_map<std::string, Value*> global_index;
  std::deque<Value> global_cells;
  std::unordered_map<std::string, Value> host_fns;  // wrapped host functions
  std::unordered_map<std::string_view, Value> interned;
  std::map<std::string, Value, std::less<>> ns_fns;  // "JSON.parse", "Math.abs", ...
  std::vector<std::unique_ptr<Unit>> units;

  int blocked = 0;  // threads waiting on sig->settle_cv
  std::unique_ptr<Pool> pool;

  Value* GlobalCell(std::string_view name);
  Value Intern(std::string_view s);
  // Called every kPollEvery steps: cancellation, step budget, lock hand-over,
  // starting queued tasks, cycle collection. False with x.fault set when the
  // run must stop.
  bool SlowPoll(Exec& x);
  void Kick();  // hands queued tasks to workers
};

// Charges a variable-size allocation against the run's budget; false with a
// fatal fault set when it is spent.
bool ChargeSlow(Exec& x, size_t bytes);
inline bool Charge(Exec& x, size_t bytes) {
  if (x.rt->opts.max_alloc_bytes == 0) return true;
  return ChargeSlow(x, bytes);
}
// The most bytes one string built now may take: the cap on a string, and
// what is left of the run's budget. Built-ins stop copying there, so a
// copy is charged before it can outgrow the budget rather than after.
size_t StringRoom(const Exec& x);
// Checks a string built against StringRoom and charges it: false with the
// fault set ("string too long", or the budget's fatal fault).
bool ChargeString(Exec& x, size_t size);
// The text of a value as a built-in copies it, limited and charged: false
// with the fault set when it is too large.
bool TextOf(Exec& x, const Value& v, std::string* out);

// Counts one step; false with x.fault set when the run must stop.
inline bool Poll(Exec& x) {
  if (--x.countdown > 0) return true;
  return x.rt->SlowPoll(x);
}

// ---- helpers used across the engine ----

// Sets a runtime error ("js: " + msg) and returns kExc.
Value Fail(Exec& x, std::string msg);
// Sets an arbitrary error (host, thrown) and returns kExc.
Value FailWith(Exec& x, base::Error err);
// The pending failure as an error value (signals become SignalErrors).
base::Error FaultToError(const Fault& f);
// Turns an error back into a fault (SignalErrors become signals).
Fault ErrorToFault(const base::Error& err);

Value NewString(std::string s);
Value NewArray(std::vector<Value> elems);
// `props` sorted by key with unique keys.
Value NewObjectSorted(std::vector<Prop> props);
Value NewObject(std::vector<Prop> props);  // sorts; later duplicates win
Value NewNative(std::string name, NativeFn fn);
Env* NewEnv(const ScopeInfo* info, Env* parent);

// Calls any function value with the arguments as they are.
Value CallFunction(Exec& x, const Value& fn, std::span<const Value> args);
// Runs a script function's body now, on this thread (async or not).
Value CallSync(Exec& x, HeapFn* f, std::span<const Value> args);
// Makes the promise of an async call and queues its work.
Value StartAsync(Exec& x, const Value& fn, std::span<const Value> args);
Value NewBuiltin(std::string name, BuiltinFn fn);
// A name found in no scope: the host function of that name, or the
// "is not defined" failure.
Value HostLookup(Exec& x, const std::string& name);
// Awaits a promise; other values pass through.
Value AwaitValue(Exec& x, Value v);
// Calls fn and awaits a promise result (callbacks of built-in methods).
Value CallAndAwait(Exec& x, const Value& fn, std::span<const Value> args);

// Built-ins.
void InstallGlobals(Runtime* rt);
Value NamespaceMember(Exec& x, Namespace ns, std::string_view name, bool opt);
enum class Method : uint8_t {
  kNone,
  // arrays
  kMap,
  kFilter,
  kForEach,
  kFind,
  kSome,
  kEvery,
  kJoin,
  kPush,
  kConcat,
  // both
  kSlice,
  kIndexOf,
  kIncludes,
  // strings
  kToUpperCase,
  kToLowerCase,
  kTrim,
  kToString,
  kStartsWith,
  kEndsWith,
  kSplit,
  kReplace,
  kReplaceAll,
  kPadEnd,
  kRepeat,
};
Method LookupMethod(std::string_view name);
// Whether values of kind k (array or string) have the built-in method m.
bool MethodApplies(Kind k, Method m);
// Runs a built-in method the receiver has.
Value CallMethod(Exec& x, const Value& recv, Method m, std::string_view name,
                 std::vector<Value>& args);

// Conversions.
bool StrictEquals(const Value& a, const Value& b);
bool LooseEquals(const Value& a, const Value& b);
// Stops once out passes `limit` bytes (see ToString).
void AppendToString(std::string& out, const Value& v, size_t limit = kNoLimit);
int64_t ToInt(double d);  // truncation; NaN gives 0, out of range saturates
bool ParseDecimal(std::string_view s, double* out);
std::string FormatNumber(double d);

// Translates a parsed program for this runtime.
std::unique_ptr<Unit> Compile(Runtime* rt, const Program& prog);

}  // namespace qx::js
