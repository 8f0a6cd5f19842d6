// Method-and-path routing for the HTTP server.
//
// A pattern is "[METHOD ]/path". Without a method it matches every method;
// "GET" also matches HEAD. A path segment "{name}" matches one non-empty
// segment (percent-decoded into the parameter); a last segment "{name...}"
// matches the rest of the path, empty included. When several patterns match,
// the most specific wins, segment by segment: a literal segment over "{name}"
// over "{name...}", then a pattern with a method over one without. Literal
// segments compare with the raw path first and, when that segment has
// escapes, with its decoded form; an encoded "/" never splits a segment.
//
// The router knows nothing of handlers: Add returns the route's index, Match
// the index that won. Thread-safety: Add before any Match; Match from any
// number of threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::http {

class Router {
 public:
  // The index of the new route; an error for a malformed pattern or a
  // duplicate of an earlier one ("{name...} must be last", ...).
  [[nodiscard]] Result<size_t> Add(std::string_view pattern);

  struct Match {
    int route = -1;  // index from Add, -1: none
    // No route for the method but one for the path: answer 405 with this
    // Allow list ("GET, HEAD").
    bool path_matched = false;
    std::string allow;
    std::vector<std::pair<std::string, std::string>> params;  // decoded
  };
  Match Find(std::string_view method, std::string_view raw_path) const;

  size_t size() const { return routes_.size(); }

 private:
  struct Seg {
    enum Kind { kLiteral = 0, kParam = 1, kRest = 2 } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;  // empty: any
    std::vector<Seg> segs;
  };
  static int KindAt(const Route& r, size_t i);
  static int CompareSpecificity(const Route& a, const Route& b);
  static bool MatchPath(const Route& r, const std::vector<std::string_view>& segs,
                        std::vector<std::pair<std::string, std::string>>* params);

  std::vector<Route> routes_;
};

// Splits "/a/b" into raw segments {"a", "b"}; "/" gives {""}; a path that
// does not start with "/" gives nothing.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace base::http
