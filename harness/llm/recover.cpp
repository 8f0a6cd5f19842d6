#include "harness/llm/recover.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json_value.h"
#include "base/json_reader.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace qx::llm {
namespace {

using base::Json;
using internal::Cleaned;
using internal::Edit;
using internal::Pass;

// "｜" is U+FF5C; the patterns run in Latin-1 mode, so it is matched as its
// three UTF-8 bytes and "." matches any byte.
#define QX_BAR "\xEF\xBD\x9C"
#define QX_MARK QX_BAR QX_BAR "DSML" QX_BAR QX_BAR
constexpr std::string_view kMark = QX_MARK;

struct Patterns {
  static RE2::Options Latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }

  // Any run of two vertical lines (full-width or ASCII) around DSML.
  RE2 normalize{"(?:\\||" QX_BAR ")\\s*(?:\\||" QX_BAR ")\\s*DSML\\s*(?:\\||" QX_BAR
                ")\\s*(?:\\||" QX_BAR ")",
                Latin1()};
  // Elements with a body run from their opening to the first closing tag,
  // or to the end of the text. The bodies are found by searching for the
  // close, not by one pattern with a lazy body, so that no submatch
  // extraction runs over a long body.
  RE2 single_open{"<" QX_MARK "tool_call>\\s*", Latin1()};
  RE2 block_open{"<" QX_MARK "tool_calls>\\s*", Latin1()};
  RE2 tool_close{"</(?:" QX_MARK ")?tool\\w*\\s*>?", Latin1()};
  RE2 invoke_open{"<" QX_MARK "invoke\\s+name\\s*=\\s*\"([^\"]*)\"[^>]*>", Latin1()};
  RE2 invoke_close{"</" QX_MARK "inv\\w*>?", Latin1()};
  RE2 param_open{"<" QX_MARK "parameter([^>]*)>", Latin1()};
  RE2 attr{"([A-Za-z_][A-Za-z0-9_-]*)\\s*=\\s*\"([^\"]*)\"", Latin1()};

