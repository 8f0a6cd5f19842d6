// The script interpreter.
//
// An Interp runs parsed scripts by walking their syntax tree. It owns the
// global scope, the host function table (the only door from scripts to the
// rest of the program), a cancellation context and the workers that run
// async functions and host futures in the background.
//
// Threads. All script code of all interpreters in the process runs under one
// script lock, so scopes and reference counts need no finer locks. The lock
// is released while a thread waits (await of an unfinished promise, Unlocked
// sections of host work) and handed over periodically when another thread
// has waited for it a while. Every public method may be called from any
// thread; it takes the lock for its duration.
//
// Lifetime. Background tasks may outlive a Run; they keep running until the
// Interp is destroyed. The destructor cancels the interpreter's context,
// lets every task end (script code stops at its next loop or call with the
// context's error; host work in an Unlocked section must watch Context()),
// and joins every worker.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/js/ast.h"
#include "harness/js/value.h"

namespace qx::js {

class Interp;
struct Runtime;

// A host-provided function: takes the interpreter and the arguments and
// returns a value or an error. Called with the script lock held.
using NativeFn = std::function<base::Result<Value>(Interp&, std::span<const Value>)>;
using HostTable = std::map<std::string, NativeFn, std::less<>>;

// Error payloads, found with base::As<T>(err).
// A runtime failure; its text is "js: " + msg.
struct RuntimeError : base::ErrorPayload {
  explicit RuntimeError(std::string m) : msg(std::move(m)) {}
  std::string msg;
};
// A value raised by throw; its text is the value converted to text.
struct ThrownError : base::ErrorPayload {
  explicit ThrownError(Value val) : v(std::move(val)) {}
  Value v;
};
// Control signals travel as errors with the texts "return", "break" and
// "continue". Scripts cannot catch them.
enum class Signal { kReturn, kBreak, kContinue };
struct SignalError : base::ErrorPayload {
  explicit SignalError(Signal s) : signal(s) {}
  Signal signal;
};

base::Error MakeRuntimeError(std::string msg);
base::Error MakeThrownError(Value v);
base::Error MakeSignalError(Signal s);

struct Options {
  // Loop iterations and calls a run may take in all; 0 means no limit.
  int64_t max_steps = 0;
  // Largest string (bytes) and array (elements) a script may build.
  size_t max_string_bytes = size_t{1} << 29;
  size_t max_array_len = size_t{1} << 26;
  // Bytes of strings and array elements a run may build in all (not only
  // those alive at once); 0 means no limit. For untrusted input, such as
  // the fuzzer's.
  size_t max_alloc_bytes = 0;
  // Deepest nesting of script calls on one thread.
  int max_call_depth = 10000;
  // Most background workers at once; further tasks wait their turn.
  int max_workers = 128;
};

// The global scope: Declare defines a name (replacing any value), Get looks
// it up, Set replaces an existing value or defines it.
class GlobalScope {
 public:
  void Declare(std::string_view name, Value v);
  // Undefined when the name is not declared.
  Value Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, Value v);

 private:
  friend class Interp;
  explicit GlobalScope(Runtime* rt) : rt_(rt) {}
  Runtime* rt_;
};

class Interp {
 public:
  // Creates the global scope with the built-in globals and keeps `host`.
  // `ctx` (Background when null) bounds everything the interpreter runs.
  static std::unique_ptr<Interp> New(HostTable host, base::ContextPtr ctx = nullptr,
                                     Options opts = {});
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Receives each console.log line; without one the output is dropped.
  // Called with the script lock held, from whichever thread logs.
  void SetLogOut(std::function<void(std::string_view)> out);

  GlobalScope& Global() { return global_; }
  const base::ContextPtr& Context() const;

  // Parse, then Run.
  [[nodiscard]] base::Result<Value> RunEval(std::string_view src);
  // Runs the top-level statements in the global scope. A top-level return
  // ends the script with its value (a promise is awaited first); otherwise
  // the result is the value of the last statement when it is an expression
  // statement, else undefined.
  [[nodiscard]] base::Result<Value> Run(const Program& prog);

  // Calls a function and awaits a promise it returns.
  [[nodiscard]] base::Result<Value> CallValue(const Value& fn, std::vector<Value> args);

  // Starts `work` as a background task and returns its promise at once. The
  // work runs with the script lock held; blocking parts belong in Unlocked.
  // Its result (a promise result is awaited) or error settles the promise.
  Value Go(std::function<base::Result<Value>(Interp&)> work);
  // Waits for a promise and gives its result; other values are returned as
  // they are. A settled promise gives the same result every time.
  [[nodiscard]] base::Result<Value> Await(const Value& v);

  // Runs `fn` with the script lock released, so other script tasks go on
  // while a host operation blocks. `fn` must not copy or drop Values.
  template <typename F>
  auto Unlocked(F&& fn) -> decltype(fn()) {
    int saved = ReleaseLock();
    struct Relock {
      Interp* in;
      int saved;
      ~Relock() { in->Relock(saved); }
    } relock{this, saved};
    return fn();
  }

  Runtime* runtime() const { return rt_.get(); }

 private:
  Interp();
  int ReleaseLock();
  void Relock(int saved);

  std::unique_ptr<Runtime> rt_;
  GlobalScope global_;
};

// The argument at `i`, or undefined.
inline Value Arg(std::span<const Value> args, size_t i) {
  return i < args.size() ? args[i] : Value();
}

// Conversions shared with the host. The text of an array is built only up
// to `limit` bytes (one element past it at most): a value that shares one
// array many times over would otherwise expand without end. Callers that
// pass a limit check the size they got.
inline constexpr size_t kNoLimit = static_cast<size_t>(-1);
std::string ToString(const Value& v, size_t limit = kNoLimit);
double ToNumber(const Value& v);
bool Truthy(const Value& v);
std::string_view TypeOf(const Value& v);
// The text form of a number: integral values below 1e15 as integer digits,
// others in the shortest form with an exponent when needed ("1.5", "1e+21",
// "NaN", "+Inf").
std::string NumberToString(double d);

// JSON.stringify: compact, object keys sorted by bytes, numbers in the text
// form above, undefined, functions, promises and namespaces as null. Built
// only up to `limit` bytes, like ToString.
std::string JSONStringify(const Value& v, size_t limit = kNoLimit);
// JSON.parse: the first JSON value of the text; a decoding failure is a
// ThrownError with the text "invalid JSON: <reason>".
[[nodiscard]] base::Result<Value> JSONParse(std::string_view text);

}  // namespace qx::js
