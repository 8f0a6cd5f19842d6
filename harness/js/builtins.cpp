// Built-in globals, the JSON, Math and console namespaces, and the methods
// of arrays and strings.
#include <cmath>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "harness/js/runtime.h"

namespace qx::js {

// Gives scripts their built-in functions and the methods of arrays and strings. A method call goes
// in three steps: LookupMethod turns the name into a Method code, MethodApplies tells whether the
// receiver's kind has it, and CallMethod runs it. InstallGlobals fills the runtime's global cells
// and its table of namespace functions, and NamespaceMember later reads that table for lookups
// such as Math.abs. Script faults travel as Value::Exc(), so a step that can fail is checked
// before its result is used. Results that can grow large are measured against the runtime's limits
// and charged to the Exec.
Method LookupMethod(std::string_view name) {
  static const std::pair<std::string_view, Method> kMethods[] = {
      {"map", Method::kMap},
      {"filter", Method::kFilter},
      {"forEach", Method::kForEach},
      {"find", Method::kFind},
      {"some", Method::kSome},
      {"every", Method::kEvery},
      {"join", Method::kJoin},
      {"push", Method::kPush},
      {"concat", Method::kConcat},
      {"slice", Method::kSlice},
      {"indexOf", Method::kIndexOf},
      {"includes", Method::kIncludes},
      {"toUpperCase", Method::kToUpperCase},
      {"toLowerCase", Method::kToLowerCase},
      {"trim", Method::kTrim},
      {"toString", Method::kToString},
      {"startsWith", Method::kStartsWith},
      {"endsWith", Method::kEndsWith},
      {"split", Method::kSplit},
      {"replace", Method::kReplace},
      {"replaceAll", Method::kReplaceAll},
      {"padEnd", Method::kPadEnd},
      {"repeat", Method::kRepeat},
  };
  for (auto& [n, m] : kMethods) {
    if (n == name) return m;
  }
  return Method::kNone;
}

// Relies on the order of the Method constants: array methods run up to kIncludes and string
// methods start at kSlice, so the range from kSlice to kIncludes belongs to both kinds. A new
// method must be placed in the enum with this in mind. kNone is turned away first, so its own
// position does not matter.
bool MethodApplies(Kind k, Method m) {
  if (m == Method::kNone) return false;
  if (k == Kind::kArray) return m <= Method::kIncludes;
  if (k == Kind::kString) return m >= Method::kSlice;
  return false;
}

namespace {

// ---- helpers ----

Value StringResult(Exec& x, std::string s) {
  // The string already exists at this point, so this check cannot prevent a huge build. That is
  // why replaceAll and padEnd, whose output can be many times their input, ask Fits beforehand.
  if (s.size() > x.rt->opts.max_string_bytes) return Fail(x, "string too long");
  if (!Charge(x, s.size())) return Value::Exc();
  return NewString(std::move(s));
}

// Whether a string of `size` bytes may be built now (StringRoom); when not,
// the fault is the one charging it would have given.
bool Fits(Exec& x, size_t size) { return size <= StringRoom(x) || ChargeString(x, size); }

Value ArrayResult(Exec& x, std::vector<Value> v) {
  if (v.size() > x.rt->opts.max_array_len) return Fail(x, "array too long");
  // The charge covers the Value slots only, not the strings or arrays they refer to.
  if (!Charge(x, v.size() * sizeof(Value))) return Value::Exc();
  return NewArray(std::move(v));
}

// A text argument, converted (limited and charged as a copy), empty when
// missing. False with the fault set when it is too large.
bool TextArg(Exec& x, std::span<const Value> args, size_t i, std::string* out) {
  if (i >= args.size()) {
    out->clear();
    return true;
  }
  return TextOf(x, args[i], out);
}

// Slice bounds over a sequence of length n: start counts only when it is a
// number, end (converted to number) defaults to n; negatives count from the
// end; both are clamped.
void SliceBounds(std::span<const Value> args, int64_t n, int64_t* from, int64_t* to) {
  // A start that is not a number counts as 0, even the string "2", while an end of "2" is
  // converted and counts as 2.
  int64_t s = args.size() > 0 && args[0].IsNumber() ? ToInt(args[0].AsNumber()) : 0;
  int64_t e = n;
  if (args.size() > 1 && !args[1].IsUndefined()) e = ToInt(ToNumber(args[1]));
  // With n = 5, slice(-3, -1) becomes 2 and 4. A start of -9 becomes -4 here and is clamped to 0
  // below.
  if (s < 0) s += n;
  if (e < 0) e += n;
  s = std::clamp<int64_t>(s, 0, n);
  // Clamping does not order the two bounds. For a start of 4 and an end of 2, the max below lifts
  // the end to 4, so the range is empty and callers can subtract from from to without going
  // negative.
  e = std::clamp<int64_t>(e, 0, n);
  *from = s;
  *to = std::max(s, e);
}

// Byte offset of code point i (i within the string).
size_t ByteOffset(HeapString* s, int64_t i) {
  // The returned count is dropped; the call is made for its effect on s, ahead of the read of
  // ascii.
  s->CodePoints();
  // In ASCII text each code point is one byte, so the index is the offset. Other text is walked
  // from the start, which takes time in proportion to i.
  if (s->ascii) return static_cast<size_t>(i);
  std::string_view v = s->s;
  size_t off = 0;
  for (int64_t k = 0; k < i && off < v.size(); k++) off += base::DecodeRune(v.substr(off)).second;
  return off;
}

// Turns a byte position from find into the code point index that scripts see, the unit slice also
// counts in. In "é,b" the comma is at byte 2 but at index 1.
int64_t CodePointsBefore(std::string_view s, size_t byte_off) {
  return static_cast<int64_t>(base::RuneCount(s.substr(0, byte_off)));
}

// Maps one code point to one code point, yet the UTF-8 length may change on the way, so the
// reserve is only an estimate.
std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unsigned char c = s[0];
    if (c < 0x80) {
      // Upper and lower case ASCII letters lie 32 apart: 'a' is 97 and 'A' is 65.
      if (upper && c >= 'a' && c <= 'z') c -= 32;
      if (!upper && c >= 'A' && c <= 'Z') c += 32;
      out += static_cast<char>(c);
      s.remove_prefix(1);
      continue;
    }
    auto [r, n] = base::DecodeRune(s);
    // A length of 1 marks a byte that is not valid UTF-8, and it is copied unchanged. A real
    // U+FFFD in the text is three bytes long and takes the normal path.
    if (r == base::kRuneError && n == 1) {
      out += s[0];
    } else {
      auto m = upper ? utf8proc_toupper(static_cast<utf8proc_int32_t>(r))
                     : utf8proc_tolower(static_cast<utf8proc_int32_t>(r));
      base::AppendRune(out, static_cast<char32_t>(m));
    }
    s.remove_prefix(n);
  }
  return out;
}

