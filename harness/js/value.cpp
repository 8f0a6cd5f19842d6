/*
 * Implements reference-counted script values, the process-wide lock that guards their counts, and
 * a collector for cycles that counting alone cannot free. Threads take the lock in ticket order,
 * and a waiter can ask the holder to step aside. Containers that hold tracked objects join a
 * Heap's linked list; Collect walks it to find groups kept alive only by each other, and Shutdown
 * also breaks up scopes, functions and promises still held from outside. Plain count changes, as
 * in ReleaseEnv, need the lock held.
 */
#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "harness/js/runtime.h"

namespace qx::js {

// ---- script lock ----

ScriptLock& ScriptLock::Get() {
  // Never destroyed: threads of other interpreters may still use it at exit.
  static ScriptLock* lock = new ScriptLock;
  return *lock;
}

// Tickets make the lock first come, first served. After each 5 ms without a wake-up, a waiter sets
// yield_requested, which the holder picks up in MaybeYield. lk must hold mu on entry.
void ScriptLock::WaitTurn(std::unique_lock<std::mutex>& lk) {
  uint64_t ticket = next_ticket++;
  while (held || serving != ticket) {
    if (turn_cv.wait_for(lk, std::chrono::milliseconds(5)) == std::cv_status::timeout) {
      yield_requested.store(true, std::memory_order_relaxed);
    }
  }
  held = true;
  serving++;
}

void ScriptLock::Acquire() {
  if (tls_lock_depth > 0) {
    tls_lock_depth++;
    return;
  }
  std::unique_lock lk(mu);
  WaitTurn(lk);
  tls_lock_depth = 1;
}

void ScriptLock::Release() {
  if (--tls_lock_depth > 0) return;
  {
    std::lock_guard lk(mu);
    held = false;
  }
  // Wakes all waiters because only the one with the matching ticket can go on; a single wake-up
  // could reach the wrong thread.
  turn_cv.notify_all();
}

// Gives up the lock at any nesting depth and returns that depth for Reacquire. With the depth at
// zero, Value copies on this thread take the slow path.
int ScriptLock::ReleaseAll() {
  int saved = tls_lock_depth;
  tls_lock_depth = 0;
  {
    std::lock_guard lk(mu);
    held = false;
  }
  turn_cv.notify_all();
  return saved;
}

void ScriptLock::Reacquire(int depth) {
  std::unique_lock lk(mu);
  WaitTurn(lk);
  tls_lock_depth = depth;
}

void ScriptLock::MaybeYield() {
  if (!yield_requested.exchange(false, std::memory_order_relaxed)) return;
  int saved = ReleaseAll();
  // Reacquire draws a new ticket, so threads already queued run before this one gets the lock
  // back.
  Reacquire(saved);
}

// ---- reference counts and freeing ----

void RetainSlow(HeapObj* o) {
  LockGuard g;
  o->rc++;
}

void ReleaseSlow(HeapObj* o) {
  LockGuard g;
  if (--o->rc == 0) FreeHeapObj(o);
}

namespace {

void Destroy(HeapObj* o) {
  switch (o->kind) {
    case Kind::kString:
      delete static_cast<HeapString*>(o);
      return;
    case Kind::kArray: {
      auto* a = static_cast<HeapArray*>(o);
      if (a->heap != nullptr) a->heap->Untrack(a);
      delete a;
      return;
    }
    case Kind::kObject: {
      auto* ob = static_cast<HeapObject*>(o);
      if (ob->heap != nullptr) ob->heap->Untrack(ob);
      delete ob;
      return;
    }
    case Kind::kFunction: {
      auto* f = static_cast<HeapFn*>(o);
      if (f->heap != nullptr) f->heap->Untrack(f);
      ReleaseEnv(f->env);
      delete f;
      return;
    }
    case Kind::kPromise: {
      auto* p = static_cast<HeapPromise*>(o);
      if (p->heap != nullptr) p->heap->Untrack(p);
      delete p;
      return;
    }
    case Kind::kEnv: {
      auto* e = static_cast<Env*>(o);
      if (e->heap != nullptr) e->heap->Untrack(e);
      // The slots share one raw allocation with the Env, so their destructors are run by hand and
      // the memory is returned with operator delete, matching NewEnv.
      Value* s = e->slots();
      for (uint32_t i = 0; i < e->n; i++) s[i].~Value();
      ReleaseEnv(e->parent);
      e->~Env();
      ::operator delete(e);
      return;
    }
    default:
      return;
  }
}

// Freeing is iterative so that long chains (an array nested a million
// deep) do not recurse through the stack.
thread_local std::vector<HeapObj*> tls_free_pending;
thread_local bool tls_freeing = false;

}  // namespace

void FreeHeapObj(HeapObj* o) {
  // Destroy releases children, which can lead back here; a nested call only queues its object. For
  // [[[]]], destroying the outer array queues the middle one, and destroying that in the loop
  // queues the inner one.
  if (tls_freeing) {
    tls_free_pending.push_back(o);
    return;
  }
  tls_freeing = true;
  Destroy(o);
  while (!tls_free_pending.empty()) {
    HeapObj* p = tls_free_pending.back();
    tls_free_pending.pop_back();
    Destroy(p);
  }
  tls_freeing = false;
}

void ReleaseEnv(Env* e) {
  if (e != nullptr && --e->rc == 0) FreeHeapObj(e);
}

// ---- construction ----

namespace {

// Tells whether a child is on a collector's list. Contents are fixed at creation, so an array of
// numbers cannot join a cycle and stays off the list, while one holding a tracked function goes on
// it.
bool IsTrackedValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kArray:
    case Kind::kObject:
    case Kind::kFunction:
    case Kind::kPromise:
      return static_cast<GcObj*>(v.heap())->heap != nullptr;
    default:
      return false;
  }
}