  RE2 open_tag{"<tool_call\\s*>", Latin1()};
  // The closing tag that may follow a call's JSON object.
  RE2 close_tag{"\\s*(?:</(?:" QX_MARK ")?tool\\w*\\s*>?|</" QX_MARK "\\w*\\s*>?)", Latin1()};
  RE2 self_closing{"<tool_call(\\s[^>]*)?/>", Latin1()};
  RE2 open_attr{"<tool_call(\\s[^>]*)?>", Latin1()};
  RE2 attr_name{"name\\s*[:=]\\s*[\"']?([A-Za-z0-9._-]+)", Latin1()};
  RE2 attr_args{"arguments\\s*[:=]", Latin1()};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

std::atomic<long long> fallback_counter{0};

constexpr std::string_view kParamClose = "</" QX_MARK "parameter>";
constexpr std::string_view kPairClose = "</tool_call>";

std::string_view View(const re2::StringPiece& sp) { return {sp.data(), sp.size()}; }

// An opening tag and its body: [start, body) is the opening, [body,
// body_end) the body, [body_end, end) the closing tag (empty when the body
// ran to the end of the text).
struct Element {
  size_t start = 0, body = 0, body_end = 0, end = 0;
  bool closed = false;
  std::string_view group;  // the opening's first capture, if it has one
};

// The first element at or after `pos`. Its body ends at the first match of
// `close` (or of the literal `close_text`) after the opening; with no close,
// at the end of the text when `to_end`, else there is no element.
bool NextElement(std::string_view text, size_t pos, const RE2& open, const RE2* close,
                 std::string_view close_text, bool to_end, Element& e) {
  if (pos > text.size()) return false;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece g[2];
  int n = std::min(open.NumberOfCapturingGroups() + 1, 2);
  if (!open.Match(in, pos, text.size(), RE2::UNANCHORED, g, n)) return false;
  e.start = g[0].data() - text.data();
  e.body = e.start + g[0].size();
  e.group = n > 1 ? View(g[1]) : std::string_view();
  e.closed = false;
  if (close) {
    re2::StringPiece m;
    if (close->Match(in, e.body, text.size(), RE2::UNANCHORED, &m, 1)) {
      e.closed = true;
      e.body_end = m.data() - text.data();
      e.end = e.body_end + m.size();
    }
  } else if (size_t c = text.find(close_text, e.body); c != std::string_view::npos) {
    e.closed = true;
    e.body_end = c;
    e.end = c + close_text.size();
  }
  if (!e.closed) {
    if (!to_end) return false;
    e.body_end = e.end = text.size();
  }
  return true;
}

std::string_view LeftTrim(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!base::IsSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  return s;
}

// Writes a value with object keys in ascending order, as a decoded map is
// written back.
void AppendSorted(std::string& out, const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (size_t i = 0; i < items.size(); i++) {
      if (i > 0) out += ',';
      base::JsonAppendString(out, *items[i].first);
      out += ':';
      AppendSorted(out, *items[i].second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.size(); i++) {
      if (i > 0) out += ',';
      AppendSorted(out, v[i]);
    }
    out += ']';
  } else {
    base::JsonAppend(out, v);
  }
}

std::string WriteSorted(const Json& v) {
  std::string out;
  AppendSorted(out, v);
  return out;
}

// The raw text of the value of key "arguments" in a JSON object text (an
// exact key match preferred over a case-insensitive one); false when absent.
bool RawArguments(std::string_view obj, std::string_view& raw) {
  base::JsonReader r(obj);
  if (r.Peek() != '{') return false;
  bool exact = false, folded = false;
  std::string_view exact_raw, folded_raw;
  r.ReadObject([&](std::string_view key) {
    r.SkipSpace();
    const size_t start = r.pos();
    if (!r.SkipValue()) return false;
    std::string_view value = obj.substr(start, r.pos() - start);
    if (key == "arguments") {
      exact = true;
      exact_raw = value;
    } else if (base::EqualFoldAscii(key, "arguments")) {
      folded = true;
      folded_raw = value;
    }
    return true;
  });
  if (!r.ok() || (!exact && !folded)) return false;
  raw = exact ? exact_raw : folded_raw;
  return true;
}

// A JSON object {"name": ..., "arguments": ...}: the arguments are the raw
// "arguments" value, or the object without its name.
bool BodyCall(std::string_view text, FunctionCall& out) {
  size_t b, e;
  if (!internal::FindBalancedObject(text, 0, b, e)) return false;
  std::string_view obj = text.substr(b, e - b);
  auto j = base::JsonParse(obj);
  if (!j || !j->is_object()) return false;
  const Json* name = base::JsonFind(*j, "name");
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
  out.name = name->get<std::string>();
  std::string_view raw;
  if (RawArguments(obj, raw) && raw != "null") {
    out.arguments = std::string(base::TrimSpace(raw));
  } else {
    Json rest = *j;
    rest.erase("name");
    if (auto it = rest.find("arguments"); it != rest.end() && it->is_null()) rest.erase(it);
    out.arguments = WriteSorted(rest);
  }
  return true;
}

// DSML parameters: name -> value, strings kept raw with string="true",
// other values decoded as JSON when they are JSON.
bool ParseParams(std::string_view text, Json& out) {
  const Patterns& p = P();
  out = Json::object();
  Element e;
  for (size_t pos = 0; NextElement(text, pos, p.param_open, nullptr, kParamClose, true, e);
       pos = e.end) {
    std::string name, is_string;
    re2::StringPiece attrs(e.group.data(), e.group.size());
    std::string an, av;
    while (RE2::FindAndConsume(&attrs, p.attr, &an, &av)) {
      if (an == "name") name = av;
      if (an == "string") is_string = av;
    }
    if (name.empty()) return false;
    std::string_view value = text.substr(e.body, e.body_end - e.body);
    if (base::ToLowerAscii(is_string) == "true") {
      out[name] = base::TrimSpace(value).empty() ? std::string() : std::string(value);
      continue;
    }
    auto parsed = base::JsonParse(base::TrimSpace(value));
    if (parsed) {
      out[name] = std::move(*parsed);
    } else {
      out[name] = std::string(value);
    }
  }
  return true;
}

// The body of a single DSML call: a JSON object or parameters.
bool SingleCall(std::string_view body, FunctionCall& out) {
  std::string_view cand = LeftTrim(body);
  if (!cand.empty() && cand[0] == '{') {
    size_t b, e;
    if (internal::FindBalancedObject(cand, 0, b, e)) cand = cand.substr(0, e);
  }
  auto j = base::JsonParse(cand);
  if (j && j->is_object()) {
    auto name = j->find("name");
    if (name == j->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
      return false;
    }
    out.name = name->get<std::string>();
    auto args = j->find("arguments");
    if (args != j->end() && args->is_object()) {
      out.arguments = WriteSorted(*args);
    } else {
      Json rest = *j;
      rest.erase("name");
      out.arguments = WriteSorted(rest);
    }
    return true;
  }
  Json params;
  if (!ParseParams(cand, params)) return false;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return false;
  }
  out.name = name->get<std::string>();
  Json args = Json::object();
  if (auto a = params.find("arguments"); a != params.end()) {
    if (a->is_object()) {
      args = *a;
    } else if (a->is_string()) {
      auto decoded = base::JsonParse(a->get_ref<const std::string&>());
      args = decoded ? std::move(*decoded) : *a;
    }
  }
  out.arguments = WriteSorted(args);
  return true;
}

