// The evaluator: translation of the syntax tree into executable nodes with
// resolved scope slots, and the nodes themselves.
//
// Scopes are not hoisted and a name exists from the moment it is declared,
// so a reference cannot be bound to one slot once and for all. Instead each
// scope gets a slot for every name that may be declared or first assigned
// in it, starting absent; a reference lists the slots that may hold its name
// from the innermost scope outwards and takes the first one present, then
// the global cell, then the host table. Scopes without names create no
// runtime scope at all.
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "harness/js/runtime.h"
#include "harness/js/stack.h"

namespace qx::js {

// ---- helpers shared with the rest of the engine ----

Value Fail(Exec& x, std::string msg) {
  // Failure takes two parts: the details go into x.fault and the returned Exc value tells callers
  // to stop. Code that gets Exc passes it up untouched, so the fault must be set before Exc is
  // returned.
  x.fault.kind = FaultKind::kError;
  x.fault.err = MakeRuntimeError(std::move(msg));
  return Value::Exc();
}

// Same contract as Fail, but the whole fault is derived from an existing error by ErrorToFault, so
// its kind is not fixed to kError here.
Value FailWith(Exec& x, base::Error err) {
  x.fault = ErrorToFault(err);
  return Value::Exc();
}

// Builds a function value whose body is a C++ function pointer. CallFunction tests this pointer
// first and passes the evaluator state straight to it.
Value NewBuiltin(std::string name, BuiltinFn fn) {
  auto* f = new HeapFn;
  f->name = std::move(name);
  f->builtin = fn;
  return Value::Adopt(f);
}

// Last stop of a name lookup, after the scopes and the global cell. The wrapper made for a host
// function is cached, so later lookups return the same function value; unknown names are not
// cached and fail anew each time.
Value HostLookup(Exec& x, const std::string& name) {
  Runtime* rt = x.rt;
  auto cached = rt->host_fns.find(name);
  if (cached != rt->host_fns.end()) return cached->second;
  auto it = rt->host.find(name);
  if (it == rt->host.end()) return Fail(x, name + " is not defined");
  Value fn = NewNative(name, it->second);
  rt->host_fns.emplace(name, fn);
  return fn;
}

namespace {

// Translates a failed expression into the flow its statement returns. Break and continue arrive
// here as faults when CallSync met them outside a loop of the called function. They turn back into
// plain signals, so a call to a function whose body is just "break" ends the loop around the call.
// The fault is cleared then, since nothing failed.
Flow ExcFlow(Exec& x) {
  switch (x.fault.kind) {
    case FaultKind::kBreak:
      x.fault = Fault{};
      return Flow::kBreak;
    case FaultKind::kContinue:
      x.fault = Fault{};
      return Flow::kContinue;
    default:
      return Flow::kFault;
  }
}

// Scopes are tracked by the cycle collector only once a closure captures
// them (with all their ancestors): a scope no function refers to cannot be
// part of a cycle, and most call scopes are never captured.
Value MakeClosure(const FuncCode* code, Env* e) {
  auto* f = new HeapFn;
  f->code = code;
  f->env = e;
  f->async = code->async;
  // The closure keeps its defining scope alive, which is why a scope can outlast the ReleaseEnv of
  // the block or call that made it.
  RetainEnv(e);
  if (e != nullptr && tls_heap != nullptr) {
    tls_heap->Track(f);
    // The walk stops at the first scope that is already tracked: scopes are tracked here together
    // with their ancestors, so everything above it is tracked too.
    for (Env* p = e; p != nullptr && p->heap == nullptr; p = p->parent) tls_heap->Track(p);
  }
  return Value::Adopt(f);
}

// Takes the left text by value so that a caller can move it in and its buffer can be reused for
// the result.
Value ConcatStrings(Exec& x, std::string a, const Value& b) {
  if (b.IsString()) {
    // With two strings the final size is known, so the budget is checked before the bytes are
    // copied.
    if (!ChargeString(x, a.size() + b.AsString().size())) return Value::Exc();
    a += b.AsString();
    return NewString(std::move(a));
  }
  // An array's text is built only as far as the budget reaches.
  AppendToString(a, b, StringRoom(x));
  if (!ChargeString(x, a.size())) return Value::Exc();
  return NewString(std::move(a));
}

// Two numbers add; if either side is a string the result is text, so "1" + 2 is "12". Everything
// else goes through ToNumber: true + 1 is 2, undefined + 1 is 1, and an array plus a number is
// NaN.
Value Add(Exec& x, const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) return Value::Number(a.AsNumber() + b.AsNumber());
  if (a.IsString() || b.IsString()) {
    std::string s;
    if (a.IsString()) {
      s.reserve(a.AsString().size() + (b.IsString() ? b.AsString().size() : 16));
      s = a.AsString();
    } else {
      AppendToString(s, a, StringRoom(x));
      // The text of a may have been cut off at the limit, so it must not reach the result.
      // ChargeString is called here for the fault it records, and Exc is returned whatever it
      // answers.
      if (s.size() > StringRoom(x)) {
        ChargeString(x, s.size());
        return Value::Exc();
      }
    }
    return ConcatStrings(x, std::move(s), b);
  }
  return Value::Number(ToNumber(a) + ToNumber(b));
}

// Skips the call to ToNumber for values that are numbers already.
double Num(const Value& v) { return v.IsNumber() ? v.AsNumber() : ToNumber(v); }

// The remainder takes the sign of the dividend, like fmod; integers (the
// common case) skip fmod's slow exact path. A zero divisor gives NaN.
inline double Mod(double a, double d) {
  if (d == 0) return std::nan("");
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Below 2^53 in size whole doubles are exact, so integer remainder gives the same value as fmod.
  // Infinities fail the size test and NaN fails the comparison with its own trunc; both go to
  // fmod.
  if (a == std::trunc(a) && d == std::trunc(d) && std::fabs(a) < kExact && std::fabs(d) < kExact) {
    int64_t ia = static_cast<int64_t>(a), id = static_cast<int64_t>(d);
    // Operands that fit 32 bits use the narrower division. A divisor of -1 is kept out because
    // INT32_MIN % -1 overflows; the 64-bit form below cannot overflow, as its operands are under
    // 2^53. Example: -7 % 3 gives -1.
    if (ia == static_cast<int32_t>(ia) && id == static_cast<int32_t>(id) && id != -1) {
      return static_cast<double>(static_cast<int32_t>(ia) % static_cast<int32_t>(id));
    }
    return static_cast<double>(ia % id);
  }
  return std::fmod(a, d);
}

// Serves as a template argument, so each operator gets its own node type and the choice is made at
// translation, not at each evaluation. A new operator needs an entry in OpFromText, a branch in
// Binary and a case in Compiler::X.
enum class Op : uint8_t {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kLt,
  kGt,
  kLe,
  kGe,
  kSEq,
  kSNe,
  kEq,
  kNe,
};

// Returns false and leaves *op unset for an unknown operator; the compiler then emits a node that
// fails when it is evaluated.
bool OpFromText(std::string_view s, Op* op) {
  static const std::pair<std::string_view, Op> kOps[] = {
      {"+", Op::kAdd},   {"-", Op::kSub},   {"*", Op::kMul}, {"/", Op::kDiv}, {"%", Op::kMod},
      {"**", Op::kPow},  {"<", Op::kLt},    {">", Op::kGt},  {"<=", Op::kLe}, {">=", Op::kGe},
      {"===", Op::kSEq}, {"!==", Op::kSNe}, {"==", Op::kEq}, {"!=", Op::kNe},
  };
  for (auto& [t, o] : kOps) {
    if (t == s) {
      *op = o;
      return true;
    }
  }
  return false;
}

// Applies one operator to two operands that are already evaluated and are not Exc. Only addition
// can fail, through the string budget; the other branches produce a number or a boolean for any
// operands.
template <Op OP>
inline Value Binary(Exec& x, const Value& a, const Value& b) {
  if constexpr (OP == Op::kAdd) {
    return Add(x, a, b);
  } else if constexpr (OP == Op::kSub) {
    return Value::Number(Num(a) - Num(b));
  } else if constexpr (OP == Op::kMul) {
    return Value::Number(Num(a) * Num(b));
  } else if constexpr (OP == Op::kDiv) {
    double d = Num(b);
    // Division by zero yields NaN, not an infinity, in line with Mod.
    return Value::Number(d == 0 ? std::nan("") : Num(a) / d);
  } else if constexpr (OP == Op::kMod) {
    return Value::Number(Mod(Num(a), Num(b)));
  } else if constexpr (OP == Op::kPow) {
    return Value::Number(std::pow(Num(a), Num(b)));
  } else if constexpr (OP == Op::kLt || OP == Op::kGt || OP == Op::kLe || OP == Op::kGe) {
    // Two strings compare byte by byte, so "10" < "9" holds. With a number on either side both are
    // converted, so 10 < "9" is false. A NaN operand makes all four comparisons false.
    if (a.IsString() && b.IsString()) {
      int c = a.AsString().compare(b.AsString());
      if constexpr (OP == Op::kLt) return Value::Bool(c < 0);
      if constexpr (OP == Op::kGt) return Value::Bool(c > 0);
      if constexpr (OP == Op::kLe) return Value::Bool(c <= 0);
      return Value::Bool(c >= 0);
    }
    double l = Num(a), r = Num(b);
    if constexpr (OP == Op::kLt) return Value::Bool(l < r);
    if constexpr (OP == Op::kGt) return Value::Bool(l > r);
    if constexpr (OP == Op::kLe) return Value::Bool(l <= r);
    return Value::Bool(l >= r);
  } else if constexpr (OP == Op::kSEq) {
    return Value::Bool(StrictEquals(a, b));
  } else if constexpr (OP == Op::kSNe) {
    return Value::Bool(!StrictEquals(a, b));
  } else if constexpr (OP == Op::kEq) {
    return Value::Bool(LooseEquals(a, b));
  } else {
    return Value::Bool(!LooseEquals(a, b));
  }
}

// Picks the operator at run time for CompoundNode. The four cases match the operators that
// Compiler::Assign accepts; adding a compound operator there requires a case here, or the result
// would silently be undefined.
Value BinaryDyn(Exec& x, Op op, const Value& a, const Value& b) {
  switch (op) {
    case Op::kAdd:
      return Binary<Op::kAdd>(x, a, b);
    case Op::kSub:
      return Binary<Op::kSub>(x, a, b);
    case Op::kMul:
      return Binary<Op::kMul>(x, a, b);
    case Op::kDiv:
      return Binary<Op::kDiv>(x, a, b);
    default:
      return Value();
  }
}

// ---- variable references ----

struct Cand {
  // Number of parent steps from the scope where the reference stands. Scopes without names have no
  // Env and are not counted.
  uint32_t hops;
  // Index into the slots of that scope, equal to the name's position in SScope::names.
  uint32_t slot;
};

// Everything needed to look up one name at run time. Compiler::Resolve fills it; reads and
// assignments share it.
struct VarTarget {
  std::string name;
  std::vector<Cand> cands;  // innermost first
  Value* cell = nullptr;    // the global cell

