/*
 * Stores routes as lists of typed segments and picks the most specific one for a request. Add
 * parses and checks a whole pattern before it appends, so a refused pattern changes nothing and
 * the returned index is the route's position. Find splits the raw path once, tests every route
 * with MatchPath, and runs MatchPath a second time on the winner to collect its parameters.
 * Splitting comes before percent-decoding, so an encoded slash stays inside its segment.
 */
#include "base/http_router.h"

#include <algorithm>
#include <set>

#include "base/http_parser.h"

namespace base::http {

// The views point into path, which must outlive them. Empty segments are kept: "/a//b/" gives "a",
// "", "b", "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

Result<size_t> Router::Add(std::string_view pattern) {
  Route r;
  std::string_view p = pattern;
  if (size_t sp = p.find(' '); sp != std::string_view::npos) {
    r.method = p.substr(0, sp);
    p = p.substr(sp + 1);
    while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
    if (!IsToken(r.method)) return Fail("bad method");
  }
  if (p.empty() || p[0] != '/') return Fail("path must start with /");
  auto segs = SplitPath(p);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    // The size test also keeps front() and back() off an empty segment, such as a trailing slash
    // gives.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      Seg::Kind kind = Seg::kParam;
      if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
        if (i + 1 != segs.size()) return Fail("{name...} must be last");
        name.remove_suffix(3);
        kind = Seg::kRest;
      }
      if (name.empty() || !names.insert(std::string(name)).second)
        return Fail("empty or repeated parameter name");
      r.segs.push_back({kind, std::string(name)});
    } else {
      if (s.find_first_of("{}") != std::string_view::npos) return Fail("braces inside a segment");
      r.segs.push_back({Seg::kLiteral, std::string(s)});
    }
  }
  for (const Route& o : routes_) {
    if (o.method != r.method || o.segs.size() != r.segs.size()) continue;
    bool same = true;
    for (size_t i = 0; i < o.segs.size() && same; ++i) {
      // Parameter names are left out, so "/a/{x}" and "/a/{y}" count as duplicates.
      same = o.segs[i].kind == r.segs[i].kind &&
             (o.segs[i].kind != Seg::kLiteral || o.segs[i].text == r.segs[i].text);
    }
    if (same) return Fail("duplicate of an earlier pattern");
  }
  routes_.push_back(std::move(r));
  return routes_.size() - 1;
}

// Past its end, a route with a rest segment goes on as kRest, so routes of unequal length compare
// position by position.
int Router::KindAt(const Route& r, size_t i) {
  if (i < r.segs.size()) return r.segs[i].kind;
  return (!r.segs.empty() && r.segs.back().kind == Seg::kRest) ? Seg::kRest : -1;
}

int Router::CompareSpecificity(const Route& a, const Route& b) {
  size_t n = std::max(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = KindAt(a, i), kb = KindAt(b, i);
    // The first differing segment decides; the kinds are numbered from most to least specific, so
    // a negative result favours a.
    if (ka != kb) return ka - kb;
  }
  if (a.method.empty() != b.method.empty()) return a.method.empty() ? 1 : -1;
  return 0;
}

bool Router::MatchPath(const Route& r, const std::vector<std::string_view>& segs,
                       std::vector<std::pair<std::string, std::string>>* params) {
  size_t i = 0;
  for (; i < r.segs.size(); ++i) {
    const Seg& rs = r.segs[i];
    if (rs.kind == Seg::kRest) {
      // The rest needs a segment, though it may be empty: "/f/{p...}" matches "/f/" but not "/f".
      if (i >= segs.size()) return false;
      if (params) {
        std::string raw, decoded;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) raw.push_back('/');
          raw.append(segs[j]);
        }
        PercentDecode(raw, false, decoded);
        params->emplace_back(rs.text, std::move(decoded));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (rs.kind == Seg::kParam) {
      if (segs[i].empty()) return false;
      if (params) {
        std::string decoded;
        PercentDecode(segs[i], false, decoded);
        params->emplace_back(rs.text, std::move(decoded));
      }
    } else if (segs[i] != rs.text) {
      // Decoding lets "b%63" match the literal "bc". A literal holds no slash, so "b%2Fc" can
      // equal none.
      std::string decoded;
      if (segs[i].find('%') == std::string_view::npos || !PercentDecode(segs[i], false, decoded) ||
          decoded != rs.text) {
        return false;
      }
    }
  }
  return i == segs.size();
}

Router::Match Router::Find(std::string_view method, std::string_view raw_path) const {
  Match m;
  std::vector<std::string_view> segs = SplitPath(raw_path);
  const Route* best = nullptr;
  std::set<std::string, std::less<>> allow;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (!MatchPath(r, segs, nullptr)) continue;
    // Set before the method is checked, so a wrong method can be told from an unknown path.
    m.path_matched = true;
    if (!r.method.empty()) {
      allow.insert(r.method);
      if (r.method == "GET") allow.insert("HEAD");
    }
    bool method_ok =
        r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
    if (!method_ok) continue;
    // Strictly less, so on a tie the route added first stays.
    if (best == nullptr || CompareSpecificity(r, *best) < 0) {
      best = &r;
      m.route = static_cast<int>(i);
    }
  }
  if (best != nullptr) {
    MatchPath(*best, segs, &m.params);
    return m;
  }
  for (const auto& a : allow) m.allow += (m.allow.empty() ? "" : ", ") + a;
  return m;
}

}  // namespace base::http