// A tag whose attributes name the call: name=read arguments={...}.
bool AttributeCall(std::string_view attrs, FunctionCall& out) {
  const Patterns& p = P();
  re2::StringPiece in(attrs.data(), attrs.size());
  std::string name;
  if (!RE2::PartialMatch(in, p.attr_name, &name) || name.empty()) return false;
  out.name = name;
  out.arguments = "{}";
  re2::StringPiece m;
  if (p.attr_args.Match(in, 0, attrs.size(), RE2::UNANCHORED, &m, 1)) {
    std::string_view rest = attrs.substr(m.data() - attrs.data() + m.size());
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '"' || s.front() == '\''))
        s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '"' || s.back() == '\''))
        s.remove_suffix(1);
      return s;
    };
    rest = trim(rest);
    if (!rest.empty() && rest.front() == '=') rest = trim(rest.substr(1));
    size_t b, e;
    if (internal::FindBalancedObject(rest, 0, b, e))
      out.arguments = std::string(rest.substr(b, e - b));
  }
  return true;
}

// The text being cleaned, with the record of its rewrites when asked for.
class Rewriter {
 public:
  Rewriter(std::string text, std::vector<Pass>* passes) : text_(std::move(text)), passes_(passes) {}

  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  bool swallow_end() const { return swallow_end_; }
  bool touch_end() const { return touch_end_; }
  // A match that ends at the end of the text: one whose body ran to the end
  // (`swallow`) takes in whatever text comes next; any other may still
  // change with the next text.
  void NoteMatch(size_t end, bool swallow = false) {
    if (end < text_.size()) return;
    if (swallow) {
      swallow_end_ = true;
    } else {
      touch_end_ = true;
    }
  }

  // Replaces the sorted, non-overlapping spans by `with`.
  void Apply(const std::vector<std::pair<size_t, size_t>>& spans, std::string_view with) {
    if (spans.empty()) return;
    std::string out;
    out.reserve(text_.size());
    Pass pass;
    size_t at = 0;
    for (auto [s, len] : spans) {
      out.append(text_, at, s - at);
      out.append(with);
      if (passes_) pass.push_back(Edit{s, len, with.size()});
      at = s + len;
    }
    out.append(text_, at, std::string::npos);
    text_ = std::move(out);
    if (passes_) passes_->push_back(std::move(pass));
  }

  // Removes every occurrence of `needle`, left to right.
  void RemoveAll(std::string_view needle) {
    if (needle.empty()) return;
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t at = text_.find(needle); at != std::string::npos;
         at = text_.find(needle, at + needle.size())) {
      spans.emplace_back(at, needle.size());
    }
    Apply(spans, {});
  }

 private:
  std::string text_;
  std::vector<Pass>* passes_;
  bool swallow_end_ = false;
  bool touch_end_ = false;
};

// Every match of `re` in the current text, left to right, as Go's FindAll
// would give them. fn(groups) is called with n groups.
template <typename F>
void ForEachMatch(const Rewriter& rw, const RE2& re, int n, F&& fn) {
  const std::string& text = rw.text();
  re2::StringPiece input(text);
  std::vector<re2::StringPiece> g(n);
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    size_t s = g[0].data() - text.data();
    size_t e = s + g[0].size();
    fn(g, s, e);
    pos = e > s ? e : s + 1;
  }
}

