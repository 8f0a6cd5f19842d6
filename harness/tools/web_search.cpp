/*
 * Asks DuckDuckGo for a direct answer and for result links, and formats both as text for the
 * model. WebSearchTool checks the arguments and hands the queries to WebSearch, which for each one
 * calls DdgAnswer and then DdgSearch and merges the hits by URL. DdgSearch fetches the lite page
 * and falls back to the HTML page; ParseResultPage pulls hits out of either with regular
 * expressions. Request and parse failures become empty values on the way up, and WebSearch turns
 * them into an error only when it ends with neither a hit nor an answer.
 */
#include "harness/tools/web_search.h"

#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/http_parser.h"
#include "base/json_value.h"
#include "base/strings.h"

namespace qx::tools {
namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);
constexpr std::string_view kAdClick = "duckduckgo.com/y.js";

struct PagePatterns {
  RE2 link;
  RE2 snippet;
};

// The patterns are compiled once, on the first call. In both sets the link pattern captures the
// href and the inner HTML and needs class to stand before href in the tag; (?s) lets a title or
// snippet run over line breaks.
const PagePatterns& Patterns(bool lite) {
  static const PagePatterns kLite{
      RE2(R"re((?s)<a[^>]+class="result-link"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"),
      RE2(R"re((?s)class="result-snippet"[^>]*>(.*?)</td>)re")};
  static const PagePatterns kHtml{
      RE2(R"re((?s)<a[^>]+class="[^"]*result__a[^"]*"[^>]*href="([^"]+)"[^>]*>(.*?)</a>)re"),
      RE2(R"re((?s)class="[^"]*result__snippet[^"]*"[^>]*>(.*?)</a>)re")};
  return lite ? kLite : kHtml;
}

bool IsWebUrl(std::string_view s) {
  return s.starts_with("http://") || s.starts_with("https://");
}

// The first value of `name` in the query of `url`: pairs whose name holds
// ";" or whose escapes are malformed are skipped, as a URL parser does.
std::optional<std::string> QueryValue(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moved past this pair before any continue below, so a skipped pair cannot stall the loop.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    // With no "=", eq is npos: the whole pair is the name and the value stays empty.
    if (!base::http::PercentDecode(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos &&
        !base::http::PercentDecode(pair.substr(eq + 1), true, value)) {
      continue;
    }
    if (key == name) return value;
  }
  return std::nullopt;
}

base::HttpRequest SearchRequest(std::string method, std::string url) {
  base::HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("User-Agent", std::string(kSearchUserAgent));
  req.connect_timeout = kRequestLimit;
  req.total_timeout = kRequestLimit;
  return req;
}

std::vector<SearchHit> DdgFetch(const base::ContextPtr& ctx, std::string_view query,
                                const std::string& page_url, bool lite) {
  base::HttpRequest req = SearchRequest("POST", page_url);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // Escaping keeps an "&" or "=" in the query from being read as another form field.
  req.body = "q=" + base::QueryEscape(query);
  req.max_body_bytes = kResultPageMaxBytes;
  auto resp = base::DefaultHttpClient().Do(ctx, req);
  // A failed request looks the same as a page without hits, and either one makes DdgSearch try its
  // second page.
  if (!resp) return {};
  return ParseResultPage(resp->body, lite);
}

}  // namespace

SearchEndpoints ProcessSearchEndpoints() {
  SearchEndpoints e{"https://api.duckduckgo.com", "https://lite.duckduckgo.com",
                    "https://html.duckduckgo.com"};
#ifdef QX_TEST_HOOKS
  // One base replaces all three hosts; an empty variable counts as unset.
  if (const char* base = std::getenv("QX_TEST_SEARCH_BASE"); base && *base) {
    e.answer = e.lite = e.html = base;
  }
#endif
  return e;
}

// Tags go before entities are decoded, so "&lt;b&gt;" survives as the visible text "<b>".
std::string HtmlText(std::string_view fragment) {
  static const RE2 kTag("<[^>]*>");
  std::string s(fragment);
  RE2::GlobalReplace(&s, kTag, "");
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},   {"&gt;", ">"},    {"&quot;", "\""},
      {"&#x27;", "'"}, {"&#39;", "'"},  {"&nbsp;", " "},  {"&#x2F;", "/"}};
  std::string out;
  out.reserve(s.size());
  // One pass over the text, with output not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
  // Entities outside the table are copied as they stand.
  for (size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (auto [from, to] : kEntities) {
        if (std::string_view(s).substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += s[i++];
  }
  // Trimmed last, because "&nbsp;" at either end has become a space by now.
  return std::string(base::TrimSpace(out));
}

std::string CleanDdgUrl(std::string_view href) {
  // An href in page source writes "&" as "&amp;", which has to be undone before the query is
  // split.
  std::string s = HtmlText(href);
  if (s.starts_with("//")) s = "https:" + s;
  if (s.find("uddg=") != std::string::npos) {
    if (auto v = QueryValue(s, "uddg"); v && !v->empty()) {
      std::string target;
      if (base::http::PercentDecode(*v, true, target)) {
        // The redirect's destination is page data like any other link.
        return IsWebUrl(target) ? target : std::string();
      }
    }
  }
  // Links without a usable uddg value end here. A relative path, another scheme or an ad click
  // gives an empty string, which makes ParseResultPage drop the hit.
  if (IsWebUrl(s) && s.find(kAdClick) == std::string::npos) return s;
  return "";
}

std::vector<SearchHit> ParseResultPage(std::string_view page, bool lite) {
  const PagePatterns& p = Patterns(lite);
  std::vector<std::string> snippets;
  {
    re2::StringPiece rest(page.data(), page.size());
    re2::StringPiece snip;
    while (RE2::FindAndConsume(&rest, p.snippet, &snip)) {
      snippets.push_back(HtmlText(std::string_view(snip.data(), snip.size())));
    }
  }
  std::vector<SearchHit> hits;
  re2::StringPiece rest(page.data(), page.size());
  re2::StringPiece href, inner;
  // Links and snippets are paired by position, so j also counts links that are dropped: if link 0
  // is an ad, link 1 still takes snippets[1].
  for (size_t j = 0; RE2::FindAndConsume(&rest, p.link, &href, &inner); ++j) {
    SearchHit h{HtmlText(std::string_view(inner.data(), inner.size())),
                CleanDdgUrl(std::string_view(href.data(), href.size())), ""};
    if (h.url.empty() || h.title.empty()) continue;
    if (j < snippets.size()) h.snippet = snippets[j];
    hits.push_back(std::move(h));
  }
  return hits;
}

std::optional<std::string> DdgAnswer(const base::ContextPtr& ctx, std::string_view query,
                                     const SearchEndpoints& endpoints) {
  base::HttpRequest req = SearchRequest(
      "GET", endpoints.answer + "/?q=" + base::QueryEscape(query) +
                 "&format=json&no_html=1&skip_disambig=1");
  req.max_body_bytes = kAnswerMaxBytes;
  auto resp = base::DefaultHttpClient().Do(ctx, req);
  if (!resp) return std::nullopt;
  auto j = base::JsonParse(resp->body);
  if (!j || !j->is_object()) return std::nullopt;
  std::string abstract, answer;
  if (!base::JsonGet(*j, "AbstractText", abstract) || !base::JsonGet(*j, "Answer", answer)) {
    return std::nullopt;
  }
  if (std::string_view a = base::TrimSpace(abstract); !a.empty()) return std::string(a);
  std::string_view a = base::TrimSpace(answer);
  // The abstract is preferred and not filtered; Answer is refused if it holds a brace, a double
  // quote or a parenthesis, so "42" passes and "42 (exact)" does not.
  if (!a.empty() && a.find_first_of("{}\"()") == std::string_view::npos) return std::string(a);
  return std::nullopt;
}

std::vector<SearchHit> DdgSearch(const base::ContextPtr& ctx, std::string_view query,
                                 const SearchEndpoints& endpoints) {
  auto hits = DdgFetch(ctx, query, endpoints.lite + "/lite/", /*lite=*/true);
  // The HTML page is asked only when the lite page gave no usable hit, whatever the cause.
  if (!hits.empty()) return hits;
  return DdgFetch(ctx, query, endpoints.html + "/html/", /*lite=*/false);
}

base::Result<SearchOutcome> WebSearch(const base::ContextPtr& ctx,
                                      const std::vector<std::string>& queries,
                                      const SearchEndpoints& endpoints) {
  if (queries.empty()) return base::Fail("queries array is required (1-4 items)");
  // Queries past the limit are dropped here without a message; WebSearchTool refuses such a call
  // before it gets this far.
  std::vector<std::string> used(queries.begin(),
                                queries.begin() + std::min(queries.size(), kSearchMaxQueries));
  SearchOutcome out;
  bool have_answer = false;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : used) {
    std::string_view q = base::TrimSpace(raw);
    if (q.empty()) continue;
    // The first answer found wins, so the order of the queries matters.
    if (auto a = DdgAnswer(ctx, q, endpoints); a && !have_answer) {
      out.answer = std::move(*a);
      have_answer = true;
    }
    for (SearchHit& h : DdgSearch(ctx, q, endpoints)) {
      std::string key(base::TrimSpace(h.url));
      // seen spans all queries: a URL found by two of them is kept once, at the place and with the
      // title of the first.
      if (key.empty() || !seen.insert(key).second) continue;
      out.hits.push_back(std::move(h));
    }
  }
  if (out.hits.empty() && !have_answer) {
    return base::Fail(fmt::format(
        "no results found for: {} (the search backend may be unreachable or rate-limited; report "
        "this and continue without web data)",
        base::Join(used, "; ")));
  }
  return out;
}

