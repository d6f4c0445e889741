/*
 * TaskPool starts a fixed set of threads that take tasks from one mutex-guarded deque.
 * BlockingPool instead starts threads inside submit, up to kMaxThreads, and numbers each job. Both
 * destructors set stop_, wake all threads and join them. A worker exits only once the queue is
 * empty, so queued work still runs.
 */
#include "desktop/runtime.hpp"

namespace bw {

TaskPool::TaskPool(size_t workers) {
  // A request for zero workers gets one, so spawned tasks still run.
  if (workers == 0) workers = 1;
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard g(m_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::work() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock g(m_);
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

uint64_t BlockingPool::submit(std::function<void(uint64_t)> job) {
  uint64_t id;
  {
    std::lock_guard g(m_);
    id = next_id_++;
    queue_.emplace_back(id, std::move(job));
    // A new thread only when every existing one is busy; idle threads are reused.
    if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
      threads_.emplace_back([this] { work(); });
    }
  }
  cv_.notify_one();
  return id;
}

void BlockingPool::work() {
  std::unique_lock g(m_);
  while (true) {
    // The count changes only under the lock, so submit always reads a consistent value.
    ++idle_;
    cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto [id, job] = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    job(id);
    g.lock();
  }
}

}  // namespace bw