  // Returns the first present location of the name, or nullptr if no scope and no global has it;
  // the host table is left to the caller. The walk only climbs, so cands must be ordered by rising
  // hops. With candidates {0,2} and {2,0} it tests slot 2 of e, then climbs two parents and tests
  // slot 0. The Env passed must be the one that was current where the name was compiled.
  Value* Find(Env* e) const {
    Env* cur = e;
    uint32_t h = 0;
    for (const Cand& c : cands) {
      while (h < c.hops) {
        cur = cur->parent;
        h++;
      }
      Value* v = &cur->slots()[c.slot];
      // Absent differs from undefined: a variable declared without a value is present and hides
      // outer variables of the same name.
      if (!v->IsAbsent()) return v;
    }
    if (!cell->IsAbsent()) return cell;
    return nullptr;
  }
};

struct VarRef : XNode {
  VarTarget t;
  Value Eval(Exec& x, Env* e) const override {
    if (Value* v = t.Find(e)) return *v;
    return HostLookup(x, t.name);
  }
};

// The common case: the innermost candidate is usually present.
struct LocalRef : XNode {
  uint32_t hops = 0, slot = 0;
  VarTarget t;
  // Tries the innermost candidate directly. If that slot is still absent, the full search starts
  // again from e and then falls back to the host table.
  Value Eval(Exec& x, Env* e) const override {
    Env* cur = e;
    for (uint32_t h = 0; h < hops; h++) cur = cur->parent;
    const Value& v = cur->slots()[slot];
    if (!v.IsAbsent()) return v;
    if (Value* w = t.Find(e)) return *w;
    return HostLookup(x, t.name);
  }
};

// Used when no enclosing scope can hold the name, so the scope chain is not walked. The cell
// pointer is fixed at translation, so the runtime must keep cells at a stable address.
struct GlobalRef : XNode {
  Value* cell;
  std::string name;
  Value Eval(Exec& x, Env*) const override {
    if (!cell->IsAbsent()) return *cell;
    return HostLookup(x, name);
  }
};

// Where "=" defines a name that no scope has: the current scope.
struct DefTarget {
  bool global = false;
  Value* cell = nullptr;
  uint32_t slot = 0;
  // For a local definition e must be the scope that was current at translation, because slot has
  // no hop count. Slots are reserved beforehand by the Collect functions.
  Value* Get(Env* e) const { return global ? cell : &e->slots()[slot]; }
};

// Plain "=". It overwrites the nearest existing variable and otherwise defines the name in the
// current scope: inside a function, x = 1 with no x anywhere creates a local, not a global.
struct AssignNode : XNode {
  VarTarget t;
  DefTarget def;
  XPtr rhs;
  Value Eval(Exec& x, Env* e) const override {
    Value v = rhs->Eval(x, e);
    if (v.IsExc()) return v;
    // The target is looked up after the right side has run, so a variable that the right side
    // brought into being is found. A failed right side leaves the target as it was.
    Value* s = t.Find(e);
    if (s == nullptr) s = def.Get(e);
    *s = v;
    return v;
  }
};

// Handles += and its relatives, and also the fast half of s = s + t. The variable must exist
// already; a host function of that name does not count.
struct CompoundNode : XNode {
  VarTarget t;
  Op op;
  XPtr rhs;
  Value Eval(Exec& x, Env* e) const override {
    Value* s = t.Find(e);
    if (s == nullptr) return Fail(x, t.name + " is not defined");
    if (op == Op::kAdd && s->IsNumber()) {
      // x += 1 and x++ on numbers: no copies.
      Value old = *s;
      // The old value was read before the right side runs, so a call on the right that changes the
      // variable does not affect the left operand. The slot pointer is kept meanwhile, so slots
      // must not move.
      Value r = rhs->Eval(x, e);
      if (r.IsExc()) return r;
      if (r.IsNumber()) {
        *s = Value::Number(old.AsNumber() + r.AsNumber());
        return *s;
      }
      Value v = Add(x, old, r);
      if (v.IsExc()) return v;
      *s = v;
      return v;
    }
    // This copy adds a reference to the old value; the in-place test below counts on it.
    Value old = *s;
    Value r = rhs->Eval(x, e);
    if (r.IsExc()) return r;
    // The right side may have assigned the variable, so the slot must still hold the very string
    // that was read. Otherwise the ordinary path computes from the old value.
    if (op == Op::kAdd && old.IsString() && s->IsString() && s->heap() == old.heap()) {
      // Appending to a string no one else holds: the slot and `old` are its
      // only references, so it can grow in place unseen.
      HeapString* hs = old.str();
      // The count must be exactly 2. In s += s the right operand is a third holder, so the string
      // is never extended while it is being read. A string literal is also held by its ConstNode,
      // so it is not altered either.
      if (hs->rc == 2) {
        old = Value();
        size_t before = hs->s.size();
        // Only the appended bytes are new; an array's text is built only
        // as far as the budget reaches.
        if (r.IsString()) {
          hs->s += r.AsString();
        } else {
          AppendToString(hs->s, r, before + StringRoom(x));
        }
        // On either failure the string is cut back to its former length, so a script that catches
        // the error finds the variable unchanged.
        if (hs->s.size() > x.rt->opts.max_string_bytes) {
          hs->s.resize(before);
          return Fail(x, "string too long");
        }
        if (!Charge(x, hs->s.size() - before)) {
          hs->s.resize(before);
          return Value::Exc();
        }
        // The cached code point count no longer fits the longer text; -1 marks it as unknown.
        hs->cps = -1;
        return *s;
      }
    }
    Value v = BinaryDyn(x, op, old, r);
    if (v.IsExc()) return v;
    *s = v;
    return v;
  }
};

// ---- literals and simple expressions ----

struct ConstNode : XNode {
  // Left at its default, undefined, for the null literal.
  Value v;
  Value Eval(Exec&, Env*) const override { return v; }
};

// Joins literal pieces and expression texts alternately: piece 0, expression 0, piece 1 and so on.
// There must be one more piece than expressions, which the compiler ensures by padding with empty
// ones.
struct TemplateNode : XNode {
  std::vector<std::string> quasis;
  std::vector<XPtr> exprs;
  Value Eval(Exec& x, Env* e) const override {
    std::string out = quasis[0];
    for (size_t i = 0; i < exprs.size(); i++) {
      Value v = exprs[i]->Eval(x, e);
      if (v.IsExc()) return v;
      // An interpolated promise is waited for, so the text shows its result. Later expressions do
      // not start before that.
      if (v.IsPromise()) {
        v = AwaitValue(x, std::move(v));
        if (v.IsExc()) return v;
      }
      // StringRoom bounds the text of an array while it is built; the check on max_string_bytes
      // afterwards catches what slipped past, since the limit in AppendToString is soft.
      AppendToString(out, v, StringRoom(x));
      out += quasis[i + 1];
      if (out.size() > x.rt->opts.max_string_bytes) return Fail(x, "string too long");
      if (!Charge(x, out.size())) return Value::Exc();
    }
    return NewString(std::move(out));
  }
};

struct ArrayNode : XNode {
  std::vector<XPtr> elems;
  Value Eval(Exec& x, Env* e) const override {
    // Charged before the vector is reserved, so a literal too large for the budget fails before
    // any memory is taken. Elements are stored as they are; promises among them are not awaited.
    if (!Charge(x, elems.size() * sizeof(Value))) return Value::Exc();
    std::vector<Value> out;
    out.reserve(elems.size());
    for (const auto& el : elems) {
      Value v = el->Eval(x, e);
      if (v.IsExc()) return v;
      out.push_back(std::move(v));
    }
    return NewArray(std::move(out));
  }
};

// Builds an object with keys sorted at translation time, so evaluation does no sorting. Values
// still run in source order. For {b: 1, a: 2, b: 3} keys is a, b and dest is 1, 0, 1: the second b
// overwrites the first, giving a = 2 and b = 3.
struct ObjectNode : XNode {
  std::vector<Value> keys;     // sorted, unique, interned
  std::vector<uint32_t> dest;  // source position to sorted position
  std::vector<XPtr> vals;      // in source order
  Value Eval(Exec& x, Env* e) const override {
    std::vector<Prop> props(keys.size());
    for (size_t i = 0; i < keys.size(); i++) props[i].key = keys[i];
    for (size_t i = 0; i < vals.size(); i++) {
      Value v = vals[i]->Eval(x, e);
      if (v.IsExc()) return v;
      props[dest[i]].val = std::move(v);
    }
    return NewObjectSorted(std::move(props));
  }
};

// The code belongs to the Unit and closures keep a bare pointer to it, so the Unit must outlive
// the functions it has produced.
struct FnNode : XNode {
  const FuncCode* code;
  Value Eval(Exec&, Env* e) const override { return MakeClosure(code, e); }
};

// kUnknown lets an unsupported operator through translation; the script fails when the expression
// is evaluated, with the operator's text in the message.
enum class UOp : uint8_t { kNot, kPlus, kNeg, kBitNot, kTypeof, kUnknown };

struct UnaryNode : XNode {
  UOp op;
  std::string text;
  XPtr x_;
  Value Eval(Exec& x, Env* e) const override {
    // The operand is evaluated first for all operators, typeof included, so typeof on a name that
    // is defined nowhere fails rather than giving "undefined".
    Value v = x_->Eval(x, e);
    if (v.IsExc()) return v;
    switch (op) {
      case UOp::kNot:
        return Value::Bool(!Truthy(v));
      case UOp::kPlus:
        return Value::Number(ToNumber(v));
      case UOp::kNeg:
        // Unlike unary plus, minus does not convert: +"3" is 3, while -"3" fails.
        if (!v.IsNumber())
          return Fail(x, fmt::format("unary - expects a number, got {}", TypeOf(v)));
        return Value::Number(-v.AsNumber());
      case UOp::kBitNot:
        if (!v.IsNumber()) return Fail(x, "~ expects a number");
        // The complement is taken on 64 bits, without wrapping to 32: ~5 is -6, and bits above the
        // 32nd survive. A fraction is dropped first, so ~5.7 is -6 as well.
        return Value::Number(static_cast<double>(~ToInt(v.AsNumber())));
      case UOp::kTypeof:
        return NewString(std::string(TypeOf(v)));
      default:
        return Fail(x, "unsupported unary " + base::Quote(text));
    }
  }
};

struct AwaitNode : XNode {
  XPtr x_;
  Value Eval(Exec& x, Env* e) const override {
    Value v = x_->Eval(x, e);
    // Awaiting something other than a promise returns the value at once.
    if (v.IsExc() || !v.IsPromise()) return v;
    return AwaitValue(x, std::move(v));
  }
};

enum class LOp : uint8_t { kAnd, kOr, kNullish };

struct LogicalNode : XNode {
  LOp op;
  XPtr l, r;
  Value Eval(Exec& x, Env* e) const override {
    Value a = l->Eval(x, e);
    if (a.IsExc()) return a;
    switch (op) {
      case LOp::kAnd:
        if (!Truthy(a)) return a;
        break;
      case LOp::kOr:
        if (Truthy(a)) return a;
        break;
      case LOp::kNullish:
        if (!a.IsUndefined()) return a;
        break;
    }
    return r->Eval(x, e);
  }
};

struct CondNode : XNode {
  XPtr c, a, b;
  Value Eval(Exec& x, Env* e) const override {
    Value v = c->Eval(x, e);
    if (v.IsExc()) return v;
    return Truthy(v) ? a->Eval(x, e) : b->Eval(x, e);
  }
};

// General form for two arbitrary operands. The left side runs first, and if it fails the right
// side is not evaluated.
template <Op OP>
struct BinaryNode : XNode {
  XPtr l, r;
  Value Eval(Exec& x, Env* e) const override {
    Value a = l->Eval(x, e);
    if (a.IsExc()) return a;
    Value b = r->Eval(x, e);
    if (b.IsExc()) return b;
    return Binary<OP>(x, a, b);
  }
};

// The right operand is a number literal: no call and no copy for it.
template <Op OP>
struct BinaryConstNode : XNode {
  XPtr l;
  Value r;  // a number
  Value Eval(Exec& x, Env* e) const override {
    Value a = l->Eval(x, e);
    if (a.IsExc()) return a;
    // The list of operators below must match the one in Compiler::Bin. A left operand that is not
    // a number, as in "n" + 1, takes the general route at the end.
    if (a.IsNumber()) {
      double u = a.AsNumber(), v = r.AsNumber();
      if constexpr (OP == Op::kAdd) return Value::Number(u + v);
      if constexpr (OP == Op::kSub) return Value::Number(u - v);
      if constexpr (OP == Op::kMul) return Value::Number(u * v);
      if constexpr (OP == Op::kMod) return Value::Number(Mod(u, v));
      if constexpr (OP == Op::kLt) return Value::Bool(u < v);
      if constexpr (OP == Op::kGt) return Value::Bool(u > v);
      if constexpr (OP == Op::kLe) return Value::Bool(u <= v);
      if constexpr (OP == Op::kGe) return Value::Bool(u >= v);
    }
    return Binary<OP>(x, a, r);
  }
};

// A local variable of the innermost scope, the common case.
struct Local0Ref : XNode {
  uint32_t slot = 0;
  VarTarget t;
  Value Eval(Exec& x, Env* e) const override {
    // No climbing is needed: the slot is in e itself. While it is absent the name may still refer
    // to an outer variable, which the full search finds.
    const Value& v = e->slots()[slot];
    if (!v.IsAbsent()) return v;
    if (Value* w = t.Find(e)) return *w;
    return HostLookup(x, t.name);
  }
};

// Stands in for syntax that has no translation. The script still compiles and fails only if this
// place is reached.
struct FailNode : XNode {
  std::string msg;
  Value Eval(Exec& x, Env*) const override { return Fail(x, msg); }
};

// ---- members, indexes and calls ----

Value ReadMember(Exec& x, const Value& o, const Value& prop, bool opt) {
  // A property missing from an object reads as undefined, whereas on an array, string, number and
  // the like it is an error. With opt set, such an error and a read on undefined become undefined
  // as well.
  std::string_view name = prop.AsString();
  switch (o.kind()) {
    case Kind::kObject: {
      const Value* v = o.obj()->Find(name);
      return v != nullptr ? *v : Value();
    }
    case Kind::kArray:
      if (name == "length") return Value::Number(static_cast<double>(o.arr()->elems.size()));
      break;
    case Kind::kString:
      // The length counts code points, not bytes: "é" has length 1 although UTF-8 stores it in two
      // bytes. CharAt uses the same units.
      if (name == "length") return Value::Number(static_cast<double>(o.str()->CodePoints()));
      break;
    case Kind::kNamespace:
      return NamespaceMember(x, o.AsNamespace(), name, opt);
    case Kind::kUndefined:
      if (opt) return Value();
      return Fail(x, fmt::format("cannot read {} of null/undefined", base::Quote(name)));
    default:
      break;
  }
  if (opt) return Value();
  return Fail(x, fmt::format("property {} not found on {}", base::Quote(name), TypeOf(o)));
}

struct MemberNode : XNode {
  XPtr obj;
  Value prop;
  bool opt = false;
  Value Eval(Exec& x, Env* e) const override {
    Value o = obj->Eval(x, e);
    if (o.IsExc()) return o;
    // The opt flag covers this one read. An outer node sees a plain undefined and applies its own
    // flag to it.
    return ReadMember(x, o, prop, opt);
  }
};

// The one-character string at code point i of s, or undefined.
Value CharAt(HeapString* s, int64_t i) {
  int64_t n = s->CodePoints();
  if (i < 0 || i >= n) return Value();
  // In ASCII text the code point index is the byte index. Other text is decoded from its start, so
  // the cost grows with i.
  if (s->ascii) return NewString(std::string(1, s->s[static_cast<size_t>(i)]));
  std::string_view v = s->s;
  for (int64_t k = 0; k < i; k++) v.remove_prefix(base::DecodeRune(v).second);
  return NewString(std::string(v.substr(0, base::DecodeRune(v).second)));
}

// Reads o[i]. An index outside an array or string gives undefined; an index of the wrong type
// fails there, while on objects it is turned into a key.
struct IndexNode : XNode {
  XPtr obj, idx;
  Value Eval(Exec& x, Env* e) const override {
    Value o = obj->Eval(x, e);
    if (o.IsExc()) return o;
    Value i = idx->Eval(x, e);
    if (i.IsExc()) return i;
    switch (o.kind()) {
      case Kind::kArray: {
        if (!i.IsNumber()) return Fail(x, "array index must be a number");
        double d = i.AsNumber();
        // Must come before ToInt, which maps NaN to 0 and would return the first element. Finite
        // fractions are truncated, so el[1.9] reads element 1.
        if (!std::isfinite(d)) return Value();
        int64_t k = ToInt(d);
        const auto& el = o.arr()->elems;
        if (k < 0 || k >= static_cast<int64_t>(el.size())) return Value();
        return el[static_cast<size_t>(k)];
      }
      case Kind::kString: {
        if (!i.IsNumber()) return Fail(x, "string index must be a number");
        double d = i.AsNumber();
        if (!std::isfinite(d)) return Value();
        return CharAt(o.str(), ToInt(d));
      }
      case Kind::kObject: {
        if (i.IsString()) {
          const Value* v = o.obj()->Find(i.AsString());
          return v != nullptr ? *v : Value();
        }
        std::string key;
        // Keys that are not strings are converted to text, which can fail, so o[1] looks up the
        // property "1".
        if (!TextOf(x, i, &key)) return Value::Exc();
        const Value* v = o.obj()->Find(key);
        return v != nullptr ? *v : Value();
      }
      case Kind::kUndefined:
        return Fail(x, "cannot index null/undefined");
      default:
        return Fail(x, fmt::format("cannot index {}", TypeOf(o)));
    }
  }
};

// Evaluates call arguments into a small buffer and hands them to f.
template <typename F>
Value WithArgs(Exec& x, Env* e, const std::vector<XPtr>& args, F&& f) {
  size_t n = args.size();
  // Up to four arguments live in this frame and need no heap allocation. In both forms the span
  // points at storage that ends when this function returns, so f must copy what it wants to keep.
  if (n <= 4) {
    Value buf[4];
    for (size_t i = 0; i < n; i++) {
      buf[i] = args[i]->Eval(x, e);
      // Stops at the first failing argument; the later ones are not evaluated and f is not called.
      if (buf[i].IsExc()) return Value::Exc();
    }
    return f(std::span<const Value>(buf, n));
  }
  std::vector<Value> buf(n);
  for (size_t i = 0; i < n; i++) {
    buf[i] = args[i]->Eval(x, e);
    if (buf[i].IsExc()) return Value::Exc();
  }
  return f(std::span<const Value>(buf));
}

struct CallNode : XNode {
  XPtr fn;
  std::vector<XPtr> args;
  bool opt = false;
  Value Eval(Exec& x, Env* e) const override {
    Value f = fn->Eval(x, e);
    if (f.IsExc()) return f;
    // Tested before the arguments are evaluated, so calling something that is no function has no
    // side effects from them.
    if (!f.IsFunction()) {
      if (opt) return Fail(x, "value is not a function");
      return Fail(x, fmt::format("value of type {} is not callable", TypeOf(f)));
    }
    return WithArgs(x, e, args, [&](std::span<const Value> a) { return CallFunction(x, f, a); });
  }
};

// Handles o.name(...). Arrays and strings use the built-in method selected at translation; other
// receivers, and names that do not apply, are treated as a property read followed by a call. The
// receiver is not passed to a function called that way.
struct MethodCallNode : XNode {
  XPtr obj;
  Value prop;
  Method method;
  bool opt = false;
  std::vector<XPtr> args;
  Value Eval(Exec& x, Env* e) const override {
    Value o = obj->Eval(x, e);
    if (o.IsExc()) return o;
    if ((o.IsArray() || o.IsString()) && MethodApplies(o.kind(), method)) {
      std::vector<Value> a;
      a.reserve(args.size());
      for (const auto& arg : args) {
        Value v = arg->Eval(x, e);
        if (v.IsExc()) return v;
        a.push_back(std::move(v));
      }
      // Waiting starts after all arguments have been evaluated, so every promise they create
      // already exists when the first wait begins. Built-in methods thus receive no promise as a
      // direct argument.
      for (auto& v : a) {
        if (v.IsPromise()) {
          v = AwaitValue(x, std::move(v));
          if (v.IsExc()) return v;
        }
      }
      return CallMethod(x, o, method, prop.AsString(), a);
    }
    Value f = ReadMember(x, o, prop, opt);
    if (f.IsExc()) return f;
    if (!f.IsFunction()) {
      // A missing property on an object reads as undefined and ends up here, before the arguments
      // run.
      return Fail(x, fmt::format("{} is not a function (on {})", prop.AsString(), TypeOf(o)));
    }
    return WithArgs(x, e, args, [&](std::span<const Value> a) { return CallFunction(x, f, a); });
  }
};

// ---- statements ----

Flow RunList(Exec& x, Env* e, const std::vector<SPtr>& stmts) {
  for (const auto& s : stmts) {
    Flow f = s->Run(x, e);
    // Anything but normal completion ends the list at once and goes up unchanged. Loops, TryNode
    // and CallSync decide what it means.
    if (f != Flow::kNormal) return f;
  }
  return Flow::kNormal;
}

// Runs statements in a new scope when the scope has names.
Flow RunScoped(Exec& x, Env* e, const ScopeInfo* info, const std::vector<SPtr>& stmts) {
  // Must agree with SScope::Materialized: the compiler counts no hop for a scope without names, so
  // creating an Env here would shift the lookups inside.
  if (info == nullptr) return RunList(x, e, stmts);
  Env* env = NewEnv(info, e);
  Flow f = RunList(x, env, stmts);
  // Reached for each outcome, because failures are returned and not thrown. Closures made inside
  // hold their own reference to the scope.
  ReleaseEnv(env);
  return f;
}

struct ExprStmtNode : SNode {
  XPtr x_;
  Flow Run(Exec& x, Env* e) const override {
    Value v = x_->Eval(x, e);
    if (v.IsExc()) return ExcFlow(x);
    return Flow::kNormal;
  }
};

// Used for expression statements directly at the top level. It keeps the value in x.last as the
// latest result of the script; ExprStmtNode discards it.
struct TopExprStmtNode : SNode {
  XPtr x_;
  Flow Run(Exec& x, Env* e) const override {
    Value v = x_->Eval(x, e);
    if (v.IsExc()) return ExcFlow(x);
    x.last = std::move(v);
    return Flow::kNormal;
  }
};

// Runs the items from left to right and stores each value before the next is evaluated, so b can
// use a in a declaration of a, then b.
struct DeclNode : SNode {
  struct Item {
    DefTarget target;
    XPtr val;  // may be null
  };
  std::vector<Item> items;
  Flow Run(Exec& x, Env* e) const override {
    for (const Item& it : items) {
      // Without an initializer the variable is set to undefined, which makes it present. This
      // happens on each run, so a declaration in a loop resets it.
      Value v;
      if (it.val) {
        // The new slot is normally still absent while its initializer runs, so an inner x = x
        // declaration reads the outer x the first time round.
        v = it.val->Eval(x, e);
        if (v.IsExc()) return ExcFlow(x);
      }
      *it.target.Get(e) = std::move(v);
    }
    return Flow::kNormal;
  }
};

// The function comes into being when its statement runs, so a call placed earlier does not find
// it. Recursion works, because the body looks up the name when it is called.
struct FuncDeclNode : SNode {
  DefTarget target;
  const FuncCode* code;
  Flow Run(Exec&, Env* e) const override {
    *target.Get(e) = MakeClosure(code, e);
    return Flow::kNormal;
  }
};

// The chosen branch runs directly in e, so names declared in it belong to the enclosing scope and
// stay visible after the statement.
struct IfNode : SNode {
  XPtr cond;
  std::vector<SPtr> then_body, else_body;
  Flow Run(Exec& x, Env* e) const override {
    Value c = cond->Eval(x, e);
    if (c.IsExc()) return ExcFlow(x);
    return RunList(x, e, Truthy(c) ? then_body : else_body);
  }
};

struct WhileNode : SNode {
  XPtr cond;
  std::vector<SPtr> body;
  Flow Run(Exec& x, Env* e) const override {
    while (true) {
      // Polling on each pass lets the runtime stop a loop whose body is empty or makes no calls. A
      // false answer ends the loop as a fault.
      if (!Poll(x)) return Flow::kFault;
      Value c = cond->Eval(x, e);
      if (c.IsExc()) return ExcFlow(x);
      if (!Truthy(c)) return Flow::kNormal;
      Flow f = RunList(x, e, body);
      if (f == Flow::kBreak) return Flow::kNormal;
      // Normal completion and continue both drop through to the next pass; return and faults
      // belong to someone further out.
      if (f == Flow::kReturn || f == Flow::kFault) return f;
    }
  }
};

// One scope serves the whole loop, including names declared in the body. Closures made in
// different passes therefore share the same loop variable, unlike in ForOfNode.
struct ForNode : SNode {
  const ScopeInfo* info = nullptr;
  SPtr init;
  XPtr cond, update;
  std::vector<SPtr> body;
  Flow Loop(Exec& x, Env* e) const {
    if (init) {
      Flow f = init->Run(x, e);
      if (f != Flow::kNormal) return f;
    }
    while (true) {
      if (!Poll(x)) return Flow::kFault;
      if (cond) {
        Value c = cond->Eval(x, e);
        if (c.IsExc()) return ExcFlow(x);
        if (!Truthy(c)) return Flow::kNormal;
      }
      Flow f = RunList(x, e, body);
      if (f == Flow::kBreak) return Flow::kNormal;
      if (f == Flow::kReturn || f == Flow::kFault) return f;
      // A continue in the body reaches this point too, so the update step is not skipped and the
      // loop keeps advancing.
      if (update) {
        Value u = update->Eval(x, e);
        if (u.IsExc()) return ExcFlow(x);
      }
    }
  }
  Flow Run(Exec& x, Env* e) const override {
    // Without names the loop runs in the surrounding scope, matching the hop count used at
    // translation.
    if (info == nullptr) return Loop(x, e);
    Env* env = NewEnv(info, e);
    Flow f = Loop(x, env);
    ReleaseEnv(env);
    return f;
  }
};

// Each pass gets a fresh scope holding the loop variable, so closures made in different passes
// each see their own value.
struct ForOfNode : SNode {
  const ScopeInfo* info;  // the iteration scope; always has the loop name
  uint32_t slot;
  XPtr iter;
  std::vector<SPtr> body;
  // Runs one iteration with `v` bound; false when the loop ends with `out`.
  bool Step(Exec& x, Env* e, Value v, Flow* out) const {
    if (!Poll(x)) {
      *out = Flow::kFault;
      return false;
    }
    Env* env = NewEnv(info, e);
    // The element is stored before the body runs, so the loop variable is present from the first
    // statement on.
    env->slots()[slot] = std::move(v);
    Flow f = RunList(x, env, body);
    ReleaseEnv(env);
    if (f == Flow::kBreak) {
      *out = Flow::kNormal;
      return false;
    }
    if (f == Flow::kReturn || f == Flow::kFault) {
      *out = f;
      return false;
    }
    return true;
  }
  Flow Run(Exec& x, Env* e) const override {
    // Evaluated in the outer scope. The local value then holds a reference until the loop ends, so
    // the data survives even if the body assigns another value to the variable.
    Value it = iter->Eval(x, e);
    if (it.IsExc()) return ExcFlow(x);
    Flow out = Flow::kNormal;
    if (it.IsArray()) {
      // The reference in `it` also raises the array's count above the 2 that SelfArrayNode
      // demands. A body doing a = a.push(v) on the iterated array therefore does not grow it in
      // place.
      const auto& el = it.arr()->elems;
      for (size_t i = 0; i < el.size(); i++) {
        if (!Step(x, e, el[i], &out)) return out;
      }
      return Flow::kNormal;
    }
    if (it.IsString()) {
      std::string_view s = it.AsString();
      while (!s.empty()) {
        // Advances by one decoded code point, so multi-byte characters arrive whole. The view
        // remains valid because `it` also keeps CompoundNode from extending this string in place.
        size_t n = base::DecodeRune(s).second;
        Value ch = NewString(std::string(s.substr(0, n)));
        s.remove_prefix(n);
        if (!Step(x, e, std::move(ch), &out)) return out;
      }
      return Flow::kNormal;
    }
    if (it.IsUndefined()) {
      Fail(x, "cannot iterate null/undefined");
    } else {
      Fail(x, fmt::format("for..of expects an array or string, got {}", TypeOf(it)));
    }
    return Flow::kFault;
  }
};

// The value travels in x.retval beside the kReturn signal, and CallSync picks it up. A bare return
// stores undefined, so that no earlier value can show through.
struct ReturnNode : SNode {
  XPtr val;
  Flow Run(Exec& x, Env* e) const override {
    if (val) {
      Value v = val->Eval(x, e);
      if (v.IsExc()) return ExcFlow(x);
      x.retval = std::move(v);
    } else {
      x.retval = Value();
    }
    return Flow::kReturn;
  }
};

// Just a signal: the nearest loop consumes it. If it leaves a function body, CallSync converts it
// to a fault for the calling statement.
struct BreakNode : SNode {
  Flow Run(Exec&, Env*) const override { return Flow::kBreak; }
};

struct ContinueNode : SNode {
  Flow Run(Exec&, Env*) const override { return Flow::kContinue; }
};

struct ThrowNode : SNode {
  XPtr val;
  Flow Run(Exec& x, Env* e) const override {
    Value v = val->Eval(x, e);
    if (v.IsExc()) return ExcFlow(x);
    // The fault is not marked fatal here, so an enclosing catch can take it.
    x.fault.kind = FaultKind::kError;
    x.fault.err = MakeThrownError(std::move(v));
    return Flow::kFault;
  }
};

// Runs the body, then catch for an ordinary fault, then finally. Leaving the body by break,
// continue or return skips finally, but leaving the catch body that way does run it.
struct TryNode : SNode {
  const ScopeInfo* body_info = nullptr;
  std::vector<SPtr> body;
  bool has_catch = false;
  const ScopeInfo* catch_info = nullptr;  // always has "message"
  int catch_var_slot = -1;
  uint32_t message_slot = 0;
  std::vector<SPtr> catch_body;
  bool has_finally = false;
  const ScopeInfo* finally_info = nullptr;
  std::vector<SPtr> finally_body;