void ExtractDSML(Rewriter& rw, std::vector<FunctionCall>* calls) {
  const Patterns& p = P();
  // 1. One spelling of the marker.
  {
    std::vector<std::pair<size_t, size_t>> spans;
    ForEachMatch(rw, p.normalize, 1, [&](auto& g, size_t s, size_t e) {
      rw.NoteMatch(e);
      if (View(g[0]) != kMark) spans.emplace_back(s, e - s);
    });
    rw.Apply(spans, kMark);
  }
  // 2. Single-call blocks that parse.
  {
    std::vector<std::string> removals;
    const std::string& text = rw.text();
    Element e;
    for (size_t pos = 0; NextElement(text, pos, p.single_open, &p.tool_close, {}, true, e);
         pos = e.end) {
      FunctionCall c;
      if (!SingleCall(std::string_view(text).substr(e.body, e.body_end - e.body), c)) continue;
      rw.NoteMatch(e.end, !e.closed);
      if (calls) calls->push_back(std::move(c));
      removals.emplace_back(text.substr(e.start, e.end - e.start));
    }
    for (const auto& r : removals) rw.RemoveAll(r);
  }
  // 3. Block lists, removed whether or not they hold calls.
  std::vector<std::string> blocks;
  {
    std::vector<std::string> removals;
    const std::string& text = rw.text();
    Element e;
    for (size_t pos = 0; NextElement(text, pos, p.block_open, &p.tool_close, {}, true, e);
         pos = e.end) {
      rw.NoteMatch(e.end, !e.closed);
      blocks.emplace_back(text.substr(e.body, e.body_end - e.body));
      removals.emplace_back(text.substr(e.start, e.end - e.start));
    }
    for (const auto& r : removals) rw.RemoveAll(r);
  }
  // 4. Invocations in the remaining text and in each block.
  std::vector<std::string> removals;
  auto invocations = [&](const Rewriter& src, bool in_text) {
    const std::string& text = src.text();
    Element e;
    for (size_t pos = 0; NextElement(text, pos, p.invoke_open, &p.invoke_close, {}, true, e);
         pos = e.end) {
      if (e.group.empty()) continue;
      Json params;
      if (!ParseParams(std::string_view(text).substr(e.body, e.body_end - e.body), params))
        continue;
      if (in_text) rw.NoteMatch(e.end, !e.closed);
      if (calls) calls->push_back(FunctionCall{std::string(e.group), WriteSorted(params)});
      removals.emplace_back(text.substr(e.start, e.end - e.start));
    }
  };
  invocations(rw, true);
  for (auto& b : blocks) {
    Rewriter block(std::move(b), nullptr);
    invocations(block, false);
  }
  for (const auto& r : removals) rw.RemoveAll(r);
}

void ExtractTags(Rewriter& rw, std::vector<FunctionCall>* calls) {
  const Patterns& p = P();
  std::vector<std::pair<size_t, size_t>> taken;
  std::vector<std::string> removals;
  auto is_taken = [&](size_t s, size_t e) {
    for (auto [ts, te] : taken) {
      if (s < te && ts < e) return true;
    }
    return false;
  };
  auto keep = [&](FunctionCall&& c, size_t s, size_t e) {
    rw.NoteMatch(e);
    if (calls) calls->push_back(std::move(c));
    taken.emplace_back(s, e);
    removals.emplace_back(rw.text().substr(s, e - s));
  };
  const std::string& text = rw.text();
  // 1. An opening tag followed by a JSON object, and its closing tag.
  ForEachMatch(rw, p.open_tag, 1, [&](auto&, size_t s, size_t e) {
    size_t ob, oe;
    if (!internal::FindBalancedObject(text, e, ob, oe)) return;
    FunctionCall c;
    if (!BodyCall(std::string_view(text).substr(ob, oe - ob), c)) return;
    size_t end = oe;
    re2::StringPiece m;
    if (p.close_tag.Match(text, oe, text.size(), RE2::ANCHOR_START, &m, 1)) end += m.size();
    keep(std::move(c), s, end);
  });
  // 2. Opening and closing tag around a body.
  Element e;
  for (size_t pos = 0; NextElement(text, pos, p.open_tag, nullptr, kPairClose, false, e);
       pos = e.end) {
    if (is_taken(e.start, e.end)) continue;
    FunctionCall c;
    if (!BodyCall(base::TrimSpace(std::string_view(text).substr(e.body, e.body_end - e.body)), c))
      continue;
    keep(std::move(c), e.start, e.end);
  }
  // 3. Tags whose attributes name the call.
  for (const RE2* re : {&p.self_closing, &p.open_attr}) {
    ForEachMatch(rw, *re, 2, [&](auto& g, size_t s, size_t e) {
      if (is_taken(s, e)) return;
      FunctionCall c;
      if (!AttributeCall(View(g[1]), c)) return;
      keep(std::move(c), s, e);
    });
  }
  for (const auto& r : removals) rw.RemoveAll(r);
}

