// The interpreter's shared state, its workers, promises and the public API.
//
// Async calls and host work become promises whose task waits in a queue.
// Tasks are handed to workers when the queuing thread lets go of the script
// lock (a worker could not run script code before that anyway), and a
// thread that awaits a task nobody has started runs it itself. So an
// awaited async call costs no thread switch, and a task is never left
// waiting for a worker while someone waits for it.
#include <pthread.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "harness/js/parser.h"
#include "harness/js/runtime.h"
#include "harness/js/stack.h"

namespace qx::js {

// ---- errors ----

base::Error MakeRuntimeError(std::string msg) {
  // The text is built while msg still holds its content, because the payload then takes msg by
  // move. Swapped, the visible text would lose everything after the prefix.
  std::string text = "js: " + msg;
  return base::Error(std::move(text), std::make_shared<RuntimeError>(std::move(msg)));
}

base::Error MakeThrownError(Value v) {
  // ToString walks heap values, which only the script lock protects. The guard nests, so a caller
  // that already holds the lock may come here too.
  LockGuard g;
  // A thrown array may share one element many times over: its text is
  // built only so far.
  constexpr size_t kMaxText = 64 << 10;
  std::string text = ToString(v, kMaxText);
  // ToString may run past its limit by one element, so the size is checked again and the text cut
  // back to 64 KiB.
  if (text.size() > kMaxText) text = base::ClipRunes(text, kMaxText);
  return base::Error(std::move(text), std::make_shared<ThrownError>(std::move(v)));
}

base::Error MakeSignalError(Signal s) {
  const char* text = s == Signal::kReturn ? "return" : s == Signal::kBreak ? "break" : "continue";
  return base::Error(text, std::make_shared<SignalError>(s));
}

base::Error FaultToError(const Fault& f) {
  switch (f.kind) {
    case FaultKind::kBreak:
      return MakeSignalError(Signal::kBreak);
    case FaultKind::kContinue:
      return MakeSignalError(Signal::kContinue);
    default:
      return f.err;
  }
}

// Reverses FaultToError for break and continue. A return signal has no fault kind here, so like
// ordinary errors it becomes kError and keeps its payload.
Fault ErrorToFault(const base::Error& err) {
  Fault f;
  if (const auto* s = base::As<SignalError>(err)) {
    if (s->signal == Signal::kBreak) {
      f.kind = FaultKind::kBreak;
      return f;
    }
    if (s->signal == Signal::kContinue) {
      f.kind = FaultKind::kContinue;
      return f;
    }
  }
  f.kind = FaultKind::kError;
  f.err = err;
  return f;
}

// ---- execution state ----

Exec::Exec(Runtime* r)
    : rt(r),
      countdown(1),
      period(1),
      stack_limit(ThreadStack().low + CallMargin()),
      saved_heap(tls_heap) {
  // Promises made on this thread are tracked by tls_heap, so it must point at this runtime while
  // the Exec lives. The destructor puts back the earlier heap, which lets Execs nest, even across
  // interpreters, as long as they end in reverse order.
  tls_heap = &r->heap;
}
Exec::~Exec() { tls_heap = saved_heap; }

// ---- workers ----

struct Pool {
  explicit Pool(Runtime* r) : rt(r) {}
  ~Pool() { Stop(); }

  // With the script lock held.
  void Submit(Value promise) {
    // Two locks are in play: mu guards the queue and the thread counts, the script lock guards
    // unclaimed and the claimed flags. Nothing is woken here; that is left to Kick.
    std::lock_guard lk(mu);
    queue.push_back(std::move(promise));
    unclaimed++;
    // Tasks awaited at once are run by their awaiter and stay queued as
    // claimed entries; drop them before they pile up.
    if (queue.size() > 64 && queue.size() > 2 * static_cast<size_t>(unclaimed)) Purge();
  }

  // Needs both locks: mu for the queue, and the script lock because it reads claimed and drops
  // references. At most unclaimed entries remain, so with 65 entries and 32 unclaimed the queue
  // shrinks to 32 or fewer.
  void Purge() {
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->promise()->claimed) {
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
  }

