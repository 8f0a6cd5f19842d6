// Script values.
//
// A Value is a small tagged word: undefined, a boolean, a number, or a
// counted reference to an immutable heap object (string, array, object,
// function, promise). Arrays and objects never change after they are made,
// so any number of tasks may read them.
//
// Threads: reference counts are guarded by the script lock (one per process,
// see interp.h), which every thread running script code holds. Copying or
// dropping a Value on a thread that does not hold the lock takes the lock for
// that moment, so host code may keep Values anywhere; reading a held Value
// needs no lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::js {

enum class Kind : uint8_t {
  kUndefined,  // undefined and null are one value
  kBool,
  kNumber,
  kString,
  kArray,
  kObject,
  kFunction,
  kPromise,
  kNamespace,  // JSON, Math, console
  // Engine-internal markers, never seen by scripts or hosts.
  kAbsent,  // an undeclared slot
  kExc,     // an evaluation that failed; the failure travels beside it
  kEnv,     // heap kind of a scope, never a value
};

enum class Namespace : uint8_t { kJSON, kMath, kConsole };

struct HeapObj;
struct HeapString;
struct HeapArray;
struct HeapObject;
struct HeapFn;
struct HeapPromise;
class Value;

// Heap reference counting; the slow paths take the script lock when the
// calling thread does not hold it.
inline thread_local int tls_lock_depth = 0;
void RetainSlow(HeapObj* o);
void ReleaseSlow(HeapObj* o);
void FreeHeapObj(HeapObj* o);

struct HeapObj {
  uint32_t rc = 1;
  Kind kind;
  explicit HeapObj(Kind k) : kind(k) {}
};

inline void Retain(HeapObj* o) {
  if (tls_lock_depth > 0) {
    o->rc++;
  } else {
    RetainSlow(o);
  }
}
inline void Release(HeapObj* o) {
  if (tls_lock_depth > 0) {
    if (--o->rc == 0) FreeHeapObj(o);
  } else {
    ReleaseSlow(o);
  }
}

// One member of an object: a string key and its value.
struct Prop;

class Value {
 public:
  Value() : kind_(Kind::kUndefined), ns_(0) { u_.num = 0; }
  Value(const Value& o) : kind_(o.kind_), ns_(o.ns_), u_(o.u_) {
    if (IsHeapKind(kind_)) Retain(u_.obj);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), ns_(o.ns_), u_(o.u_) { o.kind_ = Kind::kUndefined; }
  Value& operator=(const Value& o) {
    if (this != &o) {
      Value tmp(o);
      Swap(tmp);
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Value tmp(std::move(o));
      Swap(tmp);
    }
    return *this;
  }
  ~Value() {
    if (IsHeapKind(kind_)) Release(u_.obj);
  }

  static Value Undefined() { return Value(); }
  static Value Bool(bool b) {
    Value v;
    v.kind_ = Kind::kBool;
    v.u_.b = b;
    return v;
  }
  static Value Number(double d) {
    Value v;
    v.kind_ = Kind::kNumber;
    v.u_.num = d;
    return v;
  }
  static Value String(std::string s);
  static Value String(std::string_view s) { return String(std::string(s)); }
  static Value String(const char* s) { return String(std::string(s)); }
  static Value Array(std::vector<Value> elems);
  // Later duplicates of a key win.
  static Value Object(std::vector<std::pair<std::string, Value>> members);
  static Value NamespaceValue(Namespace n) {
    Value v;
    v.kind_ = Kind::kNamespace;
    v.ns_ = static_cast<uint8_t>(n);
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == Kind::kUndefined; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool IsFunction() const { return kind_ == Kind::kFunction; }
  bool IsPromise() const { return kind_ == Kind::kPromise; }

  bool AsBool() const { return u_.b; }
  double AsNumber() const { return u_.num; }
  std::string_view AsString() const;
  std::span<const Value> AsArray() const;
  std::span<const Prop> AsObject() const;  // sorted by key bytes
  // An object's member, or nullptr.
  const Value* Get(std::string_view key) const;
  Namespace AsNamespace() const { return static_cast<Namespace>(ns_); }

  // ---- engine internals ----
  static bool IsHeapKind(Kind k) { return k >= Kind::kString && k <= Kind::kPromise; }
  static Value Absent() {
    Value v;
    v.kind_ = Kind::kAbsent;
    return v;
  }
  static Value Exc() {
    Value v;
    v.kind_ = Kind::kExc;
    return v;
  }
  bool IsAbsent() const { return kind_ == Kind::kAbsent; }
  bool IsExc() const { return kind_ == Kind::kExc; }
  // Takes over one reference to `o`.
  static Value Adopt(HeapObj* o) {
    Value v;
    v.kind_ = o->kind;
    v.u_.obj = o;
    return v;
  }
  HeapObj* heap() const { return u_.obj; }
  HeapString* str() const { return reinterpret_cast<HeapString*>(u_.obj); }
  HeapArray* arr() const { return reinterpret_cast<HeapArray*>(u_.obj); }
  HeapObject* obj() const { return reinterpret_cast<HeapObject*>(u_.obj); }
  HeapFn* fn() const { return reinterpret_cast<HeapFn*>(u_.obj); }
  HeapPromise* promise() const { return reinterpret_cast<HeapPromise*>(u_.obj); }
  void Swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(ns_, o.ns_);
    std::swap(u_, o.u_);
  }

 private:
  Kind kind_;
  uint8_t ns_;
  union U {
    double num;
    bool b;
    HeapObj* obj;
  } u_;
};

struct Prop {
  Value key;  // a string
  Value val;
};

}  // namespace qx::js