// Literal replacement of the first (all=false) or every occurrence. An
// empty pattern matches at the start and after every character.
std::string Replace(std::string_view s, std::string_view a, std::string_view b, bool all) {
  std::string out;
  // Handled apart because an empty pattern would match at pos again and again without moving on.
  // Replacing "" by "-" in "ab" gives "-ab" for the first only and "-a-b-" for all.
  if (a.empty()) {
    out += b;
    if (!all) {
      out += s;
      return out;
    }
    while (!s.empty()) {
      size_t n = base::DecodeRune(s).second;
      out += s.substr(0, n);
      out += b;
      s.remove_prefix(n);
    }
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(a, pos);
    if (hit == std::string_view::npos) break;
    out += s.substr(pos, hit - pos);
    out += b;
    // The search resumes after the match in the source, so inserted text is never searched and
    // matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + a.size();
    if (!all) break;
  }
  // Copies what follows the last match, or the whole string when nothing matched.
  out += s.substr(pos);
  return out;
}

// ---- array methods ----

Value NeedFn(Exec& x, std::span<const Value> args, std::string_view name) {
  if (args.empty() || !args[0].IsFunction())
    return Fail(x, fmt::format(".{} expects a function", name));
  return args[0];
}

// No case writes to the receiver's elements: kPush and kConcat build a new array and return it.
// Both move values out of args, so the caller must not use args afterwards.
Value ArrayMethod(Exec& x, const Value& recv, Method m, std::string_view name,
                  std::vector<Value>& args) {
  const std::vector<Value>& el = recv.arr()->elems;
  switch (m) {
    case Method::kMap:
    case Method::kFilter:
    case Method::kForEach:
    case Method::kFind:
    case Method::kSome:
    case Method::kEvery: {
      // Checked ahead of the loop, so a missing callback is a fault even on an empty array.
      Value fn = NeedFn(x, args, name);
      if (fn.IsExc()) return fn;
      std::vector<Value> out;
      for (size_t i = 0; i < el.size(); i++) {
        Value cb[3] = {el[i], Value::Number(static_cast<double>(i)), recv};
        // Callbacks run strictly one after another, each awaited before the next starts. The first
        // fault ends the loop and drops whatever out has gathered.
        Value r = CallAndAwait(x, fn, cb);
        if (r.IsExc()) return r;
        // The callback's result is kept only by map. The others just test its truth: filter and
        // find hand back the element itself, and find, some and every stop as soon as the answer
        // is known.
        switch (m) {
          case Method::kMap:
            out.push_back(std::move(r));
            break;
          case Method::kFilter:
            if (Truthy(r)) out.push_back(el[i]);
            break;
          case Method::kFind:
            if (Truthy(r)) return el[i];
            break;
          case Method::kSome:
            if (Truthy(r)) return Value::Bool(true);
            break;
          case Method::kEvery:
            if (!Truthy(r)) return Value::Bool(false);
            break;
          default:
            break;
        }
      }
      // Reached when no element ended the loop early, which includes the empty array: some gives
      // false, every gives true, and find and forEach give Value().
      switch (m) {
        case Method::kMap:
        case Method::kFilter:
          return ArrayResult(x, std::move(out));
        case Method::kSome:
          return Value::Bool(false);
        case Method::kEvery:
          return Value::Bool(true);
        default:
          return Value();
      }
    }
    case Method::kJoin: {
      std::string sep = ",";
      // An explicit undefined keeps the comma, the same as leaving the argument out.
      if (!args.empty() && !args[0].IsUndefined() && !TextOf(x, args[0], &sep))
        return Value::Exc();
      // Built only as far as the budget reaches, then charged.
      const size_t room = StringRoom(x);
      std::string out;
      // Stopping just past room is enough: the oversized length then makes ChargeString refuse, so
      // a cut-off text is not returned.
      for (size_t i = 0; i < el.size() && out.size() <= room; i++) {
        if (i > 0) out += sep;
        // An undefined element adds no text but keeps its separator: [1, undefined, 2] joins to
        // "1,,2".
        if (!el[i].IsUndefined()) AppendToString(out, el[i], room);
      }
      if (!ChargeString(x, out.size())) return Value::Exc();
      return NewString(std::move(out));
    }
    case Method::kSlice: {
      int64_t from, to;
      SliceBounds(args, static_cast<int64_t>(el.size()), &from, &to);
      return ArrayResult(x, std::vector<Value>(el.begin() + from, el.begin() + to));
    }
    case Method::kIndexOf:
    case Method::kIncludes: {
      Value want = Arg(args, 0);
      for (size_t i = 0; i < el.size(); i++) {
        if (StrictEquals(el[i], want)) {
          return m == Method::kIncludes ? Value::Bool(true) : Value::Number(static_cast<double>(i));
        }
      }
      return m == Method::kIncludes ? Value::Bool(false) : Value::Number(-1);
    }
    case Method::kPush: {
      // Tested before out is reserved, so an array over the limit is never allocated.
      if (el.size() + args.size() > x.rt->opts.max_array_len) return Fail(x, "array too long");
      std::vector<Value> out;
      out.reserve(el.size() + args.size());
      out.insert(out.end(), el.begin(), el.end());
      for (auto& a : args) out.push_back(std::move(a));
      return ArrayResult(x, std::move(out));
    }
    case Method::kConcat: {
      size_t n = el.size();
      // Must count the same way as the copy loop below: an array argument adds its elements,
      // anything else adds one. For [1].concat([2, [3]], 4) that is 1 + 2 + 1 = 4.
      for (const auto& a : args) n += a.IsArray() ? a.arr()->elems.size() : 1;
      if (n > x.rt->opts.max_array_len) return Fail(x, "array too long");
      std::vector<Value> out;
      out.reserve(n);
      out.insert(out.end(), el.begin(), el.end());
      for (auto& a : args) {
        // Only one level is unpacked, so the inner [3] of that example stays an array. The
        // elements are copied rather than moved because other values may still refer to the same
        // array.
        if (a.IsArray()) {
          const auto& ae = a.arr()->elems;
          out.insert(out.end(), ae.begin(), ae.end());
        } else {
          out.push_back(std::move(a));
        }
      }
      return ArrayResult(x, std::move(out));
    }
    default:
      return Fail(x, fmt::format("property {} not found on object", base::Quote(name)));
  }
}