void Scan(Rewriter& rw, std::vector<FunctionCall>* calls) {
  if (rw.text().find("DSML") != std::string::npos) ExtractDSML(rw, calls);
  if (rw.text().find("<tool_call") != std::string::npos) ExtractTags(rw, calls);
}

std::pair<std::string, std::string> CallKey(const std::string& name, std::string_view args) {
  return {name, std::string(base::TrimSpace(args))};
}

}  // namespace

std::vector<FunctionCall> ExtractTextCalls(std::string& text) {
  std::vector<FunctionCall> calls;
  if (text.find("DSML") == std::string::npos && text.find("<tool_call") == std::string::npos) {
    return calls;
  }
  Rewriter rw(std::move(text), nullptr);
  Scan(rw, &calls);
  text = std::move(rw.text());
  return calls;
}

void RecoverToolCalls(Message& m) {
  for (int field = 0; field < 2; field++) {
    std::vector<FunctionCall> found;
    if (field == 0) {
      // The content is shared: it is replaced only when calls came out.
      std::string text = m.content;
      found = ExtractTextCalls(text);
      if (!found.empty()) m.content = std::move(text);
    } else {
      found = ExtractTextCalls(m.reasoning);
    }
    if (found.empty()) continue;
    std::set<std::pair<std::string, std::string>> seen;
    for (const ToolCall& tc : m.tool_calls)
      seen.insert(CallKey(tc.function.name, tc.function.arguments));
    for (FunctionCall& c : found) {
      if (!seen.insert(CallKey(c.name, c.arguments)).second) continue;
      ToolCall tc;
      tc.id = fmt::format("call_fallback_{}", ++fallback_counter);
      tc.type = "function";
      tc.function = std::move(c);
      m.tool_calls.push_back(std::move(tc));
    }
  }
}

namespace internal {

void CleanText(std::string_view source, Cleaned& out) {
  out.passes.clear();
  Rewriter rw(std::string(source), &out.passes);
  Scan(rw, nullptr);
  out.text = std::move(rw.text());
  out.swallow_end = rw.swallow_end();
  out.touch_end = rw.touch_end();
}

size_t MapToSource(const Cleaned& c, size_t pos) {
  size_t p = pos;
  for (auto pass = c.passes.rbegin(); pass != c.passes.rend(); ++pass) {
    ptrdiff_t delta = 0;  // output position minus input position so far
    bool mapped = false;
    for (const Edit& e : *pass) {
      size_t out_start = static_cast<size_t>(static_cast<ptrdiff_t>(e.pos) + delta);
      if (p <= out_start) {
        p = static_cast<size_t>(static_cast<ptrdiff_t>(p) - delta);
        mapped = true;
        break;
      }
      if (p < out_start + e.new_len) {
        p = e.pos;
        mapped = true;
        break;
      }
      delta += static_cast<ptrdiff_t>(e.new_len) - static_cast<ptrdiff_t>(e.old_len);
    }
    if (!mapped) p = static_cast<size_t>(static_cast<ptrdiff_t>(p) - delta);
  }
  return p;
}

bool FindBalancedObject(std::string_view s, size_t from, size_t& begin, size_t& end) {
  size_t start = s.find('{', from);
  if (start == std::string_view::npos) return false;
  int depth = 0;
  for (size_t i = start; i < s.size(); i++) {
    char c = s[i];
    if (c == '"') {
      i = base::JsonStringEnd(s, i + 1);
    } else if (c == '{') {
      depth++;
    } else if (c == '}' && --depth == 0) {
      begin = start;
      end = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace internal
}  // namespace qx::llm
