// grep: the tree search and the tool.
//
// Each file is tested line by line with the pattern, but lines are not
// handed to the regular-expression engine one at a time (that costs a call
// per line). Instead one of these finds candidate lines in the whole buffer,
// and only a candidate line is checked with the pattern as written:
//   - a pattern that is a plain literal: found by its rarest byte, no check
//     needed;
//   - a literal that every match must contain (taken from the pattern's
//     top-level concatenation): found the same way;
//   - otherwise the pattern in multi-line mode with "never match a newline",
//     run over the buffer;
//   - patterns whose meaning changes in that form (text anchors \A \z, flag
//     groups that touch line rules, \C) fall back to one call per line.
// Files are searched on the walk's worker threads; the files with matches
// are sorted back into walk order at the end.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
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

// Newlines in [p, end).
size_t CountNewlines(const char* p, const char* end) {
  size_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    n += static_cast<size_t>(
        __builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
    p += 16;
  }
#endif
  for (; p < end; ++p) n += *p == '\n';
  return n;
}

// How common each byte is in source text and documents, 0 the rarest and
// 255 the commonest; measured once over a mix of C headers, Perl and Python
// sources.
constexpr unsigned char kByteRank[256] = {
    251, 198, 184, 175, 170, 174, 162, 147, 169, 202, 244, 150, 155, 148, 153, 165, 152, 130, 127,
    131, 132, 135, 121, 122, 129, 124, 115, 113, 117, 108, 112, 123, 255, 138, 191, 206, 163, 128,
    168, 210, 229, 232, 233, 151, 235, 211, 213, 218, 214, 204, 194, 187, 181, 189, 180, 158, 176,
    186, 203, 207, 183, 190, 185, 118, 157, 227, 197, 224, 212, 237, 201, 205, 199, 226, 139, 192,
    225, 208, 228, 222, 223, 133, 221, 240, 234, 200, 193, 166, 195, 182, 154, 159, 172, 161, 92,
    252, 140, 245, 216, 243, 242, 254, 238, 220, 231, 248, 167, 217, 241, 230, 250, 246, 239, 156,
    247, 249, 253, 236, 215, 196, 209, 219, 179, 173, 177, 178, 105, 60,  143, 72,  74,  110, 126,
    104, 53,  66,  145, 149, 80,  125, 111, 119, 51,  82,  134, 85,  70,  114, 95,  58,  47,  106,
    120, 57,  43,  44,  90,  68,  14,  83,  137, 39,  35,  13,  78,  65,  141, 41,  102, 77,  21,
    142, 81,  29,  7,   19,  97,  31,  18,  12,  64,  25,  30,  24,  94,  49,  46,  23,  67,  32,
    63,  42,  107, 76,  54,  88,  79,  34,  50,  84,  71,  27,  4,   0,   3,   1,   36,  8,   164,
    136, 100, 15,  144, 10,  20,  93,  146, 6,   171, 38,  2,   96,  5,   55,  109, 48,  87,  28,
    17,  62,  9,   37,  116, 98,  26,  75,  45,  22,  11,  61,  188, 101, 16,  103, 86,  69,  59,
    40,  99,  33,  89,  56,  52,  73,  91,  160,
};