// ---- string methods ----

Value StringMethod(Exec& x, const Value& recv, Method m, std::vector<Value>& args) {
  HeapString* hs = recv.str();
  // A view into the receiver's own storage, so recv has to stay alive until the method returns.
  std::string_view s = hs->s;
  switch (m) {
    case Method::kToUpperCase:
      return StringResult(x, MapCase(s, true));
    case Method::kToLowerCase:
      return StringResult(x, MapCase(s, false));
    case Method::kTrim:
      return NewString(std::string(base::TrimSpace(s)));
    case Method::kToString:
      return recv;
    case Method::kIncludes: {
      std::string p;
      if (!TextArg(x, args, 0, &p)) return Value::Exc();
      // An empty p, which a missing argument also gives, is found at position 0, so the result is
      // true.
      return Value::Bool(s.find(p) != std::string_view::npos);
    }
    case Method::kStartsWith: {
      std::string p;
      if (!TextArg(x, args, 0, &p)) return Value::Exc();
      // substr stops at the end of s, so a p longer than s simply compares unequal.
      return Value::Bool(s.substr(0, p.size()) == p);
    }
    case Method::kEndsWith: {
      std::string p;
      if (!TextArg(x, args, 0, &p)) return Value::Exc();
      // The size test must come first: with a longer p the subtraction would wrap around and
      // substr would throw.
      return Value::Bool(s.size() >= p.size() && s.substr(s.size() - p.size()) == p);
    }
    case Method::kIndexOf: {
      std::string p;
      if (!TextArg(x, args, 0, &p)) return Value::Exc();
      size_t pos = s.find(p);
      if (pos == std::string_view::npos) return Value::Number(-1);
      return Value::Number(static_cast<double>(CodePointsBefore(s, pos)));
    }
    case Method::kSlice: {
      int64_t from, to;
      SliceBounds(args, hs->CodePoints(), &from, &to);
      // Bounds are in code points but substr needs bytes. For "héllo".slice(1, 3) the offsets are
      // 1 and 4, as é takes two bytes, and the result is "él".
      size_t a = ByteOffset(hs, from), b = ByteOffset(hs, to);
      return StringResult(x, std::string(s.substr(a, b - a)));
    }
    case Method::kSplit: {
      std::string sep = ",";
      if (!args.empty() && !TextOf(x, args[0], &sep)) return Value::Exc();
      // Charged up front from the input size: an empty separator yields one Value per character,
      // which is at most one per byte.
      if (!Charge(x, s.size() * sizeof(Value))) return Value::Exc();
      std::vector<Value> out;
      // Needs its own loop, since find with an empty separator would keep hitting the same
      // position forever. An empty receiver gives an empty array here.
      if (sep.empty()) {
        while (!s.empty()) {
          size_t n = base::DecodeRune(s).second;
          out.push_back(NewString(std::string(s.substr(0, n))));
          s.remove_prefix(n);
        }
        return NewArray(std::move(out));
      }
      size_t pos = 0;
      while (true) {
        size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) break;
        out.push_back(NewString(std::string(s.substr(pos, hit - pos))));
        pos = hit + sep.size();
      }
      // The rest is added even when it is empty: "a,b," splits into "a", "b" and "", and an empty
      // receiver gives one empty piece.
      out.push_back(NewString(std::string(s.substr(pos))));
      return NewArray(std::move(out));
    }
    case Method::kReplace:
    case Method::kReplaceAll: {
      std::string a, b;
      if (!TextArg(x, args, 0, &a) || !TextArg(x, args, 1, &b)) return Value::Exc();
      if (m == Method::kReplaceAll && !a.empty() && !b.empty()) {
        // Guard the size before building: every occurrence may grow it.
        size_t count = 0;
        // Steps over each match just as Replace does, so the count equals the replacements it will
        // make.
        for (size_t p = s.find(a); p != std::string_view::npos; p = s.find(a, p + a.size()))
          count++;
        // Only a longer b can grow the string. Replacing X by "--" in "aXbX" gives 4 + 2 * (2 - 1)
        // = 6 bytes.
        if (b.size() > a.size() && !Fits(x, s.size() + count * (b.size() - a.size())))
          return Value::Exc();
      } else if (m == Method::kReplaceAll && a.empty()) {
        // An empty pattern inserts b once at the start and once after each character: for "ab" and
        // "-" that is 2 + 3 * 1 = 5 bytes.
        if (!Fits(x, s.size() + (hs->CodePoints() + 1) * b.size())) return Value::Exc();
      }
      return StringResult(x, Replace(s, a, b, m == Method::kReplaceAll));
    }
    case Method::kPadEnd: {
      if (args.empty() || !args[0].IsNumber()) return recv;
      double target = args[0].AsNumber();
      if (target < 0)
        return Fail(x, fmt::format("padEnd: invalid length {}", FormatNumber(target)));
      // Each code point takes at least one byte, so a longer target could never fit. Refusing it
      // here also keeps a huge number away from ToInt.
      if (target > static_cast<double>(x.rt->opts.max_string_bytes))
        return Fail(x, "string too long");
      std::string pad = " ";
      if (args.size() > 1 && !TextOf(x, args[1], &pad)) return Value::Exc();
      int64_t want = ToInt(target);
      int64_t have = hs->CodePoints();
      // The empty pad has to leave here, because its code point count is the divisor below.
      if (pad.empty() || have >= want) return recv;
      int64_t pad_cps = static_cast<int64_t>(base::RuneCount(pad));
      int64_t copies = (want - have + pad_cps - 1) / pad_cps;
      if (!Fits(x, s.size() + copies * pad.size())) return Value::Exc();
      std::string out(s);
      for (int64_t i = 0; i < copies; i++) out += pad;
      return StringResult(x, std::move(out));
    }
    case Method::kRepeat: {
      // A missing or non-numeric count is taken as 0 and gives the empty string.
      double n = args.size() > 0 && args[0].IsNumber() ? args[0].AsNumber() : 0;
      if (n < 0 || std::isinf(n))
        return Fail(x, fmt::format("repeat: invalid count {}", FormatNumber(n)));
      int64_t k = ToInt(n);
      // Multiplied as doubles, so a huge count cannot wrap around and slip under the limit. The
      // integer products below depend on this check.
      if (k > 0 && s.size() > 0 &&
          static_cast<double>(s.size()) * k > static_cast<double>(x.rt->opts.max_string_bytes)) {
        return Fail(x, "string too long");
      }
      if (!Charge(x, s.size() * static_cast<size_t>(k))) return Value::Exc();
      std::string out;
      out.reserve(s.size() * static_cast<size_t>(k));
      // An empty receiver skips the limit above whatever the count, so the loop must stop on it
      // rather than spin k times.
      for (int64_t i = 0; i < k && !s.empty(); i++) out += s;
      return NewString(std::move(out));
    }
    default:
      return Value();
  }
}