  Flow Run(Exec& x, Env* e) const override {
    Flow f = RunScoped(x, e, body_info, body);
    // Control signals pass straight out: no catch, no finally.
    if (f == Flow::kBreak || f == Flow::kContinue || f == Flow::kReturn) return f;
    if (f == Flow::kFault && has_catch && !x.fault.fatal) {
      // The text must be taken before the fault is cleared. Catch code receives this message
      // string, not the thrown value itself.
      Value text = NewString(x.fault.err.Message());
      x.fault = Fault{};
      Env* env = NewEnv(catch_info, e);
      // The catch variable and the name "message" both get the same text. If the variable is
      // itself called "message", the two slots are one.
      if (catch_var_slot >= 0) env->slots()[catch_var_slot] = text;
      env->slots()[message_slot] = std::move(text);
      f = RunList(x, env, catch_body);
      ReleaseEnv(env);
    }
    if (has_finally) {
      // The finally body may call functions and use the fault and return value fields itself, so
      // the pending outcome is set aside and put back once it completes normally.
      Fault saved_fault = std::move(x.fault);
      Value saved_ret = std::move(x.retval);
      x.fault = Fault{};
      Flow ff = RunScoped(x, e, finally_info, finally_body);
      if (ff != Flow::kNormal) return ff;  // replaces any other outcome
      x.fault = std::move(saved_fault);
      x.retval = std::move(saved_ret);
    }
    return f;
  }
};

struct BlockNode : SNode {
  const ScopeInfo* info = nullptr;
  std::vector<SPtr> body;
  Flow Run(Exec& x, Env* e) const override { return RunScoped(x, e, info, body); }
};

// The statement counterpart of FailNode: the value returned by Fail is dropped, as the flow result
// carries the signal.
struct FailStmtNode : SNode {
  std::string msg;
  Flow Run(Exec& x, Env*) const override {
    Fail(x, msg);
    return Flow::kFault;
  }
};

// ---- translation ----

struct SScope {
  SScope* parent = nullptr;
  // The top level. Its names live in global cells, not slots, so it takes no part in hop counting.
  bool global = false;
  // A name's position here is its slot number, so entries must not be reordered once added.
  std::vector<std::string> names;
  std::unordered_map<std::string, uint32_t> index;
  // Null while the scope has no names; the nodes use that to run without an Env.
  const ScopeInfo* info = nullptr;

