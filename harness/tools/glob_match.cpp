/*
 * Compiles glob patterns and tests names and relative paths against them. ExpandBraces turns a
 * pattern into brace-free alternatives; GlobPattern splits each one that holds a "/" into
 * segments, compiles every segment to the tokens of a ShellPattern, and accepts a path as soon as
 * one alternative fits. The brace helpers share ClassEnd and the same treatment of "\", so they
 * agree on which braces and commas are syntax. IncludeFilter is a separate route with a simpler
 * syntax, translated to one RE2 expression. All parsing happens at construction, and matching only
 * reads the result.
 */
#include "harness/tools/glob_match.h"

#include <re2/re2.h>

#include "base/utf8.h"

namespace qx::tools {
namespace {

constexpr size_t kMaxAlternatives = 128;
// The index of the "]" closing the class that starts at s[i] == '[', or std::string_view::npos.
size_t ClassEnd(std::string_view s, size_t i) {
  size_t j = i + 1;
  if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
  // A "]" in first place is content and cannot close the class: "[]a]" ends at index 3.
  if (j < s.size() && s[j] == ']') ++j;
  while (j < s.size()) {
    if (s[j] == '\\') {
      // This may step past the end after a trailing "\"; the loop condition then ends the scan,
      // and the result is npos.
      j += 2;
      continue;
    }
    if (s[j] == ']') return j;
    ++j;
  }
  return std::string_view::npos;
}

// The index of the "}" matching the "{" at s[i], or std::string_view::npos.
size_t MatchingBrace(std::string_view s, size_t i) {
  // The caller passes the index of a "{", so depth is 1 after the first step and reaches 0 exactly
  // at its partner. In "{a,{b,c}}" the inner "}" only brings it from 2 to 1, and the result is
  // index 8.
  int depth = 0;
  size_t j = i;
  while (j < s.size()) {
    char c = s[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '[') {
      size_t e = ClassEnd(s, j);
      if (e == std::string_view::npos) return std::string_view::npos;
      j = e + 1;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return j;
    ++j;
  }
  return std::string_view::npos;
}

// The first expandable group: [open, close] of its braces.
bool FindGroup(std::string_view s, size_t& open, size_t& close) {
  // `open` and `close` are written only when the result is true. A "{" without a partner does not
  // stop the scan: in "{a{b,c}" the first brace is passed over and the group found is "{b,c}".
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t e = ClassEnd(s, i);
      if (e == std::string_view::npos) return false;  // an unclosed class ends the scan
      i = e + 1;
      continue;
    }
    if (c == '{') {
      size_t e = MatchingBrace(s, i);
      if (e != std::string_view::npos) {
        open = i;
        close = e;
        return true;
      }
    }
    ++i;
  }
  return false;
}

// The group's content split at its top-level commas.
std::vector<std::string_view> SplitGroup(std::string_view content) {
  // The pieces are views into `content`, so its owner must outlive them. Empty pieces are kept,
  // and empty content gives one empty piece, which is how "x{}y" becomes "xy".
  std::vector<std::string_view> pieces;
  int depth = 0;
  size_t start = 0, j = 0;
  while (j < content.size()) {
    char c = content[j];
    if (c == '\\') {
      j += 2;
      continue;
    }
    if (c == '[') {
      size_t e = ClassEnd(content, j);
      j = e == std::string_view::npos ? content.size() : e + 1;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c == ',' && depth == 0) {
      pieces.push_back(content.substr(start, j - start));
      start = j + 1;
    }
    ++j;
  }
  pieces.push_back(content.substr(start));
  return pieces;
}

// Pieces between slashes, as views into `s`. Empty ones are kept and the result is never empty:
// "/abs/x" gives "", "abs" and "x", and "" gives one empty piece.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

std::vector<std::string> ExpandBraces(std::string_view pattern) {
  // Each pass replaces the first group of every alternative, in place, so the order of the pieces
  // is kept. "{a,{b,c}}" becomes "a", "{b,c}" and then "a", "b", "c"; a last pass finds no group
  // and returns. The loop ends because each replacement removes a pair of braces.
  std::vector<std::string> alts{std::string(pattern)};
  while (true) {
    bool changed = false;
    std::vector<std::string> next;
    for (const std::string& a : alts) {
      size_t open, close;
      if (!FindGroup(a, open, close)) {
        next.push_back(a);
        continue;
      }
      changed = true;
      std::string_view sv(a);
      // The pieces point into `a`, which lives in `alts`; `alts` may therefore be replaced only
      // after the whole pass.
      for (std::string_view piece : SplitGroup(sv.substr(open + 1, close - open - 1))) {
        std::string alt(sv.substr(0, open));
        alt += piece;
        alt += sv.substr(close + 1);
        next.push_back(std::move(alt));
      }
      if (next.size() > kMaxAlternatives) return {std::string(pattern)};
    }
    if (!changed) return alts;
    alts = std::move(next);
  }
}

// ---- ShellPattern ----

ShellPattern::ShellPattern(std::string_view p) {
  // `i` is a byte offset shared with the lambdas below, which advance it as they read. Braces have
  // no meaning here, so any that ExpandBraces left in place become literals.
  size_t i = 0;
  auto rune = [&](char32_t& r) -> bool {
    if (i >= p.size()) return false;
    auto [c, n] = base::DecodeRune(p.substr(i));
    r = c;
    i += n;
    return true;
  };
  while (i < p.size()) {
    char c = p[i];
    Token t;
    if (c == '*') {
      t.kind = Kind::kStar;
      ++i;
      // Runs of stars are one star.
      if (!tokens_.empty() && tokens_.back().kind == Kind::kStar) continue;
    } else if (c == '?') {
      t.kind = Kind::kAny;
      ++i;
    } else if (c == '[') {
      t.kind = Kind::kClass;
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < p.size()) {
        // The class can close only once it has a range, so "[]" is malformed.
        if (p[i] == ']' && !t.ranges.empty()) {
          ++i;
          closed = true;
          break;
        }
        // A bound is any character but "-" and "]", or an escaped one.
        auto bound = [&](char32_t& r) -> bool {
          if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
          if (p[i] == '\\') ++i;
          return rune(r);
        };
        char32_t lo, hi;
        // Leaving the loop through a failed bound keeps `closed` false, which makes the whole
        // pattern invalid. "[a-]" ends this way, because "]" cannot be the upper bound.
        if (!bound(lo)) break;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!bound(hi)) break;
        }
        t.ranges.push_back(Range{lo, hi});
      }
      if (!closed) {
        // The tokens read so far stay behind, but Match tests valid_ before it looks at them.
        valid_ = false;
        return;
      }
    } else {
      if (c == '\\') {
        ++i;
        if (i >= p.size()) {
          valid_ = false;
          return;
        }
      }
      t.kind = Kind::kLiteral;
      // Taken after the "\" was skipped, so "\*" is stored as a plain "*".
      size_t start = i;
      char32_t r;
      rune(r);
      t.literal = std::string(p.substr(start, i - start));
    }
    tokens_.push_back(std::move(t));
  }
}

