// grep: the tree search and the tool.
//
// Each file is tested line by line with the pattern, but lines are not
// handed to the regular-expression engine one at a time (that costs a call
// per line). Instead one of these finds candidate lines in the whole buffer,
// and only a candidate line is checked with the pattern as written:
//   - a pattern that is a plain literal: memmem, no check needed;
//   - a literal that every match must contain (taken from the pattern's
//     top-level concatenation): memmem for it;
//   - otherwise the pattern in multi-line mode with "never match a newline",
//     run over the buffer;
//   - patterns whose meaning changes in that form (text anchors \A \z, flag
//     groups, \C) fall back to one call per line.
// Files are searched by a few worker threads; each file's output is kept by
// its walk index, so the result is in walk order whatever the scheduling.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/utf8.h"
#include "harness/tools/file_tools.h"
#include "harness/tools/fs_walk.h"
#include "harness/tools/glob_match.h"

namespace qx::tools {
namespace {

constexpr size_t npos = std::string_view::npos;

// Newlines in [p, end).
size_t CountNewlines(const char* p, const char* end) {
  size_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    n += static_cast<size_t>(__builtin_popcount(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
    p += 16;
  }
#endif
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

bool IsMeta(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

// The index of the "]" closing the class at p[i] == '[', or npos.
size_t SkipClass(std::string_view p, size_t i) {
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    if (p[j] == '\\') {
      j += 2;
      continue;
    }
    if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      size_t e = p.find(":]", j + 2);
      if (e == npos) return npos;
      j = e + 2;
      continue;
    }
    if (p[j] == ']') return j;
    ++j;
  }
  return npos;
}

// Whether p[i..] is a group "(?...": flags or a flag group, not a plain
// "(?:" or a named "(?P<".
bool IsFlagGroup(std::string_view p, size_t i) {
  return p.substr(i, 2) == "(?" && p.substr(i, 3) != "(?:" && p.substr(i, 4) != "(?P<";
}

// The longest literal that every match of `p` contains, or "" when none can
// be told safely. Only the top-level concatenation is read: groups and
// classes are opaque, a top-level "|" or a flag group gives up.
std::string RequiredLiteral(std::string_view p) {
  std::string best, cur;
  size_t last_atom = npos;  // where the last literal atom of `cur` starts
  auto end_run = [&] {
    if (cur.size() > best.size()) best = cur;
    cur.clear();
    last_atom = npos;
  };
  auto drop_last = [&] {
    if (last_atom != npos) cur.resize(last_atom);
  };
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    switch (c) {
      case '(': {
        if (IsFlagGroup(p, i)) return "";  // flags may fold case
        end_run();
        int depth = 0;
        while (i < p.size()) {
          char d = p[i];
          if (d == '\\') {
            i += 2;
            continue;
          }
          if (d == '[') {
            size_t e = SkipClass(p, i);
            if (e == npos) return "";
            i = e + 1;
            continue;
          }
          if (d == '(') {
            if (IsFlagGroup(p, i)) return "";
            ++depth;
          }
          if (d == ')' && --depth == 0) break;
          ++i;
        }
        if (i >= p.size()) return "";
        ++i;
        break;
      }
      case ')':
      case '|':
        return "";
      case '[': {
        end_run();
        size_t e = SkipClass(p, i);
        if (e == npos) return "";
        i = e + 1;
        break;
      }
      case '.':
      case '^':
      case '$':
        end_run();
        ++i;
        break;
      case '*':
      case '?':
        drop_last();
        end_run();
        ++i;
        break;
      case '+':
        end_run();
        ++i;
        break;
      case '{': {
        // A repetition {n}, {n,} or {n,m}: its minimum decides whether the
        // atom is needed, and the count is skipped. Any other brace is a
        // literal; ending the run there only loses literal text.
        size_t close = p.find('}', i);
        std::string_view body =
            close == npos ? std::string_view() : p.substr(i + 1, close - i - 1);
        size_t digits = 0;
        while (digits < body.size() && std::isdigit(static_cast<unsigned char>(body[digits]))) {
          ++digits;
        }
        bool repeat = digits > 0 && (digits == body.size() || body[digits] == ',');
        if (repeat) {
          for (size_t k = digits + 1; k < body.size(); ++k) {
            if (!std::isdigit(static_cast<unsigned char>(body[k]))) repeat = false;
          }
        }
        if (!repeat) {
          end_run();
          ++i;
          break;
        }
        if (body.find_first_not_of('0', 0) >= digits) drop_last();  // minimum 0
        end_run();
        i = close + 1;
        break;
      }
      case '\\': {
        if (i + 1 >= p.size()) return "";
        unsigned char d = static_cast<unsigned char>(p[i + 1]);
        if (d >= 0x80) return "";
        if (std::isalnum(d)) {
          // Only escapes of a known length are skipped; anything else
          // (\x41, \pL, \Q...\E, octal) gives up.
          if (std::string_view("dDwWsSbBAzntrfva").find(static_cast<char>(d)) == npos) return "";
          end_run();
          i += 2;
          break;
        }
        last_atom = cur.size();
        cur += static_cast<char>(d);
        i += 2;
        break;
      }
      default: {
        auto [r, n] = base::DecodeRune(p.substr(i));
        (void)r;
        last_atom = cur.size();
        cur.append(p.substr(i, n));
        i += n;
        break;
      }
    }
  }
  end_run();
  return best;
}

// Whether the flags of the group at p[i] could change line rules: any flag
// but case folding and ungreedy ("m" and "s" decide what "^", "$" and "."
// mean across lines).
bool FlagsTouchLines(std::string_view p, size_t i) {
  for (size_t j = i + 2; j < p.size() && p[j] != ')' && p[j] != ':'; ++j) {
    if (p[j] != 'i' && p[j] != 'U' && p[j] != '-') return true;
  }
  return false;
}

bool NeedsLineByLine(std::string_view p) {
  // \A and \z mean the ends of the line when a line is the whole text, but
  // the ends of the file in a buffer search; flag groups may switch off the
  // multi-line rule; \C may match a newline byte.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] == '\\') {
      char d = p[i + 1];
      if (d == 'A' || d == 'z' || d == 'C') return true;
      ++i;
      continue;
    }
    if (p[i] == '(' && IsFlagGroup(p, i) && FlagsTouchLines(p, i)) return true;
  }
  return false;
}

