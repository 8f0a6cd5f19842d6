/*
 * Scans script text once from left to right and collects tokens that own their text. The loop in
 * Run skips blanks and comments, then lets Next read one token, choosing the rule from the first
 * code point. The position, the line counter and the token list are shared by all the scanning
 * steps, so whichever step passes a newline must count it. Strings are decoded here, while a
 * template body is kept raw for the parser to split later.
 */
#include "harness/js/lexer.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace qx::js {
namespace {

// A negative char converts to a huge char32_t, so bytes of multi-byte characters are not taken for
// digits.
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Everything above 127 counts as a letter, including the U+FFFD that an invalid byte decodes to.
bool IsIdentStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c > 127;
}

// A decimal floating-point literal: digits with at most one point (at least
// one digit in all), then optionally an exponent with an optional sign and
// at least one digit.
bool ValidDecimal(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && IsDigit(s[i])) i++, digits++;
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && IsDigit(s[i])) i++, digits++;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) i++, exp++;
    if (exp == 0) return false;
  }
  // Leftover text makes the number invalid: in "1.2.3" the scan stops at the second point, at
  // index 3 of 5.
  return i == s.size();
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  base::Result<std::vector<Tok>> Run() {
    while (true) {
      // Must come before the end test, so that trailing blanks or comments do not reach Next,
      // which expects at least one character.
      SkipSpace();
      if (pos_ >= src_.size()) break;
      if (auto err = Next()) return base::Fail(std::move(err));
    }
    // The parser relies on this last token: its lookahead stops there instead of running off the
    // list.
    toks_.push_back(Tok{TokType::kEOF, "", line_});
    // Moves the list out, so Run works once per Lexer.
    return std::move(toks_);
  }

 private:
  // Counts ahead in code points, not bytes, and gives 0 past the end.
  char32_t Peek(size_t ahead = 0) const {
    size_t p = pos_;
    for (size_t k = 0;; k++) {
      if (p >= src_.size()) return 0;
      auto [r, n] = base::DecodeRune(src_.substr(p));
      if (k == ahead) return r;
      p += n;
    }
  }
  // Needs pos_ before the end and leaves line_ alone, so callers count newlines themselves.
  char32_t Advance() {
    auto [r, n] = base::DecodeRune(src_.substr(pos_));
    pos_ += n;
    return r;
  }

  void SkipSpace() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        pos_++;
      } else if (c == '\n') {
        pos_++;
        line_++;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') pos_++;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
        pos_ += 2;
        while (pos_ < src_.size() &&
               !(src_[pos_] == '*' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/')) {
          if (src_[pos_] == '\n') line_++;
          pos_++;
        }
        // An unclosed comment runs to the end of the source. Without the clamp pos_ would pass the
        // end.
        pos_ = std::min(src_.size(), pos_ + 2);
      } else {
        return;
      }
    }
  }

  base::Error Next() {
    char32_t c = Peek();
    int line = line_;
    if (IsDigit(c) || (c == '.' && IsDigit(Peek(1)))) {
      size_t start = pos_;
      // Takes every character that could belong to a number and checks the whole afterwards, so
      // "1.2.3" is one bad number and not 1.2 followed by .3.
      while (pos_ < src_.size()) {
        char d = src_[pos_];
        if (IsDigit(d) || d == '.' || d == 'e' || d == 'E') {
          // A sign belongs to the number only right after an exponent letter: 1e+3 is one token,
          // 1+3 is three.
          pos_++;
        } else if ((d == '+' || d == '-') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E')) {
          pos_++;
        } else {
          break;
        }
      }
      std::string text(src_.substr(start, pos_ - start));
      if (!ValidDecimal(text)) return SyntaxError(line, "bad number " + base::Quote(text));
      toks_.push_back(Tok{TokType::kNumber, std::move(text), line});
      return {};
    }
    if (IsIdentStart(c)) {
      size_t start = pos_;
      while (pos_ < src_.size()) {
        char32_t d = Peek();
        if (!IsIdentStart(d) && !IsDigit(d)) break;
        Advance();
      }
      std::string word(src_.substr(start, pos_ - start));
      TokType t = IsKeyword(word) ? TokType::kKeyword : TokType::kIdent;
      toks_.push_back(Tok{t, std::move(word), line});
      return {};
    }
    if (c == '"' || c == '\'') return LexString(static_cast<char>(c));
    if (c == '`') return LexTemplate();
    // Longer punctuators have to stand before their own prefixes in the table, or === would come
    // out as == and =.
    for (std::string_view p : kPunctuators) {
      if (src_.substr(pos_, p.size()) == p) {
        pos_ += p.size();
        toks_.push_back(Tok{TokType::kPunct, std::string(p), line});
        return {};
      }
    }
    std::string ch;
    base::AppendRune(ch, c);
    return SyntaxError(line, "unexpected character " + base::Quote(ch));
  }

  base::Error LexString(char quote) {
    int line = line_;
    pos_++;
    std::string val;
    while (true) {
      // Errors use line_, which continued lines have advanced, while the token keeps the line of
      // its opening quote.
      if (pos_ >= src_.size()) return SyntaxError(line_, "unterminated string");
      char32_t r = Advance();
      if (r == static_cast<char32_t>(quote)) break;
      if (r == '\n') return SyntaxError(line_, "unterminated string");
      if (r != '\\') {
        base::AppendRune(val, r);
        continue;
      }
      if (pos_ >= src_.size()) return SyntaxError(line_, "unterminated escape");
      char32_t e = Advance();
      switch (e) {
        case 'n':
          val += '\n';
          break;
        case 'r':
          val += '\r';
          break;
        case 't':
          val += '\t';
          break;
        // A backslash before a newline joins the lines and adds nothing to the value.
        case '\n':
          line_++;
          break;
        default:
          base::AppendRune(val, e);
      }
    }
    toks_.push_back(Tok{TokType::kString, std::move(val), line});
    return {};
  }

  // The raw body is kept as written. Braces are counted inside embedded
  // expressions so that a backtick there does not end the template.
  base::Error LexTemplate() {
    int line = line_;
    pos_++;
    size_t start = pos_;
    int depth = 0;
    while (true) {
      if (pos_ >= src_.size()) return SyntaxError(line_, "unterminated template literal");
      char c = src_[pos_];
      if (c == '\\') {
        // The escaped byte is skipped with its backslash, so \` does not end the template and \${
        // does not open an expression.
        pos_++;
        if (pos_ < src_.size()) {
          if (src_[pos_] == '\n') line_++;
          pos_++;
        }
        continue;
      }
      if (c == '`' && depth == 0) break;
      if (c == '$' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '{') {
        depth++;
        pos_ += 2;
        continue;
      }
      // Braces count only once ${ has opened. In `a ${ {x: 1} } b` the depth goes 1, 2, 1, 0, and
      // only then can a backtick close the template.
      if (c == '{' && depth > 0) depth++;
      if (c == '}' && depth > 0) depth--;
      if (c == '\n') line_++;
      pos_++;
    }
    toks_.push_back(Tok{TokType::kTemplate, std::string(src_.substr(start, pos_ - start)), line});
    pos_++;
    return {};
  }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Tok> toks_;
};

}  // namespace

bool IsKeyword(std::string_view word) {
  for (std::string_view k : kKeywords) {
    if (k == word) return true;
  }
  return false;
}

// Parser::Template cuts this prefix off again by searching for ": ", so the two must change
// together.
base::Error SyntaxError(int line, std::string_view msg) {
  return base::Error(fmt::format("js: line {}: {}", line, msg));
}

base::Result<std::vector<Tok>> Lex(std::string_view src) { return Lexer(src).Run(); }

}  // namespace qx::js
