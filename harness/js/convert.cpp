// Conversions between values: text, number, truthiness, equality.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "harness/js/runtime.h"

namespace qx::js {

// Turns script values into numbers, text and truth values, and compares two of them; text that is
// not a number becomes NaN instead of raising a script error. Numeric coercion runs through
// ToNumber, which trims a string and hands it to ParseDecimal. Text runs through AppendToString,
// which formats scalars one by one and can stop early at a byte limit. LooseEquals builds on both
// and hands values of equal kind to StrictEquals. Undefined converts to 0, not NaN. The functions
// keep no state between calls.
int64_t ToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Shortest round-trip digits, written with an exponent when the decimal
// exponent is below -4 or at least 6, otherwise in plain decimal form.
std::string FormatNumber(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Whole numbers below 1e15 in size bypass the exponent rule: 1000000 prints as "1000000", while
  // 1234567.5 goes on and prints as "1.2345675e+06". The bound also keeps the cast to long long in
  // range.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    return std::to_string(static_cast<long long>(d));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // For 12.5 the buffer holds "1.25e+01": digits becomes "125" and exp becomes 1. The text is then
  // rebuilt from these two and the sign.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  int dp = exp + 1;  // digits before the point
  // For 0.05, digits is "5" and exp is -2, so dp is -1: one zero follows "0." and the result is
  // "0.05".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
    return out;
  }
  if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
    return out;
  }
  // With digits "125" and dp 2 this gives "12", then the point, then "5".
  out.append(digits, 0, dp);
  out += '.';
  out.append(digits, dp, std::string::npos);
  return out;
}

std::string NumberToString(double d) { return FormatNumber(d); }

// A decimal float with an optional sign, or inf, infinity and nan in any
// case; the whole text must match.
bool ParseDecimal(std::string_view s, double* out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::EqualFoldAscii(body, "inf") || base::EqualFoldAscii(body, "infinity")) {
    *out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (base::EqualFoldAscii(body, "nan")) {
    *out = std::nan("");
    return true;
  }
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') i++, digits++;
  if (i < body.size() && body[i] == '.') {
    i++;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') i++, digits++;
  }
  // A digit is needed on at least one side of the point: "5." and ".5" parse, while "." and the
  // empty text fail, so an empty string converts to NaN.
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    i++;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) i++;
    size_t ed = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') i++, ed++;
    if (ed == 0) return false;
  }
  if (i != body.size()) return false;
  *out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

double ToNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return 0;
    case Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case Kind::kNumber:
      return v.AsNumber();
    case Kind::kString: {
      double d;
      if (ParseDecimal(base::TrimSpace(v.AsString()), &d)) return d;
      return std::nan("");
    }
    default:
      return std::nan("");
  }
}

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kNumber: {
      double d = v.AsNumber();
      return d != 0 && !std::isnan(d);
    }
    case Kind::kString:
      return !v.AsString().empty();
    default:
      return true;
  }
}

std::string_view TypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      return "undefined";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kFunction:
    // A promise reports itself as a function, although CallNode refuses to call one.
    case Kind::kPromise:
      return "function";
    default:
      return "object";
  }
}

namespace {

void AppendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kUndefined:
      out += "undefined";
      return;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += FormatNumber(v.AsNumber());
      return;
    case Kind::kString:
      out += v.AsString();
      return;
    case Kind::kObject: {
      // A string stored under "toString" replaces the default text. It is used as data; a function
      // stored there is not called.
      const Value* ts = v.obj()->Find("toString");
      if (ts != nullptr && ts->IsString()) {
        out += ts->AsString();
      } else {
        out += "[object]";
      }
      return;
    }
    default:
      out += '[';
      out += TypeOf(v);
      out += ']';
  }
}

}  // namespace

// Arrays are walked with an explicit stack: a value nested a million deep
// must not exhaust the thread's stack.
void AppendToString(std::string& out, const Value& v, size_t limit) {
  if (!v.IsArray()) {
    AppendScalar(out, v);
    return;
  }
  struct Frame {
    const HeapArray* a;
    size_t i;
  };
  std::vector<Frame> stack{{v.arr(), 0}};
  // The limit is tested between steps, so the text may overshoot it by an element. Callers that
  // need a hard limit must check the size again.
  while (!stack.empty() && out.size() <= limit) {
    Frame& f = stack.back();
    if (f.i == f.a->elems.size()) {
      stack.pop_back();
      continue;
    }
    if (f.i > 0) out += ',';
    // The index moves on before a nested array is pushed, because push_back may reallocate the
    // stack and leave f dangling. The reference e points into the array, not the stack, so it
    // survives.
    const Value& e = f.a->elems[f.i++];
    if (e.IsArray()) {
      stack.push_back({e.arr(), 0});
    } else {
      AppendScalar(out, e);
    }
  }
}

std::string ToString(const Value& v, size_t limit) {
  // A plain string is returned whole; the limit applies to the text of arrays.
  if (v.IsString()) return std::string(v.AsString());
  std::string out;
  AppendToString(out, v, limit);
  return out;
}

bool StrictEquals(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kUndefined:
      return true;
    case Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Kind::kNumber:
      return a.AsNumber() == b.AsNumber();
    case Kind::kString:
      return a.AsString() == b.AsString();
    default:
      return false;
  }
}

bool LooseEquals(const Value& a, const Value& b) {
  if (a.IsUndefined() || b.IsUndefined()) return a.IsUndefined() && b.IsUndefined();
  if (a.kind() == b.kind()) return StrictEquals(a, b);
  // Booleans become 0 or 1 and the comparison starts over: true == "1" turns into 1 == "1", then 1
  // == 1, which holds. The second round has one boolean less, so the recursion ends.
  if (a.IsBool()) return LooseEquals(Value::Number(a.AsBool() ? 1 : 0), b);
  if (b.IsBool()) return LooseEquals(a, Value::Number(b.AsBool() ? 1 : 0));
  if (a.IsNumber()) return a.AsNumber() == ToNumber(b);
  if (a.IsString() && (b.IsArray() || b.IsObject() || b.IsFunction())) {
    // A text longer than a's is unequal however long it would have grown.
    return a.AsString() == ToString(b, a.AsString().size());
  }
  if (b.IsNumber()) return ToNumber(a) == b.AsNumber();
  return false;
}

}  // namespace qx::js