RE2::Options PatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Finds the matching lines of one file. One per worker thread: the RE2
// objects are not shared, so the threads never meet on their caches.
class LineMatcher {
 public:
  explicit LineMatcher(const std::string& pattern) : line_re_(pattern, PatternOptions()) {
    pure_literal_ = !pattern.empty() &&
                    std::none_of(pattern.begin(), pattern.end(), IsMeta);
    if (pure_literal_) {
      literal_ = pattern;
      return;
    }
    literal_ = RequiredLiteral(pattern);
    const bool line_by_line = NeedsLineByLine(pattern);
    // A short literal occurs too often to pay for a check of each line it
    // hits; the buffer search is quicker then.
    if (literal_.size() < 3 && !line_by_line) literal_.clear();
    if (literal_.empty() && !line_by_line) {
      RE2::Options o = PatternOptions();
      o.set_never_nl(true);
      buf_re_ = std::make_unique<RE2>("(?m)" + pattern, o);
      if (!buf_re_->ok()) buf_re_.reset();
    }
  }

  bool ok() const { return line_re_.ok(); }

  // Appends "<n>:<line>\n" for each matching line of `buf`; returns how
  // many. A final newline does not start another line.
  size_t Search(std::string_view buf, std::string& out) const {
    const char* const b = buf.data();
    const size_t n = buf.size();
    size_t count = 0;
    size_t line_no = 1;
    size_t counted = 0;  // newlines before this offset are in line_no
    auto emit = [&](size_t ls, size_t le) {
      line_no += CountNewlines(b + counted, b + ls);
      counted = ls;
      size_t e = le;
      while (e > ls && b[e - 1] == '\r') --e;
      char num[24];
      int k = snprintf(num, sizeof num, "%zu:", line_no);
      out.append(num, static_cast<size_t>(k));
      out.append(b + ls, e - ls);
      out += '\n';
      ++count;
    };
    auto line_start = [&](size_t from, size_t hit) -> size_t {
      if (hit <= from) return from;
      const void* nl = memrchr(b + from, '\n', hit - from);
      return nl ? static_cast<const char*>(nl) - b + 1 : from;
    };
    auto line_end = [&](size_t hit) -> size_t {
      const void* nl = memchr(b + hit, '\n', n - hit);
      return nl ? static_cast<const char*>(nl) - b : n;
    };
    auto line_matches = [&](size_t ls, size_t le) {
      return RE2::PartialMatch(re2::StringPiece(b + ls, le - ls), line_re_);
    };

    size_t pos = 0;  // always the start of a line
    if (!literal_.empty()) {
      while (pos < n) {
        const void* h = memmem(b + pos, n - pos, literal_.data(), literal_.size());
        if (h == nullptr) break;
        size_t hit = static_cast<const char*>(h) - b;
        size_t ls = line_start(pos, hit);
        size_t le = line_end(hit);
        if (pure_literal_ || line_matches(ls, le)) emit(ls, le);
        pos = le + 1;
      }
      return count;
    }
    if (buf_re_) {
      re2::StringPiece text(b, n);
      re2::StringPiece m;
      while (pos < n) {
        if (!buf_re_->Match(text, pos, n, RE2::UNANCHORED, &m, 1)) break;
        size_t hit = m.data() - b;
        size_t ls = line_start(pos, hit);
        if (ls >= n) break;  // the empty piece after a final newline
        size_t le = line_end(hit);
        if (line_matches(ls, le)) emit(ls, le);
        pos = le + 1;
      }
      return count;
    }
    while (pos < n) {
      size_t le = line_end(pos);
      if (line_matches(pos, le)) emit(pos, le);
      pos = le + 1;
    }
    return count;
  }