base::Result<Result> WebSearchTool(const SearchEndpoints& endpoints, const base::ContextPtr& ctx,
                                   std::string_view args) {
  std::vector<std::string> queries;
  auto st = DecodeJSON(
      args, [&](const base::Json& j) { return base::JsonGet(j, "queries", queries); });
  if (!st) return base::Fail(st.error());
  if (queries.empty()) {
    return base::Fail("queries array is required (1-4 non-empty search queries)");
  }
  if (queries.size() > kSearchMaxQueries) return base::Fail("queries accepts at most 4 items");
  auto found = WebSearch(ctx, queries, endpoints);
  if (!found) return base::Fail(found.error());
  std::string text;
  if (!found->answer.empty()) text += "answer: " + found->answer + "\n\n";
  text += fmt::format("sources ({}):\n", found->hits.size());
  // The header above counts every hit, while the list stops at kSearchShownHits, so the two can
  // differ.
  for (size_t i = 0; i < found->hits.size() && i < kSearchShownHits; ++i) {
    const SearchHit& h = found->hits[i];
    text += fmt::format("{}. [{}]({})", i + 1, h.title, h.url);
    if (!h.snippet.empty()) text += "\n   " + base::ClipRunes(h.snippet, kSearchSnippetRunes);
    text += "\n";
  }
  text += "\nuse the returned source snippets when available and cite the relevant URLs as "
          "markdown links";
  return TextResult(std::move(text));
}

void RegisterWebSearch(Registry& registry, SearchEndpoints endpoints) {
  // The handler owns its endpoints, which stay fixed from registration on.
  registry.Register("web_search", [endpoints = std::move(endpoints)](
                                      const base::ContextPtr& ctx, std::string_view args) {
    return WebSearchTool(endpoints, ctx, args);
  });
}

}  // namespace qx::tools
