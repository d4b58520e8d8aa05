/*
 * Starts up to threads - 1 workers, runs the same work on the caller, then joins them.
 */
#include "core/run_on_threads.h"

#include <system_error>
#include <thread>
#include <vector>

namespace xk {

void runOnThreads(const std::function<void()>& work, int threads) {
  std::vector<std::thread> workers;
  // Counting from 1 reserves the caller's share; 1 or less starts no worker.
  for (int t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& w : workers) w.join();
}

}  // namespace xk
