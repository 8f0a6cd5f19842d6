// JSON text of script values: the engine's own writer (sorted keys, the
// engine's number form) and a reader whose failures read like a streaming
// JSON decoder's.
#include <cmath>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/js/runtime.h"
#include "harness/js/stack.h"

namespace qx::js {

namespace {

// Kinds other than bool, number and string come out as null. JSONStringify opens arrays and
// objects itself, so they never get as far as the default case.
void AppendJSONScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::kNumber:
      out += FormatNumber(v.AsNumber());
      return;
    case Kind::kString:
      base::JsonAppendString(out, v.AsString());
      return;
    default:
      out += "null";
      return;
  }
}

}  // namespace

// Walks nested arrays and objects with an explicit stack.
std::string JSONStringify(const Value& root, size_t limit) {
  // The limit is tested only between steps, so the text can run past it by a piece before the walk
  // stops. A result longer than limit may therefore be cut off in mid-structure, with brackets
  // left open.
  std::string out;
  struct Frame {
    // Points into the tree under root, which must stay unchanged until the walk ends.
    const Value* v;
    size_t i;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.IsArray()) {
      out += '[';
      stack.push_back({&v, 0});
    } else if (v.IsObject()) {
      out += '{';
      stack.push_back({&v, 0});
    } else {
      AppendJSONScalar(out, v);
    }
  };
  open(root);
  while (!stack.empty() && out.size() <= limit) {
    // This reference dies if open() pushes a frame and the vector reallocates. That is why f.i is
    // advanced before the call and f is not touched after it.
    Frame& f = stack.back();
    if (f.v->IsArray()) {
      const auto& elems = f.v->arr()->elems;
      if (f.i == elems.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.i > 0) out += ',';
      open(elems[f.i++]);
    } else {
      // Properties go out in the order props holds them; nothing is sorted here.
      const auto& props = f.v->obj()->props;
      if (f.i == props.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      if (f.i > 0) out += ',';
      const Prop& p = props[f.i++];
      base::JsonAppendString(out, p.key.AsString());
      out += ':';
      open(p.val);
    }
  }
  return out;
}

namespace {

// The outermost value has depth 0, so a value at depth 10000 is still read and one at 10001 fails.
constexpr int kMaxJSONDepth = 10000;

struct JSONFail {
  std::string msg;
};

// Takes one byte and treats its value as a code point, so multi-byte characters are reported by a
// single byte. The two quote marks are handled first because the text from Quote changes from
// double to single quotes, which need different escaping.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  base::AppendRune(s, c);
  std::string q = base::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

class JSONReader {
 public:
  explicit JSONReader(std::string_view s) : s_(s) {}

  Value Top() {
    // Blank input fails with "EOF", while input that breaks off inside a value fails with
    // "unexpected EOF". Parsing stops after the first value and what follows is not looked at.
    SkipSpace();
    if (i_ >= s_.size()) throw JSONFail{"EOF"};
    return Parse(0);
  }

 private:
  // The position decides the message: at the end of the input the context is dropped. Callers must
  // therefore leave i_ on the offending byte.
  [[noreturn]] void Bad(const char* context) {
    if (i_ >= s_.size()) throw JSONFail{"unexpected EOF"};
    throw JSONFail{"invalid character " + QuoteChar(s_[i_]) + " " + context};
  }
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      i_++;
  }
  bool IsDigit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Value Parse(int depth) {
    // The reader recurses for each level, so low stack space ends it with the same error even
    // before the depth limit.
    if (depth > kMaxJSONDepth || StackLow(64 << 10)) throw JSONFail{"exceeded max depth"};
    if (i_ >= s_.size()) Bad("");
    char c = s_[i_];
    switch (c) {
      case '{':
        return ParseObject(depth);
      case '[':
        return ParseArray(depth);
      case '"':
        return NewString(ParseString());
      case 't':
        Literal("true");
        return Value::Bool(true);
      case 'f':
        Literal("false");
        return Value::Bool(false);
      case 'n':
        Literal("null");
        return Value();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
        Bad("looking for beginning of value");
    }
  }

  void Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++, i_++) {
      if (i_ >= s_.size()) throw JSONFail{"unexpected EOF"};
      if (s_[i_] != word[k]) {
        // The temporary string lives until the full call ends, and Bad has copied it into the
        // message by then. "trux" gives: invalid character 'x' in literal true (expecting 'e').
        Bad(("in literal " + std::string(word) + " (expecting " + QuoteChar(word[k]) + ")")
                .c_str());
      }
    }
  }

  Value ParseNumber() {
    size_t start = i_;
    if (s_[i_] == '-') {
      i_++;
      if (!IsDigit()) Bad("in numeric literal");
    }
    // A leading zero ends the integer part, so in [01] the number is 0 and the array then fails on
    // '1'. Reading s_[i_] is in range because a digit was checked after any minus sign.
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (IsDigit()) i_++;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!IsDigit()) Bad("after decimal point in numeric literal");
      while (IsDigit()) i_++;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!IsDigit()) Bad("in exponent of numeric literal");
      while (IsDigit()) i_++;
    }
    // strtod needs a terminated string, which a slice of the input is not, hence the copy.
    return Value::Number(std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr));
  }

  std::string ParseString() {
    std::string out;
    auto r = base::JsonDecodeString(s_, i_ + 1, &out, base::JsonMode::kLenient);
    // Set before the switch so that Bad quotes the byte where decoding stopped.
    i_ = r.pos;
    switch (r.fault) {
      case base::JsonFault::kNone:
        return out;
      case base::JsonFault::kEnd:
        throw JSONFail{"unexpected EOF"};
      case base::JsonFault::kEscape:
        Bad("in string escape code");
      case base::JsonFault::kHex:
        Bad("in \\u hexadecimal character escape");
      default:
        Bad("in string literal");
    }
  }

  Value ParseArray(int depth) {
    i_++;
    std::vector<Value> elems;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      i_++;
      return NewArray(std::move(elems));
    }
    while (true) {
      SkipSpace();
      elems.push_back(Parse(depth + 1));
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        // After a comma another element is required, so [1,] fails on ']' while looking for the
        // beginning of a value.
        i_++;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        i_++;
        return NewArray(std::move(elems));
      }
      Bad("after array element");
    }
  }

  Value ParseObject(int depth) {
    i_++;
    std::vector<Prop> props;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      i_++;
      return NewObject(std::move(props));
    }
    while (true) {
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') Bad("looking for beginning of object key string");
      Value key = NewString(ParseString());
      SkipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') Bad("after object key");
      i_++;
      SkipSpace();
      Value val = Parse(depth + 1);
      // A repeated key is added again; both pairs reach NewObject in source order.
      props.push_back(Prop{std::move(key), std::move(val)});
      SkipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        i_++;
        return NewObject(std::move(props));
      }
      Bad("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

base::Result<Value> JSONParse(std::string_view text) {
  // Declared outside the try so that it also covers building the error value in the handler.
  LockGuard g;
  try {
    return JSONReader(text).Top();
  } catch (const JSONFail& f) {
    return base::Fail(MakeThrownError(NewString("invalid JSON: " + f.msg)));
  }
}

}  // namespace qx::js