  // With the script lock held: wakes or starts workers for unclaimed tasks.
  void Kick() {
    if (unclaimed == 0) return;
    std::lock_guard lk(mu);
    if (queue.size() > 64 && queue.size() > 2 * static_cast<size_t>(unclaimed)) Purge();
    int n = unclaimed;
    if (stop) return;
    if (idle > 0) cv.notify_all();
    // Threads are added only for tasks that no idle or starting worker can take. With n = 5, idle
    // = 1 and starting = 1, three are created, unless max_workers is reached first.
    while (workers < rt->opts.max_workers && n > idle + starting) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, size_t{16} << 20);
      pthread_t t;
      // When no thread can be created the tasks simply stay queued: a later Kick tries again, and
      // an awaiting thread can still run them itself.
      if (pthread_create(&t, &attr, &Pool::Main, this) != 0) {
        pthread_attr_destroy(&attr);
        break;
      }
      pthread_attr_destroy(&attr);
      threads.push_back(t);
      workers++;
      starting++;
    }
  }

  static void* Main(void* arg) {
    static_cast<Pool*>(arg)->Loop();
    return nullptr;
  }

  void Loop() {
    {
      std::lock_guard lk(mu);
      starting--;
    }
    while (true) {
      Value p;  // moved, never copied, outside the script lock
      {
        std::unique_lock lk(mu);
        idle++;
        cv.wait(lk, [&] { return !queue.empty() || stop; });
        idle--;
        // The wait ends with an empty queue only after stop, so workers finish the remaining
        // entries before they exit.
        if (queue.empty()) return;
        p = std::move(queue.front());
        queue.pop_front();
      }
      // Taken only after mu is released. Submit and Kick take mu while holding the script lock, so
      // the opposite order here could deadlock.
      ScriptLock::Get().Acquire();
      HeapPromise* hp = p.promise();
      // Between the pop and getting the script lock, an awaiting thread may have claimed and run
      // this task. The check keeps it from running twice.
      if (!hp->claimed) {
        hp->claimed = true;
        unclaimed--;
        RunClaimed(hp);
      }
      // The reference is dropped before the lock is released, since reference counts are not
      // atomic. The Kick then covers tasks that this one queued.
      p = Value();
      rt->Kick();
      ScriptLock::Get().Release();
    }
  }

  // With the script lock held, once cancelled: settles every task nobody
  // has started with the cancellation error, so that shutdown does not run
  // them one by one.
  void Drain();

  // Lets the workers finish and joins them. Without the lock.
  void Stop() {
    {
      std::lock_guard lk(mu);
      // The Interp destructor calls Stop first, and ~Pool calls it again later with the script
      // lock held. Returning here avoids a second round of joins.
      if (stop && threads.empty()) return;
      stop = true;
    }
    cv.notify_all();
    // Joined without mu or the script lock, as workers need both to finish. The vector cannot
    // change meanwhile, because Kick starts no thread once stop is set.
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
  }

  void RunClaimed(HeapPromise* p);

  Runtime* rt;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Value> queue;  // promises; entries may be claimed already
  int unclaimed = 0;        // under the script lock
  // All three are guarded by mu. workers counts every thread started and never goes down; starting
  // counts those that have not reached Loop yet.
  int idle = 0, workers = 0, starting = 0;
  bool stop = false;
  std::vector<pthread_t> threads;
};

namespace {

// Called with the script lock held. An Exc value selects the fault; otherwise f is ignored and the
// value is stored.
void Settle(HeapPromise* p, Value v, Fault f) {
  if (v.IsExc()) {
    p->fault = std::move(f);
  } else {
    p->value = std::move(v);
  }
  // Block tests settled while holding the lock's inner mutex, so with waiters the flag must change
  // under that mutex, or a waiter could miss the notification between its test and its sleep.
  // Without waiters nobody is in Block, and the script lock is enough.
  if (p->waiters > 0) {
    {
      std::lock_guard lk(ScriptLock::Get().mu);
      p->settled = true;
    }
    p->rt->sig->settle_cv.notify_all();
  } else {
    p->settled = true;
  }
}

// Releases the lock until p settles or the run is cancelled. False, with
// the context's error set, when cancelled first.
bool Block(Exec& x, HeapPromise* p) {
  ScriptLock& lock = ScriptLock::Get();
  Runtime* rt = p->rt;
  // Raised while the script lock is still held, so that Settle, which runs under the same lock, is
  // sure to see this waiter.
  p->waiters++;
  // The promise may belong to another interpreter, so both pools get the chance to start work
  // before this thread sleeps.
  x.rt->Kick();
  rt->Kick();
  {
    std::unique_lock lk(lock.mu);
    // Gives up the whole nest of guards at once, however deep, and restores the same depth after
    // the wait, so that each outer guard still releases correctly.
    int saved = tls_lock_depth;
    tls_lock_depth = 0;
    lock.held = false;
    lock.turn_cv.notify_all();
    rt->blocked++;
    while (!p->settled && !x.rt->Cancelled() && !rt->Cancelled()) rt->sig->settle_cv.wait(lk);
    rt->blocked--;
    lock.WaitTurn(lk);
    tls_lock_depth = saved;
  }
  p->waiters--;
  // A settled promise wins over a cancellation that arrived at the same time. Otherwise the
  // waiting run's own context error is preferred to that of the promise's interpreter.
  if (p->settled) return true;
  FailWith(x, x.rt->Cancelled() ? x.rt->ctx->Err() : rt->ctx->Err());
  x.fault.fatal = true;
  return false;
}

Value NewPromise(Runtime* rt, std::unique_ptr<Task> task) {
  auto* p = new HeapPromise;
  p->rt = rt;
  p->task = std::move(task);
  if (tls_heap != nullptr) tls_heap->Track(p);
  Value v = Value::Adopt(p);
  rt->pool->Submit(v);
  return v;
}

}  // namespace

