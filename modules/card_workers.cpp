/*
 * Fans one check out over the cards and gathers the outcome: the slots are sized in advance, each
 * is filled by its own thread, and the worst status is read only after the joins.
 */
#include "modules/card_workers.h"

#include <exception>
#include <system_error>
#include <thread>

namespace xk {

namespace {

void runCard(size_t position, int32_t gpu_index, GpuModuleResult& slot, const std::string& worker_name,
             const CardWork& work) {
  // An exception leaving a thread function would end the process, so everything is caught here and
  // kept in the card's slot.
  try {
    slot.gpu_index = gpu_index;
    work(position, slot);
  } catch (const std::exception& e) {
    noteHostException(slot, gpu_index, e.what());
  } catch (...) {
    noteHostException(slot, gpu_index, "unknown exception in " + worker_name);
  }
}

}  // namespace

ModuleResult runOnEveryCard(const std::string& step, const std::vector<GpuContext>& cards,
                            const std::string& worker_name, const CardWork& work) {
  ModuleResult result;
  result.module = step;
  result.status = Status::Inconclusive;
  result.per_gpu.resize(cards.size());

  std::vector<std::thread> threads;
  threads.reserve(cards.size());
  size_t started = 0;
  std::string start_error;
  for (; started < cards.size(); ++started) {
    GpuModuleResult& slot = result.per_gpu[started];
    const int32_t gpu_index = cards[started].index;
    try {
      threads.emplace_back(runCard, started, gpu_index, std::ref(slot), std::cref(worker_name), std::cref(work));
    } catch (const std::system_error& e) {
      // Starting stops at the first refusal: if position 2 of 0 to 3 fails, positions 2 and 3 are
      // both recorded as not started.
      start_error = e.what();
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = started; i < cards.size(); ++i) {
    noteHostException(result.per_gpu[i], cards[i].index, "could not start the " + worker_name + ": " + start_error);
  }
  result.status = worstStatus(result.per_gpu);
  return result;
}

}  // namespace xk
