// Spreads the rows (or columns) [0, n) of a host answer over worker threads. Each range is computed
// whole by one thread, so how the work is split never changes a bit of the answer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform_utils.h"

namespace xk {

// Starts one worker; throws std::system_error when the thread library cannot.
using AnswerThreadStarter = std::function<std::thread(std::function<void()>)>;

inline std::thread startPlainThread(std::function<void()> work) { return std::thread(std::move(work)); }

// Calls `ranges(lo, hi)` on consecutive ranges covering [0, n), on at most `threads` threads (and no
// more than the hardware has); the last range runs on the calling thread. When a worker cannot
// start, no further one is started and the calling thread computes everything from that range on.
template <typename Ranges>
void splitRows(int n, int threads, const AnswerThreadStarter& start, Ranges ranges) {
  if (n <= 0) return;
  const unsigned hw = std::thread::hardware_concurrency();
  const int t = std::max(1, std::min({n, threads, hw ? static_cast<int>(hw) : 1}));
  std::vector<std::thread> workers;
  int done_up_to = 0;
  for (int i = 1; i <= t; ++i) {
    const int lo = static_cast<int>(int64_t(i - 1) * n / t);
    const int hi = static_cast<int>(int64_t(i) * n / t);
    if (i == t) {
      done_up_to = lo;
      break;
    }
    try {
      workers.push_back(start([=] { ranges(lo, hi); }));
    } catch (const std::system_error&) {
      done_up_to = lo;
      break;
    }
  }
  ranges(done_up_to, n);
  for (auto& w : workers) w.join();
}

// Every processor this process may run on: the thread count of an answer nobody bounds.
inline int allHostCpus() { return static_cast<int>(hostCpusOfThisProcess()); }

}  // namespace xk
