#include "harness/tools/todo.h"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/json_value.h"
#include "base/strings.h"

namespace qx::tools {

std::string TodosJson(const std::vector<Todo>& items, bool is_null) {
  if (is_null) return "null";
  base::Json arr = base::Json::array();
  for (const Todo& t : items) arr.push_back({{"content", t.content}, {"status", t.status}});
  return base::JsonWrite(arr);
}

void TodoState::SetOnChange(ChangeFunc on_change) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(on_change);
}

std::vector<Todo> TodoState::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void TodoState::Replace(std::vector<Todo> items, bool is_null) {
  std::lock_guard lock(mu_);
  items_ = std::move(items);
  if (on_change_) on_change_(items_, is_null);
}

base::Result<Result> TodoWriteTool(TodoState& state, const base::ContextPtr&,
                                   std::string_view args) {
  std::vector<Todo> items;
  bool is_null = true;
  auto st = DecodeJSON(args, [&](const base::Json& j) -> base::Status {
    const base::Json* list = base::JsonFind(j, "todos");
    if (!list || list->is_null()) return base::Ok();
    if (!list->is_array()) return base::Fail("todos must be an array");
    is_null = false;
    for (const base::Json& tj : *list) {
      Todo t;
      if (!tj.is_null()) {
        if (!tj.is_object()) return base::Fail("a todo must be an object");
        if (auto s = base::JsonGet(tj, "content", t.content); !s) return s;
        if (auto s = base::JsonGet(tj, "status", t.status); !s) return s;
      }
      items.push_back(std::move(t));
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  // The views point into items, which must not change until the loop below is done.
  std::unordered_set<std::string_view> seen;
  for (const Todo& t : items) {
    if (t.status != "pending" && t.status != "in_progress" && t.status != "completed") {
      return base::Fail(fmt::format("invalid status {} (use pending|in_progress|completed)",
                                    base::Quote(t.status)));
    }
    if (base::TrimSpace(t.content).empty()) return base::Fail("todo content must not be empty");
    // Contents are compared untrimmed, so "d" and " d " may stand side by side.
    if (!seen.insert(t.content).second) {
      return base::Fail("duplicate todo content " + base::Quote(t.content));
    }
  }
  // Taken first, because items is moved from on the next line.
  size_t n = items.size();
  state.Replace(std::move(items), is_null);
  return TextResult(fmt::format("todo list updated ({} item{})", n, n == 1 ? "" : "s"));
}

void RegisterTodoWrite(Registry& registry, std::shared_ptr<TodoState> state) {
  registry.Register("todo_write",
                    [state = std::move(state)](const base::ContextPtr& ctx, std::string_view args) {
                      return TodoWriteTool(*state, ctx, args);
                    });
}

}  // namespace qx::tools