bool ShellPattern::MatchToken(const Token& t, std::string_view s, size_t& i) const {
  // `i` moves only on success, so the caller can retry from the old position. This test also keeps
  // compare and substr within their allowed offsets.
  if (i >= s.size()) return false;
  switch (t.kind) {
    case Kind::kLiteral:
      if (s.compare(i, t.literal.size(), t.literal) != 0) return false;
      i += t.literal.size();
      return true;
    case Kind::kAny: {
      auto [r, n] = base::DecodeRune(s.substr(i));
      if (r == '/') return false;
      i += n;
      return true;
    }
    case Kind::kClass: {
      auto [r, n] = base::DecodeRune(s.substr(i));
      bool in = false;
      for (const Range& rg : t.ranges) {
        if (rg.lo <= r && r <= rg.hi) {
          in = true;
          break;
        }
      }
      // Equal flags mean rejection: for "[^a-c]", "b" is in the ranges and negated is true, while
      // "d" is outside them and passes. A "/" is refused even by a negated class.
      if (in == t.negated || r == '/') return false;
      i += n;
      return true;
    }
    case Kind::kStar:
      // Match handles stars itself before calling this function.
      return false;
  }
  return false;
}

bool ShellPattern::Match(std::string_view s) const {
  if (!valid_) return false;
  // Classic backtracking over the last star: each star only ever needs to
  // grow, because no token after it can consume a "/".
  size_t ti = 0, si = 0;
  // star_ti is the last star seen and star_si the end of what it has taken so far. With "*ab" on
  // "aab", the star first takes nothing and "b" fails against the second "a"; star_si then moves
  // to 1, matching restarts after the star, and "ab" fits.
  size_t star_ti = std::string_view::npos, star_si = 0;
  // Both sides must run out together. Leftover characters go to the mismatch step, and leftover
  // tokens can succeed at the end of the name only if they are stars.
  while (si < s.size() || ti < tokens_.size()) {
    if (ti < tokens_.size()) {
      const Token& t = tokens_[ti];
      if (t.kind == Kind::kStar) {
        star_ti = ti++;
        star_si = si;
        continue;
      }
      size_t next = si;
      if (MatchToken(t, s, next)) {
        si = next;
        ++ti;
        continue;
      }
    }
    // Mismatch: let the last star take one more character.
    if (star_ti == std::string_view::npos || star_si >= s.size() || s[star_si] == '/') return false;
    // The star grows by a whole character, so matching never resumes in the middle of a decoded
    // one.
    auto [r, n] = base::DecodeRune(s.substr(star_si));
    (void)r;
    star_si += n;
    si = star_si;
    ti = star_ti + 1;
  }
  return true;
}