// With no tls_heap the container stays untracked; Collect then sees its references as coming from
// outside and keeps what it holds alive.
void MaybeTrack(GcObj* o, bool needed) {
  if (needed && tls_heap != nullptr) tls_heap->Track(o);
}

// Containers may be built by host threads without the lock; tracking needs it.
struct MaybeLock {
  MaybeLock() : locked(tls_lock_depth == 0) {
    if (locked) ScriptLock::Get().Acquire();
  }
  ~MaybeLock() {
    if (locked) ScriptLock::Get().Release();
  }
  bool locked;
};

}  // namespace

Value NewString(std::string s) { return Value::Adopt(new HeapString(std::move(s))); }

Value NewArray(std::vector<Value> elems) {
  auto* a = new HeapArray;
  bool track = false;
  for (const Value& v : elems) {
    if (IsTrackedValue(v)) {
      track = true;
      break;
    }
  }
  a->elems = std::move(elems);
  MaybeTrack(a, track);
  return Value::Adopt(a);
}

// props must already be sorted by key without duplicates; this is not checked, and Find's binary
// search depends on it.
Value NewObjectSorted(std::vector<Prop> props) {
  auto* o = new HeapObject;
  bool track = false;
  for (const Prop& p : props) {
    if (IsTrackedValue(p.val)) {
      track = true;
      break;
    }
  }
  o->props = std::move(props);
  MaybeTrack(o, track);
  return Value::Adopt(o);
}

Value NewObject(std::vector<Prop> props) {
  // The sort must be stable so that the last of equal keys wins: b:1, a:2, b:3 sorts to a:2, b:1,
  // b:3 and ends as a:2, b:3.
  std::stable_sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) {
    return a.key.AsString() < b.key.AsString();
  });
  // Keep the last of equal keys.
  std::vector<Prop> out;
  out.reserve(props.size());
  for (auto& p : props) {
    if (!out.empty() && out.back().key.AsString() == p.key.AsString()) {
      out.back() = std::move(p);
    } else {
      out.push_back(std::move(p));
    }
  }
  return NewObjectSorted(std::move(out));
}

Value NewNative(std::string name, NativeFn fn) {
  auto* f = new HeapFn;
  f->name = std::move(name);
  f->native = std::move(fn);
  return Value::Adopt(f);
}

// One allocation holds the Env and its n slots. The parent gains a reference, which Destroy or
// ClearRefs later gives back.
Env* NewEnv(const ScopeInfo* info, Env* parent) {
  uint32_t n = static_cast<uint32_t>(info->names.size());
  void* mem = ::operator new(sizeof(Env) + n * sizeof(Value));
  Env* e = new (mem) Env;
  e->info = info;
  e->n = n;
  Value* s = e->slots();
  for (uint32_t i = 0; i < n; i++) new (&s[i]) Value(Value::Absent());
  e->parent = parent;
  RetainEnv(parent);
  return e;
}