void Pool::Drain() {
  std::deque<Value> pending;
  {
    // The queue is emptied in one step under mu, so workers find nothing more to pop. An entry
    // that a worker has already popped is not here; RunClaimed settles it with the same error once
    // it sees the cancellation.
    std::lock_guard lk(mu);
    pending.swap(queue);
  }
  for (Value& v : pending) {
    HeapPromise* p = v.promise();
    if (p->claimed) continue;
    p->claimed = true;
    unclaimed--;
    std::unique_ptr<Task> task = std::move(p->task);
    Fault f;
    f.kind = FaultKind::kError;
    f.err = rt->ctx->Err();
    f.fatal = true;
    Settle(p, Value::Exc(), std::move(f));
  }
}

// The caller holds the script lock, has set claimed and has lowered unclaimed. The task gets its
// own Exec, so a failure reaches the awaiter only through the promise, never through the awaiter's
// own fault.
void Pool::RunClaimed(HeapPromise* p) {
  std::unique_ptr<Task> task = std::move(p->task);
  Exec x(rt);
  Value v;
  if (rt->Cancelled()) {
    v = FailWith(x, rt->ctx->Err());
    x.fault.fatal = true;
  } else if (task->work) {
    base::Result<Value> r = task->work(*rt->interp);
    v = r ? std::move(*r) : FailWith(x, r.error());
  } else {
    v = CallSync(x, task->fn.fn(), task->args);
  }
  // A promise returned by the task is awaited here, so a promise never settles to another promise.
  if (v.IsPromise()) v = AwaitValue(x, std::move(v));
  Settle(p, std::move(v), std::move(x.fault));
  task.reset();
}

Value StartAsync(Exec& x, const Value& fn, std::span<const Value> args) {
  auto task = std::make_unique<Task>();
  task->fn = fn;
  // The arguments are copied because the span points into the caller's storage, which may be gone
  // when the task runs.
  task->args.assign(args.begin(), args.end());
  return NewPromise(x.rt, std::move(task));
}

Value AwaitValue(Exec& x, Value v) {
  if (!v.IsPromise()) return v;
  HeapPromise* p = v.promise();
  while (!p->settled) {
    if (!p->claimed && p->task) {
      // Waiting instead would hand the task to a worker, whose own await
      // down the same chain would do the same: a deep chain of awaits
      // would take every worker and stall. It is deep recursion.
      if (StackLow(CallMargin() + (size_t{256} << 10)))
        return Fail(x, "maximum call stack size exceeded");
      // Claimed before it runs, so a worker that has already popped this promise skips it. The
      // loop then finds it settled.
      p->claimed = true;
      p->rt->pool->unclaimed--;
      p->rt->pool->RunClaimed(p);
      continue;
    }
    if (!Block(x, p)) return Value::Exc();
  }
  if (p->fault.kind != FaultKind::kNone) {
    // Copied, not moved, since the same promise may be awaited again and must give the same
    // failure.
    x.fault = p->fault;
    return Value::Exc();
  }
  return p->value;
}

// ---- runtime ----

Runtime::Runtime() = default;

Runtime::~Runtime() = default;

Value* Runtime::GlobalCell(std::string_view name) {
  auto it = global_index.find(std::string(name));
  if (it != global_index.end()) return it->second;
  // A lookup also creates the cell, marked absent, so Has stays false until Declare fills it. The
  // index keeps pointers into global_cells, whose elements must therefore keep their addresses as
  // it grows.
  global_cells.push_back(Value::Absent());
  Value* cell = &global_cells.back();
  global_index.emplace(std::string(name), cell);
  return cell;
}