// ---- globals ----

Value BNumber(Exec&, std::span<const Value> a) {
  return Value::Number(a.empty() ? 0 : ToNumber(a[0]));
}
Value BString(Exec& x, std::span<const Value> a) {
  std::string text;
  if (!a.empty() && !TextOf(x, a[0], &text)) return Value::Exc();
  return NewString(std::move(text));
}
Value BBoolean(Exec&, std::span<const Value> a) { return Value::Bool(!a.empty() && Truthy(a[0])); }
Value BIsNaN(Exec&, std::span<const Value> a) {
  return Value::Bool(!a.empty() && std::isnan(ToNumber(a[0])));
}

// Reads an optional sign and then decimal digits, stopping at the first other character: " -42px"
// gives -42 and "0x1F" gives 0. Text without leading digits gives Value(), not NaN. A second
// argument is not read.
Value BParseInt(Exec& x, std::span<const Value> a) {
  if (a.empty()) return Fail(x, "parseInt expects a string");
  std::string text;
  if (!TextOf(x, a[0], &text)) return Value::Exc();
  std::string_view s = base::TrimSpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    // Summed in a double, so a very long run of digits loses precision instead of overflowing an
    // integer.
    v = v * 10 + (s[digits] - '0');
    digits++;
  }
  if (digits == 0) return Value();
  return Value::Number(neg ? -v : v);
}