 private:
  RE2 line_re_;
  std::unique_ptr<RE2> buf_re_;
  std::string literal_;
  bool pure_literal_ = false;
};

// Reads a regular file of at most kGrepMaxFileSize bytes into `buf`;
// false to skip it.
bool ReadCandidate(const std::string& path, bool follow, std::unique_ptr<char[]>& buf,
                   size_t& cap, size_t& len) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!follow) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kGrepMaxFileSize) {
    ::close(fd);
    return false;
  }
  // One byte more than the size, so a whole file takes one read and the
  // next read's end of file.
  size_t want = static_cast<size_t>(st.st_size) + 1;
  if (cap < want) {
    cap = std::max<size_t>(want, 64 << 10);
    buf.reset(new char[cap]);
  }
  len = 0;
  bool ok = true;
  while (true) {
    if (len == cap) {  // the file grew meanwhile
      if (cap > kGrepMaxFileSize) {
        ok = false;
        break;
      }
      std::unique_ptr<char[]> bigger(new char[cap * 2]);
      memcpy(bigger.get(), buf.get(), len);
      buf = std::move(bigger);
      cap *= 2;
    }
    ssize_t r = ::read(fd, buf.get() + len, cap - len);
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) break;
    len += static_cast<size_t>(r);
  }
  ::close(fd);
  return ok && len <= kGrepMaxFileSize;
}

struct Candidate {
  std::string rel;
};

}  // namespace

