// JSON text of script values: the engine's own writer (sorted keys, the
// engine's number form) and a reader whose failures read like a streaming
// JSON decoder's.
#include <cmath>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "harness/js/runtime.h"
#include "harness/js/stack.h"

namespace qx::js {

namespace {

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
std::string JSONStringify(const Value& root) {
  std::string out;
  struct Frame {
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
  while (!stack.empty()) {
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

constexpr int kMaxJSONDepth = 10000;

struct JSONFail {
  std::string msg;
};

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
    SkipSpace();
    if (i_ >= s_.size()) throw JSONFail{"EOF"};
    return Parse(0);
  }

 private:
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
    return Value::Number(std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr));
  }

  int Hex4() {
    int v = 0;
    for (int k = 0; k < 4; k++, i_++) {
      if (i_ >= s_.size()) throw JSONFail{"unexpected EOF"};
      char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        Bad("in \\u hexadecimal character escape");
      }
      v = v * 16 + d;
    }
    return v;
  }

  std::string ParseString() {
    i_++;  // opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) throw JSONFail{"unexpected EOF"};
      unsigned char c = s_[i_];
      if (c == '"') {
        i_++;
        return out;
      }
      if (c < 0x20) Bad("in string literal");
      if (c == '\\') {
        i_++;
        if (i_ >= s_.size()) throw JSONFail{"unexpected EOF"};
        char e = s_[i_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            i_++;
            break;
          case 'b':
            out += '\b';
            i_++;
            break;
          case 'f':
            out += '\f';
            i_++;
            break;
          case 'n':
            out += '\n';
            i_++;
            break;
          case 'r':
            out += '\r';
            i_++;
            break;
          case 't':
            out += '\t';
            i_++;
            break;
          case 'u': {
            i_++;
            char32_t r = static_cast<char32_t>(Hex4());
            if (r >= 0xD800 && r < 0xDC00) {
              // A high surrogate pairs with a following \u low surrogate.
              if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                size_t save = i_;
                i_ += 2;
                char32_t lo = static_cast<char32_t>(Hex4());
                if (lo >= 0xDC00 && lo < 0xE000) {
                  r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                } else {
                  i_ = save;
                  r = base::kRuneError;
                }
              } else {
                r = base::kRuneError;
              }
            } else if (r >= 0xDC00 && r < 0xE000) {
              r = base::kRuneError;
            }
            base::AppendRune(out, r);
            break;
          }
          default:
            Bad("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        i_++;
        continue;
      }
      auto [r, n] = base::DecodeRune(s_.substr(i_));
      if (r == base::kRuneError && n == 1) {
        base::AppendRune(out, base::kRuneError);
      } else {
        out.append(s_.substr(i_, n));
      }
      i_ += n;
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
  LockGuard g;
  try {
    return JSONReader(text).Top();
  } catch (const JSONFail& f) {
    return base::Fail(MakeThrownError(NewString("invalid JSON: " + f.msg)));
  }
}

}  // namespace qx::js