Value BParseFloat(Exec& x, std::span<const Value> a) {
  if (a.empty()) return Fail(x, "parseFloat expects a string");
  std::string text;
  if (!TextOf(x, a[0], &text)) return Value::Exc();
  double d;
  // Text that ParseDecimal refuses gives Value(), as parseInt does when it finds no digits.
  if (!ParseDecimal(base::TrimSpace(text), &d)) return Value();
  return Value::Number(d);
}

// The arguments become the elements, also when there is just one number: Array(3) is [3].
Value BArray(Exec& x, std::span<const Value> a) {
  return ArrayResult(x, std::vector<Value>(a.begin(), a.end()));
}
Value BIsArray(Exec&, std::span<const Value> a) {
  return Value::Bool(!a.empty() && a[0].IsArray());
}
Value BObject(Exec&, std::span<const Value>) { return NewObjectSorted({}); }

Value BError(Exec& x, std::span<const Value> a) {
  std::string message = "error";
  if (!a.empty() && !TextOf(x, a[0], &message)) return Value::Exc();
  Value text = NewString(std::move(message));
  std::vector<Prop> props;
  // Both properties hold the same text, so toString on an error is a plain string and not a
  // function.
  props.push_back(Prop{x.rt->Intern("message"), text});
  props.push_back(Prop{x.rt->Intern("toString"), text});
  return NewObjectSorted(std::move(props));
}