// Finds a literal by looking for its rarest byte with memchr (which scans
// many bytes per instruction) and comparing around each hit. When that byte
// turns out to be common in a file, the rest of it is searched with memmem.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string needle) : needle_(std::move(needle)) {
    for (size_t i = 1; i < needle_.size(); ++i) {
      if (kByteRank[static_cast<unsigned char>(needle_[i])] <
          kByteRank[static_cast<unsigned char>(needle_[rare_])]) {
        rare_ = i;
      }
    }
  }

  bool empty() const { return needle_.empty(); }

  // The first occurrence starting at or after `from`, or std::string_view::npos.
  size_t Find(const char* b, size_t n, size_t from) const {
    const size_t m = needle_.size();
    if (from >= n || n - from < m) return std::string_view::npos;
    if (m == 1) {
      const void* p = memchr(b + from, needle_[0], n - from);
      return p ? static_cast<const char*>(p) - b : std::string_view::npos;
    }
    const char r = needle_[rare_];
    size_t pos = from + rare_;
    const size_t last = n - m + rare_;  // the last place the rare byte can be
    size_t misses = 0;
    while (pos <= last) {
      const void* p = memchr(b + pos, r, last + 1 - pos);
      if (p == nullptr) return std::string_view::npos;
      size_t start = static_cast<const char*>(p) - b - rare_;
      if (memcmp(b + start, needle_.data(), m) == 0) return start;
      pos = start + rare_ + 1;
      // A rare byte that is not rare here: memmem does better.
      if (++misses > 64 && (pos - from) / misses < 64) {
        const void* h = memmem(b + pos - rare_, n - (pos - rare_), needle_.data(), m);
        return h ? static_cast<const char*>(h) - b : std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }

 private:
  std::string needle_;
  size_t rare_ = 0;
};

bool IsMeta(char c) {
  switch (c) {
    case '\\':
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '\n':  // a line never holds one: not something to find in the buffer
      return true;
    default:
      return false;
  }
}

// The index of the "]" closing the class at p[i] == '[', or std::string_view::npos.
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
      if (e == std::string_view::npos) return std::string_view::npos;
      j = e + 2;
      continue;
    }
    if (p[j] == ']') return j;
    ++j;
  }
  return std::string_view::npos;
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
  size_t last_atom = std::string_view::npos;  // where the last literal atom of `cur` starts
  auto end_run = [&] {
    if (cur.size() > best.size()) best = cur;
    cur.clear();
    last_atom = std::string_view::npos;
  };
  auto drop_last = [&] {
    if (last_atom != std::string_view::npos) cur.resize(last_atom);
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
            if (e == std::string_view::npos) return "";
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
        if (e == std::string_view::npos) return "";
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
        std::string_view body = close == std::string_view::npos ? std::string_view() : p.substr(i + 1, close - i - 1);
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
          if (std::string_view("dDwWsSbBAzntrfva").find(static_cast<char>(d)) == std::string_view::npos) return "";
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
    pure_literal_ = !pattern.empty() && std::none_of(pattern.begin(), pattern.end(), IsMeta);
    if (pure_literal_) {
      literal_ = LiteralFinder(pattern);
      return;
    }
    std::string required = RequiredLiteral(pattern);
    const bool line_by_line = NeedsLineByLine(pattern);
    // A short literal occurs too often to pay for a check of each line it
    // hits; the buffer search is quicker then.
    if (required.size() >= 3 || (line_by_line && !required.empty())) {
      literal_ = LiteralFinder(required);
    } else if (!line_by_line) {
      RE2::Options o = PatternOptions();
      o.set_never_nl(true);
      buf_re_ = std::make_unique<RE2>("(?m)" + pattern, o);
      if (!buf_re_->ok()) buf_re_.reset();
    }
  }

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
        size_t hit = literal_.Find(b, n, pos);
        if (hit == std::string_view::npos) break;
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
  LiteralFinder literal_{""};
  bool pure_literal_ = false;
};

// Reads a regular file of at most kGrepMaxFileSize bytes into `buf`;
// false to skip it.
bool ReadCandidate(const std::string& path, bool follow, std::unique_ptr<char[]>& buf, size_t& cap,
                   size_t& len) {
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

// One file's output: its heading and match lines.
struct FileHits {
  std::string rel;
  std::string text;
  size_t lines = 0;
};

// What each worker thread keeps for itself.
struct GrepWorker {
  std::unique_ptr<LineMatcher> matcher;
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  std::string path;
  std::vector<FileHits> hits;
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

  const int threads = opts.threads > 0 ? opts.threads : DefaultWalkThreads();
  std::vector<GrepWorker> workers(static_cast<size_t>(threads));
  WalkCallbacks cb;
  cb.visit = [&](const WalkEntry& e, int) {
    if (include && !include->Match(e.name)) return false;
    return e.type == DT_REG;
  };
  cb.process = [&](const std::string& rel, int worker) {
    GrepWorker& w = workers[static_cast<size_t>(worker)];
    const bool root_is_file = rel == ".";
    if (root_is_file) {
      w.path = root;
    } else {
      w.path.assign(root);
      if (w.path.back() != '/') w.path += '/';
      w.path += rel;
    }
    size_t len = 0;
    if (!ReadCandidate(w.path, root_is_file, w.buf, w.cap, len)) return;
    if (memchr(w.buf.get(), 0, std::min(len, kGrepBinaryProbe)) != nullptr) return;
    if (!w.matcher) w.matcher = std::make_unique<LineMatcher>(opts.pattern);
    FileHits hits;
    hits.text = rel;
    hits.text += '\n';
    size_t c = w.matcher->Search(std::string_view(w.buf.get(), len), hits.text);
    if (c == 0) return;
    hits.rel = rel;
    hits.lines = c + 1;
    w.hits.push_back(std::move(hits));
  };
  auto walked = WalkTree(ctx, root, threads, cb);
  if (!walked) return base::Fail(walked.error());

  std::vector<FileHits> all;
  for (auto& w : workers) {
    for (auto& h : w.hits) all.push_back(std::move(h));
  }
  std::sort(all.begin(), all.end(),
            [](const FileHits& a, const FileHits& b) { return WalkOrderLess(a.rel, b.rel); });
  GrepOutput out;
  size_t total = 0;
  for (const auto& h : all) total += h.text.size();
  out.text.reserve(total);
  for (const auto& h : all) {
    out.text += h.text;
    out.lines += h.lines;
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
