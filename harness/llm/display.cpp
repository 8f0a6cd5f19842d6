#include "harness/llm/display.h"

#include <algorithm>

namespace qx::llm {
namespace {

constexpr size_t npos = std::string_view::npos;

#define QX_BAR "\xEF\xBD\x9C"
#define QX_MARK QX_BAR QX_BAR "DSML" QX_BAR QX_BAR

constexpr std::string_view kOpenDSML = "<" QX_MARK;
constexpr std::string_view kCloseDSML = "</" QX_MARK;
constexpr std::string_view kOpenTag = "<tool_call";
constexpr std::string_view kCutMarkers[] = {kOpenDSML, kOpenTag, kCloseDSML};
// Beginnings of markup that are held back at the end of the text.
constexpr std::string_view kHeld[] = {"<tool_call", "</tool_call", kOpenDSML,   kCloseDSML,
                                      "<||",        "<" QX_BAR,    "</" QX_BAR, "</|"};
constexpr size_t kMaxHeld = kCloseDSML.size();

// How far before a settled boundary a "<" still belongs to the tail: more
// than any held beginning of markup and the 16-byte reach before "DSML".
constexpr size_t kLtReach = kMaxHeld;
// At most this much of a trailing run of vertical lines, white space and
// DSML letters stays in the tail, so a marker spelled across the boundary
// is still normalised whole.
constexpr size_t kRunReach = 64;
// Text this close after "DSML" or "tool_call" may complete a marker or a
// tag name.
constexpr size_t kWordReach = 32;
constexpr size_t kMaxScanners = 8;

struct Layout {
  size_t visible;
  bool cut = false;
  bool held = false;
  size_t first_marker = npos;
};

// The last occurrence of `needle`, found with forward searches (which skip
// ahead with memchr; a backward search compares at every position).
size_t LastIndex(std::string_view s, std::string_view needle) {
  size_t last = npos;
  for (size_t p = s.find(needle); p != npos; p = s.find(needle, p + 1)) last = p;
  return last;
}

Layout Examine(std::string_view clean) {
  Layout l{};
  if (clean.find('<') == npos) {
    l.visible = clean.size();
    return l;
  }
  size_t cut = npos;
  for (std::string_view m : kCutMarkers) {
    size_t first = clean.find(m);
    if (first == npos) continue;
    cut = std::min(cut, LastIndex(clean, m));
    l.first_marker = std::min(l.first_marker, first);
  }
  if (size_t d = LastIndex(clean, "DSML"); d != npos) {
    size_t lo = d >= 15 ? d - 15 : 0;
    size_t lt = clean.substr(lo, d - lo).rfind('<');
    if (lt != npos) cut = std::min(cut, lo + lt);
  }
  if (cut != npos) {
    l.visible = cut;
    l.cut = true;
    return l;
  }
  // Every held beginning starts with "<": try the ends that do, longest first.
  size_t hold = 0;
  for (size_t p = clean.size() > kMaxHeld ? clean.size() - kMaxHeld : 0; hold == 0;) {
    p = clean.find('<', p);
    if (p == npos) break;
    std::string_view end = clean.substr(p);
    for (std::string_view m : kHeld) {
      if (m.size() >= end.size() && m.substr(0, end.size()) == end) {
        hold = end.size();
        break;
      }
    }
    p++;
  }
  l.visible = clean.size() - hold;
  l.held = hold > 0;
  return l;
}

// The length of the character ending at `end` when it belongs to a run that
// a marker could continue (vertical lines, white space, DSML letters); 0
// otherwise.
size_t RunChar(std::string_view s, size_t end) {
  switch (s[end - 1]) {
    case '|':
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case '\v':
    case 'D':
    case 'S':
    case 'M':
    case 'L':
      return 1;
    default:
      break;
  }
  if (end >= 3 && s.substr(end - 3, 3) == QX_BAR) return 3;
  // A vertical line cut short at the very end of the text.
  if (end == s.size()) {
    if (end >= 2 && s.substr(end - 2) == std::string_view(QX_BAR, 2)) return 2;
    if (s[end - 1] == QX_BAR[0]) return 1;
  }
  return 0;
}

}  // namespace

namespace internal {

size_t VisibleLength(std::string_view clean) { return Examine(clean).visible; }

}  // namespace internal

bool DisplayFilter::Triggered(size_t from) {
  std::string_view r = raw_;
  bool hit = false;
  // A new marker word.
  for (std::string_view word : {std::string_view("DSML"), std::string_view("tool_call")}) {
    size_t last = npos;
    for (size_t p = r.find(word, from >= word.size() ? from - word.size() + 1 : 0); p != npos;
         p = r.find(word, p + 1)) {
      last = p;
    }
    if (last != npos) {
      hit = true;
      word_end_ = std::max(word_end_, last + word.size());
    }
  }
  // Text just after a marker word completes the marker or its tag name
  // (vertical lines, "invoke", "parameter", white space).
  if (word_end_ != 0 && from < word_end_ + kWordReach) hit = true;
  if (!gated_ || (scanners_.empty() && !await_gt_ && !await_brace_)) return hit;
  for (size_t i = from; i < r.size(); i++) {
    char c = r[i];
    for (size_t k = 0; k < scanners_.size();) {
      if (scanners_[k].Feed(c)) {
        hit = true;
        scanners_.erase(scanners_.begin() + static_cast<ptrdiff_t>(k));
      } else {
        k++;
      }
    }
    if (await_gt_ && c == '>') {
      await_gt_ = false;
      hit = true;
    }
    if (await_brace_ && c == '{') {
      await_brace_ = false;
      if (scanners_.size() < kMaxScanners) scanners_.push_back(Scanner{});
    }
  }
  return hit;
}

void DisplayFilter::Watch(std::string_view clean) {
  // The end of the tag after the last marker word decides whether it parses.
  size_t word = npos;
  if (size_t d = LastIndex(clean, "DSML"); d != npos) word = d + 4;
  if (size_t t = LastIndex(clean, "tool_call"); t != npos && (word == npos || t + 9 > word))
    word = t + 9;
  if (word != npos && clean.find('>', word) == npos) await_gt_ = true;
  // An opening tag waits for the end of the JSON object after it.
  for (size_t p = clean.find(kOpenTag); p != npos && scanners_.size() < kMaxScanners;
       p = clean.find(kOpenTag, p + 1)) {
    size_t q = p + kOpenTag.size();
    while (q < clean.size() && (clean[q] == ' ' || clean[q] == '\t' || clean[q] == '\n' ||
                                clean[q] == '\r' || clean[q] == '\f')) {
      q++;
    }
    if (q >= clean.size() || clean[q] != '>') continue;
    size_t ob = clean.find('{', q);
    if (ob == npos) {
      await_brace_ = true;
      continue;
    }
    Scanner sc;
    bool closed = false;
    for (size_t i = ob + 1; i < clean.size() && !closed; i++) closed = sc.Feed(clean[i]);
    if (!closed) scanners_.push_back(sc);
  }
}

std::string_view DisplayFilter::Push(std::string_view piece) {
  size_t from = raw_.size();
  raw_.append(piece);
  bool hit = Triggered(from);
  if (gated_ && !hit) return {};
  return Run();
}

std::string_view DisplayFilter::Run() {
  std::string_view tail = std::string_view(raw_).substr(base_);
  std::string_view clean = tail;
  bool rewritten = false, swallow = false, touch = false;
  if (tail.find("DSML") != npos || tail.find("<tool_call") != npos) {
    internal::CleanText(tail, cleaned_);
    clean = cleaned_.text;
    rewritten = !cleaned_.passes.empty();
    swallow = cleaned_.swallow_end;
    touch = cleaned_.touch_end;
  }
  Layout l = Examine(clean);

  std::string_view out;
  size_t visible = settled_len_ + l.visible;
  if (visible > shown_) out = clean.substr(shown_ - settled_len_, visible - shown_);
  shown_ = visible;

  // Settle what can no longer change: everything before the first marker,
  // the cut or the held end, less a little that a later marker could reach
  // back into.
  size_t b = std::min(l.visible, l.first_marker);
  // A "<" just before the last "DSML" left behind stays in the tail: should
  // the later ones be removed, that one is the last again and cuts there.
  if (size_t d = LastIndex(clean.substr(0, b), "DSML"); d != npos) {
    size_t w = d >= 15 ? d - 15 : 0;
    if (size_t lt = clean.substr(w, d - w).rfind('<'); lt != npos) b = w + lt;
  }
  for (size_t limit = b > kRunReach ? b - kRunReach : 0; b > limit;) {
    size_t n = RunChar(clean, b);
    if (n == 0 || b - n < limit) break;
    b -= n;
  }
  size_t lo = b > kLtReach ? b - kLtReach : 0;
  if (size_t lt = clean.substr(lo, b - lo).find('<'); lt != npos) b = lo + lt;
  settled_len_ += b;
  base_ += rewritten ? internal::MapToSource(cleaned_, b) : b;

  gated_ = (l.cut || swallow) && !touch && !l.held;
  await_gt_ = await_brace_ = false;
  scanners_.clear();
  if (gated_) Watch(clean);
  if (!l.cut && !l.held && !swallow && !touch) word_end_ = 0;
  return out;
}

}  // namespace qx::llm
