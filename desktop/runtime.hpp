#pragma once

// The command tasks' two pools: a fixed set of workers for argument decoding and reply
// encoding, and a blocking pool (threads made on demand, at most 512, reused) for the bodies.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bw {

class TaskPool {
 public:
  explicit TaskPool(size_t workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void work();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

class BlockingPool {
 public:
  static constexpr size_t kMaxThreads = 512;

  BlockingPool() = default;
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; an idle thread takes it, or a new one when none is idle and the limit allows.
  // Returns the job's number.
  uint64_t submit(std::function<void(uint64_t id)> job);

 private:
  void work();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::function<void(uint64_t)>>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  uint64_t next_id_ = 1;
  bool stop_ = false;
};

}  // namespace bw