  // Adding a name twice keeps the first slot, so repeated declarations in one scope share a
  // variable.
  void Add(const std::string& n) {
    if (index.emplace(n, static_cast<uint32_t>(names.size())).second) names.push_back(n);
  }
  // Tells whether the scope has an Env at run time. Open and Resolve must agree on this, or
  // references would climb too many or too few parents.
  bool Materialized() const { return !global && !names.empty(); }
};

void CollectExpr(SScope* s, const Expr* e);

void CollectExprs(SScope* s, const std::vector<ExprPtr>& v) {
  for (const auto& e : v) CollectExpr(s, e.get());
}

// Names that "=" may define in the scope: assignments outside nested
// functions.
void CollectExpr(SScope* s, const Expr* e) {
  // Optional parts, such as a missing loop condition or return value, are passed in as null.
  if (e == nullptr) return;
  switch (e->kind) {
    case ExprKind::kTemplateLit:
      CollectExprs(s, static_cast<const TemplateLit*>(e)->exprs);
      return;
    case ExprKind::kArrayLit:
      CollectExprs(s, static_cast<const ArrayLit*>(e)->elems);
      return;
    case ExprKind::kObjectLit:
      CollectExprs(s, static_cast<const ObjectLit*>(e)->vals);
      return;
    case ExprKind::kUnary:
      CollectExpr(s, static_cast<const UnaryExpr*>(e)->x.get());
      return;
    case ExprKind::kBinary: {
      auto* b = static_cast<const BinaryExpr*>(e);
      CollectExpr(s, b->l.get());
      CollectExpr(s, b->r.get());
      return;
    }
    case ExprKind::kLogical: {
      auto* b = static_cast<const LogicalExpr*>(e);
      CollectExpr(s, b->l.get());
      CollectExpr(s, b->r.get());
      return;
    }
    case ExprKind::kCond: {
      auto* c = static_cast<const CondExpr*>(e);
      CollectExpr(s, c->cond.get());
      CollectExpr(s, c->then.get());
      CollectExpr(s, c->els.get());
      return;
    }
    case ExprKind::kAssign: {
      auto* a = static_cast<const AssignExpr*>(e);
      // Compound assignments add no name, because they fail on a missing variable and so cannot
      // define one.
      if (a->op == "=") s->Add(a->name);
      CollectExpr(s, a->x.get());
      return;
    }
    case ExprKind::kMember:
      CollectExpr(s, static_cast<const MemberExpr*>(e)->obj.get());
      return;
    case ExprKind::kIndex: {
      auto* i = static_cast<const IndexExpr*>(e);
      CollectExpr(s, i->obj.get());
      CollectExpr(s, i->idx.get());
      return;
    }
    case ExprKind::kCall: {
      auto* c = static_cast<const CallExpr*>(e);
      CollectExpr(s, c->fn.get());
      CollectExprs(s, c->args);
      return;
    }
    case ExprKind::kAwait:
      CollectExpr(s, static_cast<const AwaitExpr*>(e)->x.get());
      return;
    // Literals and identifiers define nothing. Arrow functions also land here: assignments in them
    // belong to the function's own scope, which Compiler::Function collects.
    default:
      return;
  }
}

void CollectStmts(SScope* s, const StmtList& stmts);

// Names declared or assigned directly in a scope. The bodies of if, else
// and while share the enclosing scope; other bodies have their own.
void CollectStmt(SScope* s, const Stmt* st) {
  switch (st->kind) {
    case StmtKind::kVarDecl:
      for (const auto& init : static_cast<const VarDecl*>(st)->inits) {
        s->Add(init.name);
        CollectExpr(s, init.val.get());
      }
      return;
    case StmtKind::kFuncDecl:
      // The function's name belongs to this scope; its parameters and body do not.
      s->Add(static_cast<const FuncDecl*>(st)->name);
      return;
    case StmtKind::kIf: {
      auto* i = static_cast<const IfStmt*>(st);
      CollectExpr(s, i->cond.get());
      CollectStmts(s, i->then_body);
      CollectStmts(s, i->else_body);
      return;
    }
    case StmtKind::kWhile: {
      auto* w = static_cast<const WhileStmt*>(st);
      CollectExpr(s, w->cond.get());
      CollectStmts(s, w->body);
      return;
    }
    case StmtKind::kForOf:
      // Only the iterated expression runs in this scope. The loop variable and the body are
      // collected when the compiler opens the iteration scope.
      CollectExpr(s, static_cast<const ForOfStmt*>(st)->iter.get());
      return;
    case StmtKind::kReturn:
      CollectExpr(s, static_cast<const ReturnStmt*>(st)->val.get());
      return;
    case StmtKind::kThrow:
      CollectExpr(s, static_cast<const ThrowStmt*>(st)->val.get());
      return;
    case StmtKind::kExpr:
      CollectExpr(s, static_cast<const ExprStmt*>(st)->x.get());
      return;
    // For, try and plain blocks open scopes of their own, so nothing in them counts here; break
    // and continue hold no names.
    default:
      return;
  }
}

void CollectStmts(SScope* s, const StmtList& stmts) {
  for (const auto& st : stmts) CollectStmt(s, st.get());
}

const char* StmtKindName(StmtKind k) {
  switch (k) {
    case StmtKind::kVarDecl:
      return "VarDecl";
    case StmtKind::kFuncDecl:
      return "FuncDecl";
    case StmtKind::kIf:
      return "IfStmt";
    case StmtKind::kWhile:
      return "WhileStmt";
    case StmtKind::kFor:
      return "ForStmt";
    case StmtKind::kForOf:
      return "ForOfStmt";
    case StmtKind::kReturn:
      return "ReturnStmt";
    case StmtKind::kBreak:
      return "BreakStmt";
    case StmtKind::kContinue:
      return "ContinueStmt";
    case StmtKind::kThrow:
      return "ThrowStmt";
    case StmtKind::kTry:
      return "TryStmt";
    case StmtKind::kBlock:
      return "BlockStmt";
    case StmtKind::kExpr:
      return "ExprStmt";
  }
  return "Stmt";
}

// Walks the syntax tree once per scope to collect names and once to build nodes. cur_ follows the
// scope being translated, and slot numbers are fixed by Open before any node inside is built.
// Statements go through S, expressions through X; nested functions and scope descriptions are
// owned by the Unit.
class Compiler {
 public:
  Compiler(Runtime* rt, Unit* unit) : rt_(rt), unit_(unit) {}