Value Runtime::Intern(std::string_view s) {
  auto it = interned.find(s);
  if (it != interned.end()) return it->second;
  Value v = NewString(std::string(s));
  interned.emplace(v.AsString(), v);
  return v;
}

void Runtime::Kick() { pool->Kick(); }

bool Runtime::SlowPoll(Exec& x) {
  // The steps since the last slow poll are charged in one batch: 1 for the first, as the period
  // starts at 1, then kPollEvery. The limit is tested only here, so a run can pass it slightly
  // before it stops.
  int taken = x.period;
  x.countdown = x.period = kPollEvery;
  if (Cancelled()) {
    FailWith(x, ctx->Err());
    x.fault.fatal = true;
    return false;
  }
  if (opts.max_steps > 0 &&
      steps.fetch_add(taken, std::memory_order_relaxed) + taken > opts.max_steps) {
    Fail(x, "step limit exceeded");
    x.fault.fatal = true;
    return false;
  }
  // A loop that never awaits still gets its queued tasks started here, and lets other threads have
  // the lock below.
  if (pool->unclaimed > 0) Kick();
  if (heap.Due()) heap.Collect();
  ScriptLock& lock = ScriptLock::Get();
  if (lock.yield_requested.load(std::memory_order_relaxed)) lock.MaybeYield();
  return true;
}

bool ChargeSlow(Exec& x, size_t bytes) {
  Runtime* rt = x.rt;
  rt->allocated += bytes;
  if (rt->allocated <= rt->opts.max_alloc_bytes) return true;
  Fail(x, "allocation limit exceeded");
  x.fault.fatal = true;
  return false;
}

size_t StringRoom(const Exec& x) {
  const Options& o = x.rt->opts;
  size_t room = o.max_string_bytes;
  if (o.max_alloc_bytes != 0) {
    // Once the budget is overspent this gives 0 instead of wrapping around. With a 1000-byte
    // string limit, a budget of 5000 and 4700 already charged, the room is 300.
    size_t left = o.max_alloc_bytes > x.rt->allocated ? o.max_alloc_bytes - x.rt->allocated : 0;
    room = std::min(room, left);
  }
  return room;
}

bool ChargeString(Exec& x, size_t size) {
  // Checked before charging, so an overlong string costs no budget. Unlike the allocation limit,
  // this failure is not marked fatal.
  if (size > x.rt->opts.max_string_bytes) {
    Fail(x, "string too long");
    return false;
  }
  return Charge(x, size);
}

bool TextOf(Exec& x, const Value& v, std::string* out) {
  if (v.IsString()) {
    if (!Charge(x, v.AsString().size())) return false;
    out->assign(v.AsString());
    return true;
  }
  *out = ToString(v, StringRoom(x));
  return ChargeString(x, out->size());
}

// ---- public API ----

Interp::Interp() : global_(nullptr) {}

std::unique_ptr<Interp> Interp::New(HostTable host, base::ContextPtr ctx, Options opts) {
  std::unique_ptr<Interp> in(new Interp);
  in->rt_ = std::make_unique<Runtime>();
  Runtime* rt = in->rt_.get();
  rt->interp = in.get();
  rt->opts = opts;
  rt->host = std::move(host);
  // A derived context lets the destructor cancel this interpreter without cancelling the caller's
  // context.
  auto [c, cancel] = base::WithCancel(ctx ? ctx : base::Background());
  rt->ctx = c;
  rt->cancel = cancel;
  rt->pool = std::make_unique<Pool>(rt);
  in->global_ = GlobalScope(rt);
  {
    LockGuard g;
    Exec x(rt);
    InstallGlobals(rt);
  }
  rt->ctx->OnCancel([sig = rt->sig] {
    // The flag is set first, then the mutex is taken and released, then the waiters are notified.
    // A thread in Block thus either sees the flag or is already asleep when the notification
    // comes.
    sig->cancelled.store(true);
    { std::lock_guard lk(ScriptLock::Get().mu); }
    sig->settle_cv.notify_all();
  });
  return in;
}

