// A small group of background tasks, each on its own std::jthread, that the
// owner joins: nothing started here outlives the group.
//
// Thread safety: Go and Wait may be called from any thread, including from a
// task of the group (a task never waits for itself).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qx::agent {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task. A group destroyed by one of its own tasks lets that
  // task finish on its own: a thread cannot join itself.
  ~TaskGroup();

  // Starts fn on a new thread. Finished tasks are reaped on the way.
  void Go(std::function<void()> fn);
  // Joins every task, including tasks started while waiting.
  void Wait();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };

  std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
};

}  // namespace qx::agent