  void Top(const Program& prog) {
    // This scope lives on the stack for the length of the call, and nodes keep no pointer to it.
    // Scopes opened later reach it through their parent links.
    SScope global;
    global.global = true;
    cur_ = &global;
    for (const auto& st : prog.stmts) {
      // Just the direct top-level expressions record their value; those inside blocks or functions
      // go through S and discard it.
      if (st->kind == StmtKind::kExpr) {
        auto n = std::make_unique<TopExprStmtNode>();
        n->line = st->line;
        n->x_ = X(static_cast<const ExprStmt*>(st.get())->x.get());
        unit_->top.push_back(std::move(n));
      } else {
        unit_->top.push_back(S(st.get()));
      }
    }
  }

 private:
  // Opens a scope whose names are `extra` plus those collected by `collect`.
  template <typename F>
  std::unique_ptr<SScope> Open(const std::vector<std::string>& extra, F&& collect) {
    auto s = std::make_unique<SScope>();
    s->parent = cur_;
    // The given names come first, so parameters and loop variables get the lowest slots.
    for (const auto& n : extra) s->Add(n);
    collect(s.get());
    // A ScopeInfo is made only when there are names. The Unit owns it, because nodes keep the bare
    // pointer after the SScope is gone.
    if (!s->names.empty()) {
      auto info = std::make_unique<ScopeInfo>();
      info->names = s->names;
      s->info = info.get();
      unit_->scopes.push_back(std::move(info));
    }
    return s;
  }

