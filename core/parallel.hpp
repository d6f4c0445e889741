#pragma once

// The data-parallel pool (oneTBB). A waiting task lets its worker run other queued work, so
// parallel loops may nest inside a task that already runs on the pool.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cstddef>

namespace bw {

// Number of workers of the pool (respects a tbb::global_control limit in force).
inline size_t pool_threads() { return size_t(tbb::this_task_arena::max_concurrency()); }

// Calls f(i) for every i in [0, n), spread over the pool; returns when all are done.
template <typename F>
void parallel_for_each_index(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t(0));
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) f(i);
  });
}

// Calls f(begin, end) for consecutive ranges that together cover [0, n), spread over the pool, so
// a task can set up its scratch memory once for many indices.
template <typename F>
void parallel_for_each_range(size_t n, F&& f) {
  if (n == 0) return;
  if (n == 1) {
    f(size_t(0), size_t(1));
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n),
                    [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
}

}  // namespace bw
