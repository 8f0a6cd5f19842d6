#include "harness/agent/tasks.h"

#include <utility>
#include <vector>

namespace qx::agent {

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::unique_ptr<Task>> finished;
  auto task = std::make_unique<Task>();
  Task* t = task.get();
  auto done = t->done;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(std::move(task));
    // Started under the lock so that Wait cannot miss it.
    t->thread = std::jthread([done, fn = std::move(fn)] {
      fn();
      done->store(true, std::memory_order_release);
    });
  }
  // Joined outside the lock; these threads have finished their work.
  finished.clear();
}

TaskGroup::~TaskGroup() {
  Wait();
  std::lock_guard lock(mu_);
  for (auto& t : tasks_) t->thread.detach();
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::list<std::unique_ptr<Task>> batch;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->thread.get_id() == self) {
          ++it;  // the caller's own task: it cannot join itself
        } else {
          batch.push_back(std::move(*it));
          it = tasks_.erase(it);
        }
      }
    }
    if (batch.empty()) return;
    batch.clear();  // joins
  }
}

}  // namespace qx::agent