  // Compiles stmts inside scope s.
  std::vector<SPtr> In(SScope* s, const StmtList& stmts) {
    // Open creates a scope without entering it; this switches to it for the statements and back
    // again.
    SScope* saved = cur_;
    cur_ = s;
    std::vector<SPtr> out = List(stmts);
    cur_ = saved;
    return out;
  }

  std::vector<SPtr> List(const StmtList& stmts) {
    std::vector<SPtr> out;
    out.reserve(stmts.size());
    for (const auto& st : stmts) out.push_back(S(st.get()));
    return out;
  }

  // Lists each enclosing scope that might hold the name, since which of them does is known only at
  // run time. Example: n is a name of a function scope, inside it sits a block without names, and
  // inside that a block with the name i. A reference to n from the innermost block gets hops 1, as
  // the nameless block is not counted.
  VarTarget Resolve(const std::string& name) {
    VarTarget t;
    t.name = name;
    // The cell is fetched even if nothing has defined the name yet, so a global assigned later is
    // seen by code translated earlier.
    t.cell = rt_->GlobalCell(name);
    uint32_t hops = 0;
    for (SScope* s = cur_; s != nullptr && !s->global; s = s->parent) {
      auto it = s->index.find(name);
      if (it != s->index.end()) t.cands.push_back(Cand{hops, it->second});
      if (s->Materialized()) hops++;
    }
    return t;
  }

  // Finds where a new variable goes: a cell at the top level, otherwise a slot of the current
  // scope.
  DefTarget Def(const std::string& name) {
    DefTarget d;
    if (cur_->global) {
      d.global = true;
      d.cell = rt_->GlobalCell(name);
    } else {
      // Throws if the name was not collected, so each construct that calls Def must be covered by
      // CollectStmt or CollectExpr for the same scope.
      d.slot = cur_->index.at(name);
    }
    return d;
  }

  // Translates a function into a FuncCode owned by the Unit. Either expr is given, for an arrow
  // function with an expression body, or body is used.
  const FuncCode* Function(const std::string& name, const std::vector<std::string>& params,
                           const StmtList* body, const Expr* expr, bool async) {
    auto code = std::make_unique<FuncCode>();
    FuncCode* c = code.get();
    // Translating the body may add more functions to this vector. The pointer c stays valid
    // because the vector holds unique_ptrs, not the objects themselves.
    unit_->funcs.push_back(std::move(code));
    c->name = name;
    c->async = async;
    auto scope = Open(params, [&](SScope* s) {
      if (expr != nullptr) {
        CollectExpr(s, expr);
      } else {
        CollectStmts(s, *body);
      }
    });
    c->scope = scope->info;
    // A parameter name used twice maps to one slot, and since CallSync fills slots in order, the
    // last argument wins.
    for (const auto& p : params) c->param_slots.push_back(scope->index.at(p));
    SScope* saved = cur_;
    cur_ = scope.get();
    if (expr != nullptr) {
      c->expr = X(expr);
    } else {
      c->body = List(*body);
    }
    cur_ = saved;
    return c;
  }

  template <typename T>
  std::unique_ptr<T> Node(int line) {
    auto n = std::make_unique<T>();
    n->line = line;
    return n;
  }

  // Turns one statement into its node. A scope opened here must mirror what the matching node
  // creates at run time, or the hop counts inside would be wrong.
  SPtr S(const Stmt* st) {
    switch (st->kind) {
      case StmtKind::kVarDecl: {
        auto* d = static_cast<const VarDecl*>(st);
        auto n = Node<DeclNode>(st->line);
        for (const auto& init : d->inits) {
          DeclNode::Item item;
          item.val = init.val ? X(init.val.get()) : nullptr;
          item.target = Def(init.name);
          n->items.push_back(std::move(item));
        }
        return n;
      }
      case StmtKind::kFuncDecl: {
        auto* f = static_cast<const FuncDecl*>(st);
        auto n = Node<FuncDeclNode>(st->line);
        // The name is defined in the surrounding scope, and must be taken before Function switches
        // cur_ to the function's own scope and back.
        n->target = Def(f->name);
        n->code = Function(f->name, f->params, &f->body, nullptr, f->async);
        return n;
      }
      case StmtKind::kIf: {
        auto* i = static_cast<const IfStmt*>(st);
        auto n = Node<IfNode>(st->line);
        n->cond = X(i->cond.get());
        // Both branches use List and not In, as they share the current scope; CollectStmt has
        // gathered their names there.
        n->then_body = List(i->then_body);
        n->else_body = List(i->else_body);
        return n;
      }
      case StmtKind::kWhile: {
        auto* w = static_cast<const WhileStmt*>(st);
        auto n = Node<WhileNode>(st->line);
        n->cond = X(w->cond.get());
        n->body = List(w->body);
        return n;
      }
      case StmtKind::kFor: {
        auto* f = static_cast<const ForStmt*>(st);
        auto n = Node<ForNode>(st->line);
        // Initializer, condition, update and body share a single scope, so all four are collected
        // before any of them is translated.
        auto scope = Open({}, [&](SScope* s) {
          if (f->init) CollectStmt(s, f->init.get());
          CollectExpr(s, f->cond.get());
          CollectExpr(s, f->update.get());
          CollectStmts(s, f->body);
        });
        n->info = scope->info;
        SScope* saved = cur_;
        cur_ = scope.get();
        if (f->init) n->init = S(f->init.get());
        if (f->cond) n->cond = X(f->cond.get());
        if (f->update) n->update = X(f->update.get());
        n->body = List(f->body);
        cur_ = saved;
        return n;
      }
      case StmtKind::kForOf: {
        auto* f = static_cast<const ForOfStmt*>(st);
        auto n = Node<ForOfNode>(st->line);
        // Translated before the iteration scope opens, so in a loop over x with a variable named x
        // the iterated expression means the outer x.
        n->iter = X(f->iter.get());
        auto scope = Open({f->name}, [&](SScope* s) { CollectStmts(s, f->body); });
        n->info = scope->info;
        n->slot = scope->index.at(f->name);
        n->body = In(scope.get(), f->body);
        return n;
      }
      case StmtKind::kReturn: {
        auto n = Node<ReturnNode>(st->line);
        auto* r = static_cast<const ReturnStmt*>(st);
        if (r->val) n->val = X(r->val.get());
        return n;
      }
      case StmtKind::kBreak:
        return Node<BreakNode>(st->line);
      case StmtKind::kContinue:
        return Node<ContinueNode>(st->line);
      case StmtKind::kThrow: {
        auto n = Node<ThrowNode>(st->line);
        n->val = X(static_cast<const ThrowStmt*>(st)->val.get());
        return n;
      }
      case StmtKind::kTry: {
        auto* t = static_cast<const TryStmt*>(st);
        auto n = Node<TryNode>(st->line);
        // Body, catch and finally get separate sibling scopes, so names declared in the try body
        // are not visible in the other two.
        auto body = Open({}, [&](SScope* s) { CollectStmts(s, t->body); });
        n->body_info = body->info;
        n->body = In(body.get(), t->body);
        if (t->catch_body) {
          n->has_catch = true;
          std::vector<std::string> names;
          if (!t->catch_var.empty()) names.push_back(t->catch_var);
          // Always declared, so catch code can read "message" even if the clause names no
          // variable.
          names.push_back("message");
          auto c = Open(names, [&](SScope* s) { CollectStmts(s, *t->catch_body); });
          n->catch_info = c->info;
          if (!t->catch_var.empty())
            n->catch_var_slot = static_cast<int>(c->index.at(t->catch_var));
          n->message_slot = c->index.at("message");
          n->catch_body = In(c.get(), *t->catch_body);
        }
        if (t->finally_body) {
          n->has_finally = true;
          auto f = Open({}, [&](SScope* s) { CollectStmts(s, *t->finally_body); });
          n->finally_info = f->info;
          n->finally_body = In(f.get(), *t->finally_body);
        }
        return n;
      }
      case StmtKind::kBlock: {
        auto* b = static_cast<const BlockStmt*>(st);
        auto n = Node<BlockNode>(st->line);
        auto scope = Open({}, [&](SScope* s) { CollectStmts(s, b->body); });
        n->info = scope->info;
        n->body = In(scope.get(), b->body);
        return n;
      }
      case StmtKind::kExpr: {
        auto n = Node<ExprStmtNode>(st->line);
        n->x_ = X(static_cast<const ExprStmt*>(st)->x.get());
        return n;
      }
    }
    auto n = Node<FailStmtNode>(st->line);
    n->msg = std::string("unsupported statement ") + StmtKindName(st->kind);
    return n;
  }

  // Chooses the cheapest node for a read: GlobalRef without candidates, Local0Ref if the innermost
  // candidate is in the current scope, LocalRef otherwise.
  XPtr Ref(int line, const std::string& name) {
    VarTarget t = Resolve(name);
    if (t.cands.empty()) {
      auto n = Node<GlobalRef>(line);
      n->cell = t.cell;
      n->name = name;
      return n;
    }
    if (t.cands[0].hops == 0) {
      auto n = Node<Local0Ref>(line);
      // The slot is copied out before t is moved into the node, because the move empties t.cands.
      n->slot = t.cands[0].slot;
      n->t = std::move(t);
      return n;
    }
    auto n = Node<LocalRef>(line);
    n->hops = t.cands[0].hops;
    n->slot = t.cands[0].slot;
    n->t = std::move(t);
    return n;
  }

  template <Op OP>
  XPtr Bin(int line, const Expr* l, const Expr* r) {
    if constexpr (OP == Op::kAdd || OP == Op::kSub || OP == Op::kMul || OP == Op::kMod ||
                  OP == Op::kLt || OP == Op::kGt || OP == Op::kLe || OP == Op::kGe) {
      // A literal on the right, as in i < 10 or n % 2, is stored in the node itself. Division,
      // power and the equality operators have no such form and use BinaryNode.
      if (r->kind == ExprKind::kNumLit) {
        auto n = Node<BinaryConstNode<OP>>(line);
        n->l = X(l);
        n->r = Value::Number(static_cast<const NumLit*>(r)->v);
        return n;
      }
    }
    auto n = Node<BinaryNode<OP>>(line);
    n->l = X(l);
    n->r = X(r);
    return n;
  }

