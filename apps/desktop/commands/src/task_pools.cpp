#include "task_pools.h"

#include <system_error>
#include <thread>

namespace tervox::commands::internal {
namespace {

// Two task commands (the folder tree's listing and a subfolder's mode) and the
// argument steps of the pool commands: short work, two threads serve them.
constexpr std::size_t kWorkerThreads = 2;
// Pool bodies wait on the service or read a whole profile; eight at a time is
// more than the page ever starts, so no user action waits behind another.
constexpr std::size_t kBlockingThreads = 8;

}  // namespace

bool TaskPool::post(Job job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ > jobs_.size() - 1) {
    wake_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    try {
      std::thread([this] { run(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // No new thread: a running one takes the job when it is free.
      if (threads_ == 0) {
        jobs_.pop_back();
        return false;
      }
    }
  }
  return true;
}

void TaskPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !jobs_.empty(); });
    --idle_;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // the job's captures go before the lock is taken again
    lock.lock();
  }
}

TaskPool& worker_pool() {
  static TaskPool* pool = new TaskPool(kWorkerThreads);  // never destroyed: its threads live for the process
  return *pool;
}

TaskPool& blocking_pool() {
  static TaskPool* pool = new TaskPool(kBlockingThreads);  // never destroyed, as above
  return *pool;
}

}  // namespace tervox::commands::internal