Interp::~Interp() {
  Runtime* rt = rt_.get();
  ScriptLock& lock = ScriptLock::Get();
  // The calling thread may hold the script lock, but workers need it to finish. It is given up in
  // full before the joins and taken back at the end.
  int saved = tls_lock_depth > 0 ? lock.ReleaseAll() : 0;
  rt->cancel();
  {
    LockGuard g;
    rt->pool->Drain();
  }
  rt->pool->Stop();
  {
    LockGuard g;
    Heap* saved_heap = tls_heap;
    tls_heap = &rt->heap;
    // The runtime's own references go first, then the heap shuts down, and the compiled units go
    // last. This needs the script lock, because it drops Values.
    for (Value& v : rt->global_cells) v = Value();
    rt->host_fns.clear();
    rt->ns_fns.clear();
    rt->interned.clear();
    rt->log_out = nullptr;
    rt->heap.Shutdown();
    rt->units.clear();
    tls_heap = saved_heap;
    rt_.reset();
  }
  if (saved > 0) lock.Reacquire(saved);
}

void Interp::SetLogOut(std::function<void(std::string_view)> out) {
  LockGuard g;
  rt_->log_out = std::move(out);
}

const base::ContextPtr& Interp::Context() const { return rt_->ctx; }

base::Result<Value> Interp::RunEval(std::string_view src) {
  auto prog = Parse(src);
  if (!prog) return base::Fail(prog.error());
  return Run(*prog);
}

base::Result<Value> Interp::Run(const Program& prog) {
  LockGuard g;
  Runtime* rt = rt_.get();
  Exec x(rt);
  auto unit = Compile(rt, prog);
  Unit* u = unit.get();
  // Units are kept for the life of the runtime, since functions and background tasks made by this
  // script can outlive the Run.
  rt->units.push_back(std::move(unit));
  Value result;
  base::Error err;
  bool done = false;
  for (const auto& s : u->top) {
    // Cleared before each statement, so a script ending in a declaration gives undefined and not
    // the value of an earlier expression.
    x.last = Value();
    Flow f = s->Run(x, nullptr);
    if (f == Flow::kNormal) continue;
    done = true;
    if (f == Flow::kReturn) {
      result = std::move(x.retval);
      if (result.IsPromise()) {
        result = AwaitValue(x, std::move(result));
        if (result.IsExc()) err = FaultToError(x.fault);
      }
    } else if (f == Flow::kBreak) {
      err = MakeSignalError(Signal::kBreak);
    } else if (f == Flow::kContinue) {
      err = MakeSignalError(Signal::kContinue);
    } else {
      err = FaultToError(x.fault);
    }
    break;
  }
  if (!done) result = std::move(x.last);
  rt->Kick();
  if (err) return base::Fail(std::move(err));
  return result;
}

base::Result<Value> Interp::CallValue(const Value& fn, std::vector<Value> args) {
  LockGuard g;
  Exec x(rt_.get());
  if (!fn.IsFunction()) return base::Fail(MakeRuntimeError("value is not a function"));
  Value v = CallFunction(x, fn, args);
  if (v.IsPromise()) v = AwaitValue(x, std::move(v));
  rt_->Kick();
  if (v.IsExc()) return base::Fail(FaultToError(x.fault));
  return v;
}

Value Interp::Go(std::function<base::Result<Value>(Interp&)> work) {
  LockGuard g;
  Exec x(rt_.get());
  auto task = std::make_unique<Task>();
  task->work = std::move(work);
  return NewPromise(rt_.get(), std::move(task));
}

base::Result<Value> Interp::Await(const Value& v) {
  LockGuard g;
  Exec x(rt_.get());
  Value r = AwaitValue(x, v);
  rt_->Kick();
  if (r.IsExc()) return base::Fail(FaultToError(x.fault));
  return r;
}

// Gives 0 when this thread does not hold the lock, which makes the matching Relock do nothing.
// Workers are kicked first, as Kick needs the lock.
int Interp::ReleaseLock() {
  ScriptLock& lock = ScriptLock::Get();
  if (tls_lock_depth == 0) return 0;
  rt_->Kick();
  return lock.ReleaseAll();
}

void Interp::Relock(int saved) {
  if (saved > 0) ScriptLock::Get().Reacquire(saved);
}

// ---- global scope ----

void GlobalScope::Declare(std::string_view name, Value v) {
  LockGuard g;
  *rt_->GlobalCell(name) = std::move(v);
}

Value GlobalScope::Get(std::string_view name) const {
  LockGuard g;
  Value* cell = rt_->GlobalCell(name);
  return cell->IsAbsent() ? Value() : *cell;
}

bool GlobalScope::Has(std::string_view name) const {
  LockGuard g;
  return !rt_->GlobalCell(name)->IsAbsent();
}

void GlobalScope::Set(std::string_view name, Value v) { Declare(name, std::move(v)); }

}  // namespace qx::js
