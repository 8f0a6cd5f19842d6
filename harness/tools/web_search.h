// web_search: DuckDuckGo's instant-answer interface and its two plain HTML
// result pages ("lite", with "html" as the fallback when lite yields no
// link), merged over up to four queries into an optional answer and a list
// of sources.
//
// Result pages are hostile input: links and snippets are taken with
// linear-time patterns, bodies are read up to fixed limits (1 MiB of
// answer, 4 MiB of page), every request ends within 30 seconds or when the
// call's context ends, and only http and https targets become hits, so a
// javascript:, data: or file: link on a page never reaches the model.
//
// Thread safety: the functions share only the process's HTTP client, which
// serves concurrent requests; searches may run in parallel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr size_t kSearchMaxQueries = 4;
inline constexpr size_t kSearchShownHits = 12;
inline constexpr size_t kSearchSnippetRunes = 200;
inline constexpr size_t kAnswerMaxBytes = 1 << 20;
inline constexpr size_t kResultPageMaxBytes = 4 << 20;

inline constexpr std::string_view kSearchUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0 Safari/537.36";

struct SearchHit {
  std::string title;
  std::string url;
  std::string snippet;  // may be empty
};

// The base addresses (scheme and host, no trailing slash) of the three
// endpoints.
struct SearchEndpoints {
  std::string answer;
  std::string lite;
  std::string html;
};

// The public endpoints. A development build (version "dev") lets the
// variable QX_TEST_SEARCH_BASE point all three at one local server, for the
// end-to-end tests; a release build has no such switch.
SearchEndpoints ProcessSearchEndpoints();

struct SearchOutcome {
  std::string answer;
  std::vector<SearchHit> hits;
};

base::Result<SearchOutcome> WebSearch(const base::ContextPtr& ctx,
                                      const std::vector<std::string>& queries,
                                      const SearchEndpoints& endpoints);

// The parts, exposed for tests.
std::optional<std::string> DdgAnswer(const base::ContextPtr& ctx, std::string_view query,
                                     const SearchEndpoints& endpoints);
std::vector<SearchHit> DdgSearch(const base::ContextPtr& ctx, std::string_view query,
                                 const SearchEndpoints& endpoints);
// The hits of one result page as its patterns find them.
std::vector<SearchHit> ParseResultPage(std::string_view page, bool lite);
// A result link's destination: redirects through "uddg" are decoded,
// protocol-relative links get "https:"; anything that is not http or https,
// or is the engine's ad-click script, gives "".
std::string CleanDdgUrl(std::string_view href);
// Tags removed, the common entities decoded once, white space trimmed.
std::string HtmlText(std::string_view fragment);

base::Result<Result> WebSearchTool(const SearchEndpoints& endpoints, const base::ContextPtr& ctx,
                                   std::string_view args);
void RegisterWebSearch(Registry& registry, SearchEndpoints endpoints);

}  // namespace qx::tools
