#pragma once
// The two thread pools of the command boundary: the workers on which the
// task commands run, and the blocking pool that takes their long work (service
// requests, whole database reads, the update download) off the workers.
//
// A pool starts its threads on demand, one whenever a job arrives and no
// thread is idle, up to its limit; a job beyond that waits in order for a free
// thread. Threads live for the process: the pools are never destroyed, so no
// thread is joined at exit and none outlives the state it uses.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tervox::commands::internal {

class TaskPool {
 public:
  using Job = std::move_only_function<void()>;

  explicit TaskPool(std::size_t max_threads) : max_threads_(max_threads) {}
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`, which must not throw. False, dropping the job, when the
  // pool has no thread and the system refuses to start one.
  [[nodiscard]] bool post(Job job);

 private:
  void run();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;     // guarded by mu_
  std::size_t threads_ = 0;  // guarded by mu_
  std::size_t idle_ = 0;     // guarded by mu_: threads waiting for a job
};

// The pool of the task commands and of the argument step of pool commands.
TaskPool& worker_pool();
// The pool of the pool commands' bodies.
TaskPool& blocking_pool();

}  // namespace tervox::commands::internal