Value BJSONParse(Exec& x, std::span<const Value> a) {
  if (a.empty()) return Fail(x, "JSON.parse expects a string");
  std::string text;
  if (!TextOf(x, a[0], &text)) return Value::Exc();
  // Paid before parsing, at one Value per byte of text. Each JSON value takes at least one byte,
  // so the number of values cannot exceed this.
  if (!Charge(x, text.size() * sizeof(Value))) return Value::Exc();
  auto r = JSONParse(text);
  if (!r) return FailWith(x, r.error());
  return std::move(*r);
}

Value BJSONStringify(Exec& x, std::span<const Value> a) {
  if (a.empty()) return Fail(x, "JSON.stringify expects a value");
  // A value sharing one array many times over writes out every copy: the
  // text is built only as far as the budget reaches.
  std::string text = JSONStringify(a[0], StringRoom(x));
  // Text cut off for lack of room is longer than the budget allows and is refused here, so the
  // script does not receive partial JSON.
  if (!ChargeString(x, text.size())) return Value::Exc();
  return NewString(std::move(text));
}

Value BConsoleLog(Exec& x, std::span<const Value> a) {
  const size_t room = StringRoom(x);
  std::string line;
  for (size_t i = 0; i < a.size() && line.size() <= room; i++) {
    if (i > 0) line += ' ';
    AppendToString(line, a[i], room);
  }
  // Charged before delivery, so a line over the budget faults and never reaches log_out.
  if (!ChargeString(x, line.size())) return Value::Exc();
  // Without a log_out the line is dropped, though it has been charged.
  if (x.rt->log_out) x.rt->log_out(line);
  return Value();
}

// Taking F as a template argument makes each Math function a separate function with the plain
// builtin signature, with no state to carry along.
template <double (*F)(double)>
Value MathOne(Exec& x, std::span<const Value> a) {
  if (a.empty()) return Fail(x, "Math expects a number argument");
  return Value::Number(F(ToNumber(a[0])));
}