  XPtr X(const Expr* e) {
    switch (e->kind) {
      case ExprKind::kNumLit: {
        auto n = Node<ConstNode>(e->line);
        n->v = Value::Number(static_cast<const NumLit*>(e)->v);
        return n;
      }
      case ExprKind::kStrLit: {
        auto n = Node<ConstNode>(e->line);
        // Interned, so equal literals share one string and evaluating the node only copies a
        // reference.
        n->v = rt_->Intern(static_cast<const StrLit*>(e)->v);
        return n;
      }
      case ExprKind::kBoolLit: {
        auto n = Node<ConstNode>(e->line);
        n->v = Value::Bool(static_cast<const BoolLit*>(e)->v);
        return n;
      }
      case ExprKind::kNullLit:
        // The node's value stays at the default, so null and undefined are the same value in
        // scripts.
        return Node<ConstNode>(e->line);
      case ExprKind::kTemplateLit: {
        auto* t = static_cast<const TemplateLit*>(e);
        auto n = Node<TemplateNode>(e->line);
        n->quasis = t->quasis;
        while (n->quasis.size() < t->exprs.size() + 1) n->quasis.emplace_back();
        for (const auto& x : t->exprs) n->exprs.push_back(X(x.get()));
        return n;
      }
      case ExprKind::kIdent:
        return Ref(e->line, static_cast<const Ident*>(e)->name);
      case ExprKind::kArrayLit: {
        auto n = Node<ArrayNode>(e->line);
        for (const auto& x : static_cast<const ArrayLit*>(e)->elems) n->elems.push_back(X(x.get()));
        return n;
      }
      case ExprKind::kObjectLit: {
        auto* o = static_cast<const ObjectLit*>(e);
        auto n = Node<ObjectNode>(e->line);
        // Sorted and stripped of duplicates, as NewObjectSorted receives the properties in this
        // order.
        std::vector<std::string> keys(o->keys.begin(), o->keys.end());
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (const auto& k : keys) n->keys.push_back(rt_->Intern(k));
        for (size_t i = 0; i < o->keys.size() && i < o->vals.size(); i++) {
          // Each source key is present in the sorted list, so lower_bound lands exactly on it.
          n->dest.push_back(static_cast<uint32_t>(
              std::lower_bound(keys.begin(), keys.end(), o->keys[i]) - keys.begin()));
          n->vals.push_back(X(o->vals[i].get()));
        }
        return n;
      }
      case ExprKind::kArrowFn: {
        auto* f = static_cast<const ArrowFn*>(e);
        auto n = Node<FnNode>(e->line);
        n->code = Function("", f->params, &f->body, f->expr.get(), f->async);
        return n;
      }
      case ExprKind::kUnary: {
        auto* u = static_cast<const UnaryExpr*>(e);
        auto n = Node<UnaryNode>(e->line);
        n->text = u->op;
        n->op = u->op == "!"        ? UOp::kNot
                : u->op == "+"      ? UOp::kPlus
                : u->op == "-"      ? UOp::kNeg
                : u->op == "~"      ? UOp::kBitNot
                : u->op == "typeof" ? UOp::kTypeof
                                    : UOp::kUnknown;
        n->x_ = X(u->x.get());
        return n;
      }
      case ExprKind::kBinary: {
        auto* b = static_cast<const BinaryExpr*>(e);
        Op op;
        if (!OpFromText(b->op, &op)) {
          auto n = Node<FailNode>(e->line);
          n->msg = "unsupported operator " + base::Quote(b->op);
          return n;
        }
        // Converts the run-time operator into a template argument; each case instantiates its own
        // node type.
        switch (op) {
          case Op::kAdd:
            return Bin<Op::kAdd>(e->line, b->l.get(), b->r.get());
          case Op::kSub:
            return Bin<Op::kSub>(e->line, b->l.get(), b->r.get());
          case Op::kMul:
            return Bin<Op::kMul>(e->line, b->l.get(), b->r.get());
          case Op::kDiv:
            return Bin<Op::kDiv>(e->line, b->l.get(), b->r.get());
          case Op::kMod:
            return Bin<Op::kMod>(e->line, b->l.get(), b->r.get());
          case Op::kPow:
            return Bin<Op::kPow>(e->line, b->l.get(), b->r.get());
          case Op::kLt:
            return Bin<Op::kLt>(e->line, b->l.get(), b->r.get());
          case Op::kGt:
            return Bin<Op::kGt>(e->line, b->l.get(), b->r.get());
          case Op::kLe:
            return Bin<Op::kLe>(e->line, b->l.get(), b->r.get());
          case Op::kGe:
            return Bin<Op::kGe>(e->line, b->l.get(), b->r.get());
          case Op::kSEq:
            return Bin<Op::kSEq>(e->line, b->l.get(), b->r.get());
          case Op::kSNe:
            return Bin<Op::kSNe>(e->line, b->l.get(), b->r.get());
          case Op::kEq:
            return Bin<Op::kEq>(e->line, b->l.get(), b->r.get());
          case Op::kNe:
            return Bin<Op::kNe>(e->line, b->l.get(), b->r.get());
        }
        return nullptr;
      }
      case ExprKind::kLogical: {
        auto* l = static_cast<const LogicalExpr*>(e);
        if (l->op != "&&" && l->op != "||" && l->op != "??") {
          auto n = Node<FailNode>(e->line);
          n->msg = "unsupported operator " + base::Quote(l->op);
          return n;
        }
        auto n = Node<LogicalNode>(e->line);
        n->op = l->op == "&&" ? LOp::kAnd : l->op == "||" ? LOp::kOr : LOp::kNullish;
        n->l = X(l->l.get());
        n->r = X(l->r.get());
        return n;
      }
      case ExprKind::kCond: {
        auto* c = static_cast<const CondExpr*>(e);
        auto n = Node<CondNode>(e->line);
        n->c = X(c->cond.get());
        n->a = X(c->then.get());
        n->b = X(c->els.get());
        return n;
      }
      case ExprKind::kAssign:
        return Assign(static_cast<const AssignExpr*>(e));
      case ExprKind::kMember: {
        auto* m = static_cast<const MemberExpr*>(e);
        auto n = Node<MemberNode>(e->line);
        n->obj = X(m->obj.get());
        n->prop = rt_->Intern(m->prop);
        n->opt = m->opt;
        return n;
      }
      case ExprKind::kIndex: {
        auto* i = static_cast<const IndexExpr*>(e);
        auto n = Node<IndexNode>(e->line);
        n->obj = X(i->obj.get());
        n->idx = X(i->idx.get());
        return n;
      }
      case ExprKind::kCall: {
        auto* c = static_cast<const CallExpr*>(e);
        // A member call gets the combined node, so that the receiver is available to built-in
        // methods. An optional call on a member, o.f?.(), goes through CallNode.
        if (!c->opt && c->fn->kind == ExprKind::kMember) {
          auto* m = static_cast<const MemberExpr*>(c->fn.get());
          auto n = Node<MethodCallNode>(e->line);
          n->obj = X(m->obj.get());
          n->prop = rt_->Intern(m->prop);
          // The name is matched once at translation. Whether the method exists for the receiver's
          // kind is decided at run time by MethodApplies.
          n->method = LookupMethod(m->prop);
          n->opt = m->opt;
          for (const auto& a : c->args) n->args.push_back(X(a.get()));
          return n;
        }
        auto n = Node<CallNode>(e->line);
        n->fn = X(c->fn.get());
        n->opt = c->opt;
        for (const auto& a : c->args) n->args.push_back(X(a.get()));
        return n;
      }
      case ExprKind::kAwait: {
        auto n = Node<AwaitNode>(e->line);
        n->x_ = X(static_cast<const AwaitExpr*>(e)->x.get());
        return n;
      }
    }
    auto n = Node<FailNode>(e->line);
    n->msg = "unsupported expression";
    return n;
  }

  // Chooses between plain assignment, the two in-place forms for strings and arrays, and the
  // compound operators.
  XPtr Assign(const AssignExpr* a) {
    if (a->op == "=") {
      // s = s + t is s += t, which may append in place.
      if (a->x->kind == ExprKind::kBinary) {
        auto* b = static_cast<const BinaryExpr*>(a->x.get());
        // The left operand must be the assigned name itself. In s = s + a + b the left operand is
        // the sum s + a, so that takes the plain route. A name known to the host table does too.
        if (b->op == "+" && b->l->kind == ExprKind::kIdent &&
            static_cast<const Ident*>(b->l.get())->name == a->name &&
            rt_->host.count(a->name) == 0) {
          auto n = Node<CompoundNode>(a->line);
          n->t = Resolve(a->name);
          n->op = Op::kAdd;
          n->rhs = X(b->r.get());
          n->line = a->line;
          return WrapSelfAppend(std::move(n), a);
        }
      }
      // Recognises a = a.push(...) and a = a.concat(...) with the same name on both sides; other
      // methods and optional access stay plain assignments.
      if (a->x->kind == ExprKind::kCall && rt_->host.count(a->name) == 0) {
        auto* c = static_cast<const CallExpr*>(a->x.get());
        if (!c->opt && c->fn->kind == ExprKind::kMember) {
          auto* m = static_cast<const MemberExpr*>(c->fn.get());
          Method method = LookupMethod(m->prop);
          if (!m->opt && m->obj->kind == ExprKind::kIdent &&
              static_cast<const Ident*>(m->obj.get())->name == a->name &&
              (method == Method::kPush || method == Method::kConcat)) {
            return SelfArray(a, c, method);
          }
        }
      }
      auto n = Node<AssignNode>(a->line);
      n->t = Resolve(a->name);
      n->def = Def(a->name);
      n->rhs = X(a->x.get());
      return n;
    }
    Op op;
    std::string_view o = a->op;
    if (o == "+=") {
      op = Op::kAdd;
    } else if (o == "-=") {
      op = Op::kSub;
    } else if (o == "*=") {
      op = Op::kMul;
    } else if (o == "/=") {
      op = Op::kDiv;
    } else {
      // An operator outside the four above fails when evaluated, not at translation.
      auto n = Node<FailNode>(a->line);
      n->msg = "unsupported operator " + base::Quote(a->op);
      return n;
    }
    auto n = Node<CompoundNode>(a->line);
    n->t = Resolve(a->name);
    n->op = op;
    n->rhs = X(a->x.get());
    return n;
  }