base::Result<GrepOutput> SearchTree(const base::ContextPtr& ctx, const std::string& root,
                                    const GrepOptions& opts) {
  {
    RE2 check(opts.pattern, PatternOptions());
    if (!check.ok()) return base::Fail("invalid regex: " + check.error());
  }
  std::shared_ptr<const IncludeFilter> include;
  if (!opts.include.empty()) {
    auto f = IncludeFilter::Compile(opts.include);
    if (!f) return base::Fail("invalid include glob: " + f.error().Message());
    include = std::move(*f);
  }

  std::vector<Candidate> files;
  bool root_is_file = false;
  auto walked = WalkTree(ctx, root, [&](const WalkEntry& e) {
    if (include && !include->Match(e.name)) return;
    if (e.type != DT_REG) return;
    if (e.follow) root_is_file = true;
    files.push_back(Candidate{std::string(e.rel)});
  });
  if (!walked) return base::Fail(walked.error());

  std::vector<std::string> results(files.size());
  std::vector<size_t> counts(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    LineMatcher matcher(opts.pattern);
    std::unique_ptr<char[]> buf;
    size_t cap = 0;
    std::string path;
    while (true) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size() || ((i & 15) == 0 && ctx->Done())) return;
      if (root_is_file) {
        path = root;
      } else {
        path.assign(root);
        if (path.back() != '/') path += '/';
        path += files[i].rel;
      }
      size_t len = 0;
      if (!ReadCandidate(path, root_is_file, buf, cap, len)) continue;
      std::string_view data(buf.get(), len);
      if (memchr(data.data(), 0, std::min(len, kGrepBinaryProbe)) != nullptr) continue;
      std::string out;
      size_t c = matcher.Search(data, out);
      if (c == 0) continue;
      std::string& r = results[i];
      r.reserve(files[i].rel.size() + 1 + out.size());
      r += files[i].rel;
      r += '\n';
      r += out;
      counts[i] = c + 1;
    }
  };

  int threads = opts.threads;
  if (threads <= 0) {
    threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  }
  if (files.size() < 64) threads = 1;
  {
    std::vector<std::jthread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (ctx->Done()) return base::Fail(ctx->Err());

  GrepOutput out;
  size_t total = 0;
  for (const auto& r : results) total += r.size();
  out.text.reserve(total);
  for (size_t i = 0; i < results.size(); ++i) {
    out.text += results[i];
    out.lines += counts[i];
  }
  return out;
}

base::Result<Result> GrepTool(const FileToolDeps& deps, const base::ContextPtr& ctx,
                              std::string_view args) {
  GrepOptions opts;
  std::string path;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    if (auto s = base::JsonGet(j, "pattern", opts.pattern); !s) return s;
    if (auto s = base::JsonGet(j, "path", path); !s) return s;
    return base::JsonGet(j, "include", opts.include);
  });
  if (!st) return base::Fail(st.error());
  if (opts.pattern.empty()) return base::Fail("pattern is required");
  {
    RE2 check(opts.pattern, PatternOptions());
    if (!check.ok()) return base::Fail("invalid regex: " + check.error());
  }
  std::string root = AbsPath(deps.workspace);
  if (!path.empty()) {
    auto r = deps.fs->CheckRead(path);
    if (!r) return base::Fail(r.error());
    root = std::move(*r);
  }
  auto found = SearchTree(ctx, root, opts);
  if (!found) return base::Fail(found.error());
  const GrepOutput& g = *found;
  if (g.lines == 0) return TextResult("no matches");
  if (g.lines <= kGrepInline) return TextResult(g.text.substr(0, g.text.size() - 1));
  if (!deps.artifacts) return base::Fail(std::string(kArtifactsUnavailable));
  auto saved = deps.artifacts->Save("grep", g.text);
  if (!saved) return base::Fail(saved.error());
  size_t end = 0;
  for (size_t k = 0; k < kGrepInline; ++k) end = g.text.find('\n', end) + 1;
  std::string text = g.text.substr(0, end - 1);
  text += "\n\n(result capped at 250 matches; the complete match list was saved to ";
  text += *saved;
  text += ")";
  return TextResult(std::move(text));
}

}  // namespace qx::tools