Value Value::String(std::string s) {
  MaybeLock l;
  return NewString(std::move(s));
}

Value Value::Array(std::vector<Value> elems) {
  MaybeLock l;
  return NewArray(std::move(elems));
}

Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  MaybeLock l;
  std::vector<Prop> props;
  props.reserve(members.size());
  for (auto& [k, v] : members) props.push_back(Prop{NewString(std::move(k)), std::move(v)});
  return NewObject(std::move(props));
}

std::string_view Value::AsString() const { return str()->s; }
std::span<const Value> Value::AsArray() const { return arr()->elems; }
std::span<const Prop> Value::AsObject() const { return obj()->props; }

const Value* Value::Get(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  return obj()->Find(key);
}

// Counted on first use and then cached; a negative cps means not counted yet. ascii is set by the
// same pass.
int64_t HeapString::CodePoints() {
  if (cps >= 0) return cps;
  bool all_ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      all_ascii = false;
      break;
    }
  }
  ascii = all_ascii;
  cps = all_ascii ? static_cast<int64_t>(s.size()) : static_cast<int64_t>(base::RuneCount(s));
  return cps;
}

// Up to 8 members are scanned in turn; larger objects use binary search. The returned pointer
// points into props, so it must not outlive the object.
const Value* HeapObject::Find(std::string_view key) const {
  if (props.size() <= 8) {
    for (const Prop& p : props) {
      std::string_view k = p.key.AsString();
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), k.size()) == 0) return &p.val;
    }
    return nullptr;
  }
  auto it =
      std::lower_bound(props.begin(), props.end(), key,
                       [](const Prop& p, std::string_view k) { return p.key.AsString() < k; });
  if (it != props.end() && it->key.AsString() == key) return &it->val;
  return nullptr;
}

// ---- cycle collector ----

Heap::Heap() {
  head.gc_prev = &head;
  head.gc_next = &head;
}

Heap::~Heap() { Orphan(); }

void Heap::Track(GcObj* o) {
  o->heap = this;
  o->gc_next = &head;
  o->gc_prev = head.gc_prev;
  head.gc_prev->gc_next = o;
  head.gc_prev = o;
  count++;
}

void Heap::Untrack(GcObj* o) {
  o->gc_prev->gc_next = o->gc_next;
  o->gc_next->gc_prev = o->gc_prev;
  o->gc_prev = o->gc_next = nullptr;
  // A null heap tells Destroy that the object is off the list, so objects that outlive the Heap
  // are freed by counting alone.
  o->heap = nullptr;
  count--;
}

void Heap::Orphan() {
  while (head.gc_next != &head) Untrack(head.gc_next);
}