  // s = s + t where s may be undefined in every scope must still define it
  // (through "=") rather than fail like +=; the compound form is used only
  // when the name is found, the plain form otherwise.
  XPtr WrapSelfAppend(std::unique_ptr<CompoundNode> fast, const AssignExpr* a);
  XPtr SelfArray(const AssignExpr* a, const CallExpr* c, Method m);

  Runtime* rt_;
  Unit* unit_;
  SScope* cur_ = nullptr;
};

// s = s + t: when s exists, the in-place append of CompoundNode; otherwise
// the ordinary evaluation, which reads s (failing as a plain reference does).
struct SelfAppendNode : XNode {
  std::unique_ptr<CompoundNode> fast;
  XPtr slow;  // the plain assignment
  Value Eval(Exec& x, Env* e) const override {
    // Decided at each evaluation, since the same statement may run before and after the variable
    // exists. Only one of the two trees runs, so the right side has its effects once.
    if (fast->t.Find(e) != nullptr) return fast->Eval(x, e);
    return slow->Eval(x, e);
  }
};

// a = a.push(...) and a = a.concat(...): when the slot holds the only
// reference to the array, the new elements are appended in place, which no
// one can observe; otherwise the method runs as usual.
struct SelfArrayNode : XNode {
  VarTarget t;
  DefTarget def;
  Method method;
  Value prop;
  std::vector<XPtr> args;
  XPtr slow;  // the plain assignment
  Value Eval(Exec& x, Env* e) const override {
    Value* s = t.Find(e);
    // Taken before any argument is evaluated, so the slow form can start from the beginning
    // without repeating side effects.
    if (s == nullptr || !s->IsArray()) return slow->Eval(x, e);
    // Keeps the array alive while the arguments run, and accounts for one of the two references
    // expected below.
    Value obj = *s;
    std::vector<Value> a;
    a.reserve(args.size());
    for (const auto& arg : args) {
      Value v = arg->Eval(x, e);
      if (v.IsExc()) return v;
      a.push_back(std::move(v));
    }
    for (auto& v : a) {
      if (v.IsPromise()) {
        v = AwaitValue(x, std::move(v));
        if (v.IsExc()) return v;
      }
    }
    // The arguments may have assigned the variable or defined a nearer one, so the target is
    // looked up again, as AssignNode does after its right side.
    s = t.Find(e);
    if (s == nullptr) s = def.Get(e);
    HeapArray* arr = obj.arr();
    // Exactly two holders, the slot and obj, mean that nobody else can see the change. In a =
    // a.concat(a) the argument is a third holder, so the insert below never copies an array into
    // itself.
    if (s->IsArray() && s->heap() == arr && arr->rc == 2) {
      size_t add = 0;
      for (const Value& v : a)
        add += method == Method::kConcat && v.IsArray() ? v.arr()->elems.size() : 1;
      // Length and budget are checked before anything is changed, so on failure the variable still
      // holds the old array. a.concat([1, 2], 3) counts 3 new elements, while a.push([1, 2])
      // counts 1.
      if (arr->elems.size() + add > x.rt->opts.max_array_len) return Fail(x, "array too long");
      if (!Charge(x, add * sizeof(Value))) return Value::Exc();
      obj = Value();
      const size_t old_len = arr->elems.size();
      for (auto& v : a) {
        if (method == Method::kConcat && v.IsArray()) {
          const auto& more = v.arr()->elems;
          // Concat copies the elements of an array argument, one level deep; push and other values
          // add the argument itself.
          arr->elems.insert(arr->elems.end(), more.begin(), more.end());
        } else {
          arr->elems.push_back(std::move(v));
        }
      }
      // Only the new elements are looked at, as a new array's are when it
      // is built: a loop that appends one at a time stays linear.
      if (arr->heap == nullptr && tls_heap != nullptr) {
        for (const Value& v : std::span(arr->elems).subspan(old_len)) {
          if (GcObj* g = TrackedContainer(v)) {
            (void)g;
            tls_heap->Track(arr);
            break;
          }
        }
      }
      // The value of the expression is the array, also for push, not its new length.
      return *s;
    }
    // Someone else holds the array, or the variable was reassigned: the method runs on the array
    // read at the start, and its result is stored.
    Value r = CallMethod(x, obj, method, prop.AsString(), a);
    if (r.IsExc()) return r;
    *s = r;
    return r;
  }
  // Returns the container if the cycle collector tracks it, otherwise null. An array holding a
  // tracked container must be tracked as well, as it may now be part of a cycle; strings and
  // numbers cannot lead to one.
  static GcObj* TrackedContainer(const Value& v) {
    switch (v.kind()) {
      case Kind::kArray:
      case Kind::kObject:
      case Kind::kFunction:
      case Kind::kPromise: {
        auto* g = static_cast<GcObj*>(v.heap());
        return g->heap != nullptr ? g : nullptr;
      }
      default:
        return nullptr;
    }
  }
};

// Defined after SelfArrayNode because it needs the complete type. The arguments are translated
// twice, once for the in-place form and once within the plain assignment, and each evaluation uses
// one of them.
XPtr Compiler::SelfArray(const AssignExpr* a, const CallExpr* c, Method m) {
  auto n = Node<SelfArrayNode>(a->line);
  n->t = Resolve(a->name);
  n->def = Def(a->name);
  n->method = m;
  n->prop = rt_->Intern(m == Method::kPush ? "push" : "concat");
  for (const auto& arg : c->args) n->args.push_back(X(arg.get()));
  auto slow = Node<AssignNode>(a->line);
  slow->t = Resolve(a->name);
  slow->def = Def(a->name);
  slow->rhs = X(a->x.get());
  n->slow = std::move(slow);
  return n;
}

XPtr Compiler::WrapSelfAppend(std::unique_ptr<CompoundNode> fast, const AssignExpr* a) {
  auto n = Node<SelfAppendNode>(a->line);
  n->fast = std::move(fast);
  auto slow = Node<AssignNode>(a->line);
  slow->t = Resolve(a->name);
  slow->def = Def(a->name);
  // The whole right side is translated again here, including its read of s, which gives the usual
  // error if the name is unknown.
  slow->rhs = X(a->x.get());
  n->slow = std::move(slow);
  return n;
}

}  // namespace

// The nodes copy what they need from the tree and hold pointers to global cells of rt, so rt must
// outlive the returned Unit, while prog need not.
std::unique_ptr<Unit> Compile(Runtime* rt, const Program& prog) {
  auto unit = std::make_unique<Unit>();
  Compiler(rt, unit.get()).Top(prog);
  return unit;
}

// ---- calls ----

Value CallSync(Exec& x, HeapFn* f, std::span<const Value> args) {
  // Counts nested script calls per thread, across all functions that run on it.
  thread_local int depth = 0;
  // Two limits apply, as deeply nested expressions may use much native stack per call: the count
  // of calls, and the address of this frame, which falls as the stack grows down.
  if (depth >= x.rt->opts.max_call_depth ||
      reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < x.stack_limit) {
    return Fail(x, "maximum call stack size exceeded");
  }
  // Set up after the check, so a refused call is not counted, and undone on each way out.
  struct DepthGuard {
    DepthGuard() { depth++; }
    ~DepthGuard() { depth--; }
  } guard;
  const FuncCode* c = f->code;
  Env* env = f->env;
  Env* own = nullptr;
  // A function without parameters or names of its own runs directly in the scope it was defined
  // in, as Resolve assumed.
  if (c->scope != nullptr) {
    own = NewEnv(c->scope, f->env);
    Value* slots = own->slots();
    size_t np = c->param_slots.size();
    // Missing arguments are stored as undefined, so the parameter is present and does not fall
    // through to an outer variable of the same name. Surplus arguments are ignored here.
    for (size_t i = 0; i < np; i++) slots[c->param_slots[i]] = i < args.size() ? args[i] : Value();
    env = own;
  }
  Value result;
  if (c->expr) {
    result = c->expr->Eval(x, env);
    // An expression body that yields a promise is waited for, so the caller gets the result. A
    // promise returned by a return statement is passed on as it is.
    if (result.IsPromise()) result = AwaitValue(x, std::move(result));
  } else {
    for (const auto& s : c->body) {
      Flow fl = s->Run(x, env);
      if (fl == Flow::kNormal) continue;
      if (fl == Flow::kReturn) {
        result = std::move(x.retval);
        // Emptied so that the returned value is not kept alive by the evaluator state.
        x.retval = Value();
      } else if (fl == Flow::kBreak) {
        // A break with no loop around it in this function leaves as a fault. ExcFlow in the
        // calling statement turns it back into a break there.
        x.fault.kind = FaultKind::kBreak;
        result = Value::Exc();
      } else if (fl == Flow::kContinue) {
        x.fault.kind = FaultKind::kContinue;
        result = Value::Exc();
      } else {
        result = Value::Exc();
      }
      break;
    }
  }
  ReleaseEnv(own);
  return result;
}

Value CallFunction(Exec& x, const Value& fnv, std::span<const Value> args) {
  // Polled on each call, so that recursion without loops can be interrupted as well.
  if (!Poll(x)) return Value::Exc();
  // The value must be a function; the call nodes check that before they come here.
  HeapFn* f = fnv.fn();
  if (f->builtin != nullptr) return f->builtin(x, args);
  if (f->native) {
    base::Result<Value> r = f->native(*x.rt->interp, args);
    // Native functions report failure through their result type, which is converted into a fault
    // so that script code can handle it like others.
    if (!r) return FailWith(x, r.error());
    return std::move(*r);
  }
  if (f->code == nullptr) return Value();  // cleared by the cycle collector
  if (f->async) return StartAsync(x, fnv, args);
  return CallSync(x, f, args);
}

// For callers that need a finished value: a promise from an async or other function is waited for,
// and anything else, Exc included, is returned directly.
Value CallAndAwait(Exec& x, const Value& fn, std::span<const Value> args) {
  Value v = CallFunction(x, fn, args);
  if (v.IsPromise()) return AwaitValue(x, std::move(v));
  return v;
}

}  // namespace qx::js
