// Glob patterns of the glob tool and the include filter of grep.
//
// A glob pattern first has its brace groups expanded ("*.{ts,tsx}" is
// "*.ts" and "*.tsx"; at most 128 alternatives, else the pattern is used as
// written). An alternative without "/" matches the base name with shell
// rules ("*", "?", "[...]" with "^" negation and ranges, "\" escapes); one
// with "/" matches the relative path segment by segment, where a "**"
// segment stands for any number of whole segments. A malformed alternative
// matches nothing.
//
// Compiled patterns are immutable and safe to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace qx::tools {

// The alternatives of `pattern` after brace expansion.
std::vector<std::string> ExpandBraces(std::string_view pattern);

// One shell pattern for a single path segment or base name.
class ShellPattern {
 public:
  explicit ShellPattern(std::string_view pattern);
  bool valid() const { return valid_; }
  bool Match(std::string_view name) const;

 private:
  enum class Kind : unsigned char { kLiteral, kAny, kStar, kClass };
  struct Range {
    char32_t lo, hi;
  };
  struct Token {
    Kind kind;
    bool negated = false;
    std::string literal;  // one code point's bytes
    std::vector<Range> ranges;
  };
  bool MatchToken(const Token& t, std::string_view s, size_t& i) const;

  std::vector<Token> tokens_;
  bool valid_ = true;
};

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  // `rel` is "/"-separated and relative to the search root.
  bool Match(std::string_view rel) const;

 private:
  struct Alternative {
    bool by_path = false;  // contains "/": segment-wise match of the path
    std::vector<ShellPattern> segments;
    std::vector<bool> globstar;  // the segment is "**"
  };
  std::vector<Alternative> alts_;
};

// The include filter of grep: an anchored match of the base name where "*"
// is any run of characters but "/", "?" one such character, "{a,b}" an
// alternation of literal pieces, and everything else (also "[") literal.
class IncludeFilter {
 public:
  // Fails with the regular-expression compiler's message.
  static base::Result<std::shared_ptr<const IncludeFilter>> Compile(std::string_view glob);
  ~IncludeFilter();
  bool Match(std::string_view base_name) const;

 private:
  IncludeFilter() = default;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace qx::tools