// ---- GlobPattern ----

GlobPattern::GlobPattern(std::string_view pattern) {
  for (const std::string& a : ExpandBraces(pattern)) {
    Alternative alt;
    // Decided per alternative: "{a,b/c}" gives "a", tried on the base name, and "b/c", tried on
    // the path.
    alt.by_path = a.find('/') != std::string::npos;
    if (!alt.by_path) {
      alt.segments.emplace_back(a);
      // False even for "**", which without a "/" acts as a single star on the base name.
      alt.globstar.push_back(false);
    } else {
      for (std::string_view seg : SplitSlash(a)) {
        alt.segments.emplace_back(seg);
        // A globstar segment is compiled as well, so that both vectors share one index;
        // MatchSegments never uses that compiled pattern.
        alt.globstar.push_back(seg == "**");
      }
    }
    alts_.push_back(std::move(alt));
  }
}

namespace {

bool MatchSegments(const std::vector<ShellPattern>& pats, const std::vector<bool>& globstar,
                   size_t pi, const std::vector<std::string_view>& segs, size_t si) {
  while (pi < pats.size()) {
    if (globstar[pi]) {
      // Consecutive "**" are one.
      while (pi + 1 < pats.size() && globstar[pi + 1]) ++pi;
      for (size_t k = si; k <= segs.size(); ++k) {
        if (MatchSegments(pats, globstar, pi + 1, segs, k)) return true;
      }
      return false;
    }
    if (si >= segs.size() || !pats[pi].Match(segs[si])) return false;
    ++pi;
    ++si;
  }
  return si == segs.size();
}

}  // namespace

bool GlobPattern::Match(std::string_view rel) const {
  std::string_view base = rel;
  if (size_t slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  std::vector<std::string_view> segs;
  for (const Alternative& a : alts_) {
    if (!a.by_path) {
      if (a.segments[0].Match(base)) return true;
      continue;
    }
    // Split at most once, and only when a path alternative is reached; SplitSlash never returns an
    // empty vector, so empty means not yet split.
    if (segs.empty()) segs = SplitSlash(rel);
    if (MatchSegments(a.segments, a.globstar, 0, segs, 0)) return true;
  }
  return false;
}

// ---- IncludeFilter ----

IncludeFilter::~IncludeFilter() = default;

base::Result<std::shared_ptr<const IncludeFilter>> IncludeFilter::Compile(std::string_view glob) {
  // "*.{js,jsx}" becomes "[^/]*\.(?:js|jsx)".
  std::string re;
  size_t i = 0;
  while (i < glob.size()) {
    char c = glob[i];
    if (c == '*') {
      re += "[^/]*";
      ++i;
    } else if (c == '?') {
      re += "[^/]";
      ++i;
    } else if (size_t close; c == '{' && (close = glob.find('}', i)) != std::string_view::npos) {
      re += "(?:";
      // The group ends at the first "}", with no nesting or escapes, and its pieces are quoted: a
      // "*" inside braces matches only a "*".
      std::string_view content = glob.substr(i + 1, close - i - 1);
      size_t start = 0;
      while (true) {
        size_t comma = content.find(',', start);
        std::string_view piece = content.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        re += RE2::QuoteMeta(re2::StringPiece(piece.data(), piece.size()));
        if (comma == std::string_view::npos) break;
        re += '|';
        start = comma + 1;
      }
      re += ')';
      i = close + 1;
    } else {
      auto [r, n] = base::DecodeRune(glob.substr(i));
      (void)r;
      std::string_view ch = glob.substr(i, n);
      re += RE2::QuoteMeta(re2::StringPiece(ch.data(), ch.size()));
      i += n;
    }
  }
  RE2::Options opts;
  // The error goes back to the caller, so RE2 need not log it too.
  opts.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(re, opts);
  if (!compiled->ok()) return base::Fail(compiled->error());
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<IncludeFilter> f(new IncludeFilter());
  f->re_ = std::move(compiled);
  return std::shared_ptr<const IncludeFilter>(std::move(f));
}

bool IncludeFilter::Match(std::string_view base_name) const {
  // FullMatch anchors both ends, which is why "*.{js,jsx}" rejects "a.js.map".
  return RE2::FullMatch(re2::StringPiece(base_name.data(), base_name.size()), *re_);
}

}  // namespace qx::tools
