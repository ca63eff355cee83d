// A bounded pool of threads for handlers that may block (package installs,
// downloads, waits for the server-wide lock). Threads start on demand up to
// a limit and end after a spell of idleness, so an idle agent holds none.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <mutex>

namespace vesk::platform {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleExit);
  ~WorkerPool();  // waits for running jobs to end
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; false (and the job is not run) when the pool is full.
  bool tryPost(std::function<void()> job);
  size_t threadCount() const;

 private:
  void workerLoop(std::list<std::thread>::iterator self);
  void joinFinishedLocked(std::list<std::thread>& out);
  bool postLocked(std::function<void()> job, std::list<std::thread>& exited);

  const size_t maxThreads_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<std::thread> running_;   // guarded by mu_
  std::list<std::thread> finished_;  // guarded by mu_; ended, not yet joined
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t threads_ = 0;                       // guarded by mu_
  size_t waiting_ = 0;                       // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace vesk::platform