namespace {

GcObj* TrackedChild(const Value& v, Heap* heap) {
  switch (v.kind()) {
    case Kind::kArray:
    case Kind::kObject:
    case Kind::kFunction:
    case Kind::kPromise: {
      auto* g = static_cast<GcObj*>(v.heap());
      return g->heap == heap ? g : nullptr;
    }
    default:
      return nullptr;
  }
}

// Calls f once per reference, not per distinct child: an array holding one object twice reports it
// twice, matching its count. A counted reference left out here would make its target look held
// from outside, so its cycles would never be collected.
template <typename F>
void VisitChildren(GcObj* o, Heap* heap, F&& f) {
  auto env = [&](Env* e) {
    if (e != nullptr && e->heap == heap) f(e);
  };
  switch (o->kind) {
    case Kind::kEnv: {
      auto* e = static_cast<Env*>(o);
      env(e->parent);
      Value* s = e->slots();
      for (uint32_t i = 0; i < e->n; i++) {
        if (GcObj* c = TrackedChild(s[i], heap)) f(c);
      }
      return;
    }
    case Kind::kFunction:
      env(static_cast<HeapFn*>(o)->env);
      return;
    case Kind::kArray:
      for (const Value& v : static_cast<HeapArray*>(o)->elems) {
        if (GcObj* c = TrackedChild(v, heap)) f(c);
      }
      return;
    case Kind::kObject:
      for (const Prop& p : static_cast<HeapObject*>(o)->props) {
        if (GcObj* c = TrackedChild(p.val, heap)) f(c);
      }
      return;
    case Kind::kPromise: {
      auto* p = static_cast<HeapPromise*>(o);
      if (GcObj* c = TrackedChild(p->value, heap)) f(c);
      if (p->task) {
        if (GcObj* c = TrackedChild(p->task->fn, heap)) f(c);
        for (const Value& v : p->task->args) {
          if (GcObj* c = TrackedChild(v, heap)) f(c);
        }
      }
      return;
    }
    default:
      return;
  }
}

void ClearRefs(GcObj* o) {
  switch (o->kind) {
    case Kind::kEnv: {
      auto* e = static_cast<Env*>(o);
      Value* s = e->slots();
      for (uint32_t i = 0; i < e->n; i++) s[i] = Value();
      Env* p = e->parent;
      e->parent = nullptr;
      ReleaseEnv(p);
      return;
    }
    case Kind::kFunction: {
      auto* f = static_cast<HeapFn*>(o);
      Env* e = f->env;
      f->env = nullptr;
      ReleaseEnv(e);
      return;
    }
    case Kind::kArray: {
      std::vector<Value> old;
      old.swap(static_cast<HeapArray*>(o)->elems);
      return;
    }
    case Kind::kObject: {
      std::vector<Prop> old;
      old.swap(static_cast<HeapObject*>(o)->props);
      return;
    }
    case Kind::kPromise: {
      auto* p = static_cast<HeapPromise*>(o);
      p->value = Value();
      p->task.reset();
      return;
    }
    default:
      return;
  }
}

}  // namespace

void Heap::Shutdown() {
  Collect();
  std::vector<GcObj*> live;
  for (GcObj* o = head.gc_next; o != &head; o = o->gc_next) {
    // Arrays and objects are not cleared, so one that the host still holds keeps its elements
    // after shutdown.
    if (o->kind == Kind::kEnv || o->kind == Kind::kFunction || o->kind == Kind::kPromise)
      live.push_back(o);
  }
  // The extra reference keeps each listed object in memory while clearing another drops references
  // to it; without it, live could hold freed pointers.
  for (GcObj* o : live) o->rc++;
  for (GcObj* o : live) ClearRefs(o);
  for (GcObj* o : live) {
    if (--o->rc == 0) FreeHeapObj(o);
  }
  Orphan();
}

// Trial deletion: an object whose count is not explained by references from
// other tracked objects is held from outside (a stack, a host, a global) and
// keeps everything it reaches alive; the rest is garbage held only by cycles.
void Heap::Collect() {
  for (GcObj* o = head.gc_next; o != &head; o = o->gc_next) {
    // gc_refs starts as the full count and loses one per reference from a tracked object. A scope
    // and a function that hold only each other both go from 1 to 0. If a stack also holds the
    // function, it goes from 2 to 1 and becomes a root.
    o->gc_refs = o->rc;
    o->gc_reachable = false;
  }
  for (GcObj* o = head.gc_next; o != &head; o = o->gc_next) {
    VisitChildren(o, this, [](GcObj* c) { c->gc_refs--; });
  }
  std::vector<GcObj*> stack;
  for (GcObj* o = head.gc_next; o != &head; o = o->gc_next) {
    if (o->gc_refs > 0) {
      o->gc_reachable = true;
      stack.push_back(o);
    }
  }
  while (!stack.empty()) {
    GcObj* o = stack.back();
    stack.pop_back();
    // Objects whose gc_refs fell to 0 are saved here if a root reaches them, like the scope in
    // that example.
    VisitChildren(o, this, [&](GcObj* c) {
      if (!c->gc_reachable) {
        c->gc_reachable = true;
        stack.push_back(c);
      }
    });
  }
  std::vector<GcObj*> garbage;
  for (GcObj* o = head.gc_next; o != &head; o = o->gc_next) {
    if (!o->gc_reachable) garbage.push_back(o);
  }
  for (GcObj* g : garbage) g->rc++;
  for (GcObj* g : garbage) ClearRefs(g);
  for (GcObj* g : garbage) {
    if (--g->rc == 0) FreeHeapObj(g);
  }
  // count has already dropped by what was freed: 3,000 survivors give 10,000, and 8,000 give
  // 16,000.
  threshold = std::max<size_t>(10000, count * 2);
}

}  // namespace qx::js