double Max(double a, double b) {
  if (std::isinf(a) && a > 0) return a;
  if (std::isinf(b) && b > 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // Equal zeros may differ in sign, which > cannot see: of -0 and +0 this picks +0.
  if (a == 0 && a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

double Min(double a, double b) {
  if (std::isinf(a) && a < 0) return a;
  if (std::isinf(b) && b < 0) return b;
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // The mirror of Max: of -0 and +0 this picks -0.
  if (a == 0 && a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}

// The two-argument counterpart of MathOne. Fewer than two arguments is a fault, and only the first
// two are read.
template <double (*F)(double, double)>
Value MathTwo(Exec& x, std::span<const Value> a) {
  if (a.size() < 2) return Fail(x, "Math expects two number arguments");
  return Value::Number(F(ToNumber(a[0]), ToNumber(a[1])));
}

// Own functions of exactly the type MathOne takes, since the standard library does not promise
// that the address of its functions may be used.
double Abs(double d) { return std::fabs(d); }
double Ceil(double d) { return std::ceil(d); }
double Floor(double d) { return std::floor(d); }
double Round(double d) { return std::round(d); }
double Sqrt(double d) { return std::sqrt(d); }

}  // namespace

// MethodApplies must have accepted the receiver and method first: whatever is not an array is
// treated as a string without a further check. The contents of args may be moved away by the call.
Value CallMethod(Exec& x, const Value& recv, Method m, std::string_view name,
                 std::vector<Value>& args) {
  if (recv.IsArray()) return ArrayMethod(x, recv, m, name, args);
  return StringMethod(x, recv, m, args);
}

void InstallGlobals(Runtime* rt) {
  // Assigns through the cell, so running this again would overwrite a global the script had
  // changed.
  auto def = [&](const char* name, BuiltinFn fn) { *rt->GlobalCell(name) = NewBuiltin(name, fn); };
  def("Number", BNumber);
  def("String", BString);
  def("Boolean", BBoolean);
  def("isNaN", BIsNaN);
  def("parseInt", BParseInt);
  def("parseFloat", BParseFloat);
  def("Array", BArray);
  def("isArray", BIsArray);
  def("Object", BObject);
  def("Error", BError);
  *rt->GlobalCell("JSON") = Value::NamespaceValue(Namespace::kJSON);
  *rt->GlobalCell("Math") = Value::NamespaceValue(Namespace::kMath);
  *rt->GlobalCell("console") = Value::NamespaceValue(Namespace::kConsole);
  // The key carries the namespace prefix that NamespaceMember puts together; name is what the
  // function itself is called. emplace leaves an entry that already exists as it is.
  auto ns = [&](const char* key, const char* name, BuiltinFn fn) {
    rt->ns_fns.emplace(key, NewBuiltin(name, fn));
  };
  ns("JSON.parse", "parse", BJSONParse);
  ns("JSON.stringify", "stringify", BJSONStringify);
  ns("console.log", "log", BConsoleLog);
  ns("Math.abs", "abs", MathOne<Abs>);
  ns("Math.ceil", "ceil", MathOne<Ceil>);
  ns("Math.floor", "floor", MathOne<Floor>);
  ns("Math.round", "round", MathOne<Round>);
  ns("Math.sqrt", "sqrt", MathOne<Sqrt>);
  ns("Math.max", "max", MathTwo<Max>);
  ns("Math.min", "min", MathTwo<Min>);
}

// Looks up prefix plus name in ns_fns, so Math and "abs" become "Math.abs". Any namespace other
// than JSON and Math falls to the console prefix, so a new one needs its own branch here.
Value NamespaceMember(Exec& x, Namespace n, std::string_view name, bool opt) {
  const char* prefix = n == Namespace::kJSON   ? "JSON."
                       : n == Namespace::kMath ? "Math."
                                               : "console.";
  // PI is a number rather than a function, so it is answered here and has no entry in ns_fns.
  if (n == Namespace::kMath && name == "PI") return Value::Number(M_PI);
  std::string key = prefix;
  key += name;
  auto it = x.rt->ns_fns.find(key);
  if (it != x.rt->ns_fns.end()) return it->second;
  // With opt set, an unknown member gives Value() instead of a fault.
  if (opt) return Value();
  if (n == Namespace::kMath) return Fail(x, fmt::format("Math.{} is not supported", name));
  return Fail(x, fmt::format("property {} not found on object", base::Quote(name)));
}

}  // namespace qx::js
