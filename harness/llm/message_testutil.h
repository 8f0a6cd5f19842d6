// Building messages in tests: a role and a text, nothing else set.
#pragma once

#include <string>

#include "harness/llm/message.h"

namespace qx::llm::testutil {

inline Message Msg(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

}  // namespace qx::llm::testutil
