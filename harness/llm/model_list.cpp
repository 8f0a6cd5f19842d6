/*
 * Turns a provider's model list into ids with context lengths. ParseModelList takes either an
 * object with a "data" list or a bare list and passes the entries to ReadEntries, which asks
 * ModelCtxLen for each length. Lengths stay between 0 and the largest long long, and 0 stands for
 * no usable length.
 */
#include "harness/llm/model_list.h"

#include <cmath>
#include <limits>

#include "base/json_value.h"
#include "base/strings.h"

namespace qx::llm {
namespace {

constexpr long long kMaxLen = std::numeric_limits<long long>::max();

long long FromNumber(const base::Json& v) {
  // Has to come before the signed test, which is also true for unsigned values: a number above the
  // signed maximum would be read as negative there and end up as 0.
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(kMaxLen) ? kMaxLen : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return std::max(v.get<long long>(), 0LL);
  // The limit used below, 9.2e18, lies just under 2 to the power 63, about 9.223e18, so whatever
  // passes it fits after rounding down.
  double d = v.get<double>();
  if (!(d > 0)) return 0;  // also NaN
  // A hostile answer may send 1e300; converting that to an integer is
  // undefined, so it is clamped first.
  if (d >= 9.2e18) return kMaxLen;
  return static_cast<long long>(std::floor(d));
}

// Returns 0 for text that gives no positive number, which makes the caller try its next key. "
// +8192 " gives 8192; "+-5" gives 0, as the minus is checked after the plus is removed.
long long FromText(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-') return 0;
  auto n = base::ParseInt(s);
  return n && *n > 0 ? *n : 0;
}

base::Status ReadEntries(const base::Json& list, std::vector<RichModel>& out) {
  for (const base::Json& m : list) {
    if (!m.is_object()) return base::Fail("json: model entry is not an object");
    const base::Json* id = base::JsonFind(m, "id");
    // An entry without a usable id is skipped, while one that is not an object fails the whole
    // list.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    out.push_back({id->get<std::string>(), ModelCtxLen(m)});
  }
  return base::Ok();
}

}  // namespace

long long ModelCtxLen(const base::Json& entry) {
  for (const char* key : {"context_length", "context_window", "max_model_len"}) {
    const base::Json* v = base::JsonFind(entry, key);
    if (v == nullptr) continue;
    // A number above 0 wins even when its whole part is 0: the first key
    // that names a length is the one the provider meant.
    if (v->is_number()) {
      // A zero or negative number falls through to the next key.
      if (v->get<double>() > 0) return FromNumber(*v);
    } else if (v->is_string()) {
      if (long long n = FromText(v->get_ref<const std::string&>()); n > 0) return n;
    }
  }
  return 0;
}

base::Result<std::vector<RichModel>> ParseModelList(std::string_view body) {
  auto j = base::JsonParse(body);
  if (!j) return base::Fail(j.error());
  std::vector<RichModel> out;
  if (j->is_object()) {
    const base::Json* data = base::JsonFind(*j, "data");
    if (data == nullptr || data->is_null()) return base::Fail("json: no \"data\" list");
    if (!data->is_array()) return base::Fail("json: \"data\" is not a list");
    // Only the "data" form rejects an empty list; a bare empty list gives an empty result.
    if (data->empty()) return base::Fail("json: \"data\" is empty");
    if (auto st = ReadEntries(*data, out); !st) return base::Fail(st.error());
    return out;
  }
  if (!j->is_array()) return base::Fail("json: neither an object nor a list");
  if (auto st = ReadEntries(*j, out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace qx::llm
