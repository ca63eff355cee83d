#include "platform/worker_pool.h"

#include <iterator>
#include <thread>

namespace vesk::platform {

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleExit)
    : maxThreads_(maxThreads), maxQueued_(maxQueued), idleExit_(idleExit) {}

WorkerPool::~WorkerPool() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    all.splice(all.end(), running_);
    all.splice(all.end(), finished_);
  }
  for (std::thread& t : all) t.join();
}

void WorkerPool::joinFinishedLocked(std::list<std::thread>& out) {
  out.splice(out.end(), finished_);
}

bool WorkerPool::tryPost(std::function<void()> job) {
  std::list<std::thread> exited;
  bool accepted = postLocked(std::move(job), exited);
  for (std::thread& t : exited) t.join();  // ended threads, joined unlocked
  return accepted;
}

bool WorkerPool::postLocked(std::function<void()> job, std::list<std::thread>& exited) {
  std::lock_guard lock(mu_);
  joinFinishedLocked(exited);
  if (stopping_) return false;
  // Jobs beyond the waiting threads need a new thread or a queue slot.
  size_t unclaimed = jobs_.size() + 1;
  bool needThread = unclaimed > waiting_;
  if (needThread && threads_ >= maxThreads_ && unclaimed - waiting_ > maxQueued_) return false;
  jobs_.push_back(std::move(job));
  if (needThread && threads_ < maxThreads_) {
    ++threads_;
    running_.emplace_back();
    auto self = std::prev(running_.end());
    *self = std::thread([this, self] { workerLoop(self); });
  } else {
    wake_.notify_one();
  }
  return true;
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void WorkerPool::workerLoop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // captured state is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++waiting_;
    bool woken = wake_.wait_for(lock, idleExit_, [this] { return !jobs_.empty() || stopping_; });
    --waiting_;
    if (!woken) break;  // idle too long: this thread ends
  }
  --threads_;
  // The thread object moves to the finished list; whoever posts next (or
  // the destructor) joins it, so no ended thread lingers unjoined for long.
  if (!stopping_) finished_.splice(finished_.end(), running_, self);
}

}  // namespace vesk::platform
