// The model list a provider answers at GET /models, read leniently: the
// OpenAI form ({"data": [...]}) and the bare list some servers send, with
// the context length each entry may carry. The chat client's own model
// lookup (Client::Models) stays strict; this reader serves probes of
// addresses the user is still setting up.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qx::llm {

struct RichModel {
  std::string id;
  long long ctx_len = 0;  // 0: not given
};

// The first of context_length, context_window and max_model_len that is a
// number above 0 (its whole part) or a text holding a whole number above 0;
// else 0. Values past the range of long long are clamped to it.
long long ModelCtxLen(const base::Json& entry);

// An object whose "data" is a non-empty list of objects, or a bare list of
// objects. Entries without a non-empty string "id" are passed over; the
// rest keep the answer's order.
base::Result<std::vector<RichModel>> ParseModelList(std::string_view body);

}  // namespace qx::llm
