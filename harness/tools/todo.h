// todo_write and the task list it keeps: one TodoState per harness, written
// by the root agent's tool and by every sub-agent's, read by the front ends
// through the change callback (the harness turns each change into the root
// agent's "todos" event).
//
// Thread safety: every method may be called from any thread. A change and
// its callback happen under the state's lock, so callbacks arrive in the
// order in which the changes were made and never overlap; the callback must
// not block for long and must not call back into the state.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

struct Todo {
  std::string content;
  std::string status;  // "pending", "in_progress" or "completed"
};

// The list as the "todos" event carries it: a JSON array of {content,
// status}, or null when `is_null` (no list was sent, or a reset cleared it).
std::string TodosJson(const std::vector<Todo>& items, bool is_null);

class TodoState {
 public:
  using ChangeFunc = std::function<void(const std::vector<Todo>& items, bool is_null)>;

  void SetOnChange(ChangeFunc on_change);
  std::vector<Todo> Items() const;
  // Replaces the list and reports it.
  void Replace(std::vector<Todo> items, bool is_null);
  // Empties the list (a conversation reset) and reports null.
  void Clear() { Replace({}, true); }

 private:
  mutable std::mutex mu_;
  std::vector<Todo> items_;
  ChangeFunc on_change_;
};

base::Result<Result> TodoWriteTool(TodoState& state, const base::ContextPtr& ctx,
                                   std::string_view args);
void RegisterTodoWrite(Registry& registry, std::shared_ptr<TodoState> state);

}  // namespace qx::tools
