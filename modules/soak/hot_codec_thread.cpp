/*
 * Runs the codec load on its own thread, which the caller ends through a shared stop flag. The
 * load is picked before the thread starts, so replacing it later affects only later starts.
 */
#include "modules/soak/hot_codec_thread.h"

#include <mutex>
#include <utility>

#include "hal/runtime/card_runtime.h"
#include "hal/runtime/nvjpeg_library.h"

namespace xk {

namespace {

std::mutex g_load_mu;
HotCodecLoad g_load;

// The load a test put in place, else the round trips on the card's own runtime.
HotCodecLoad currentLoad(const GpuContext& card) {
  std::lock_guard<std::mutex> lock(g_load_mu);
  if (g_load) return g_load;
  GpuRuntime* rt = &runtimeOf(card, Vendor::NVIDIA);
  return [rt](int32_t ordinal, const std::atomic<uint8_t>& stop, uint32_t least) {
    return nvjpegRoundTripLoad(*rt, nvjpegLibrary(), ordinal, stop, least);
  };
}

}  // namespace

void setHotCodecLoad(HotCodecLoad load) {
  std::lock_guard<std::mutex> lock(g_load_mu);
  g_load = std::move(load);
}

std::thread startHotCodecLoad(CodecLoadResult* result, const GpuContext& card, std::atomic<uint8_t>* stop,
                              uint32_t least) {
  const int32_t ordinal = card.runtime_index == kRuntimeIndexSameAsIndex ? card.index : card.runtime_index;
  HotCodecLoad load = currentLoad(card);
  // The thread keeps bare pointers to the result and the flag, so both must outlive it; read the
  // result only after the join.
  return std::thread([result, ordinal, stop, least, load = std::move(load)] { *result = load(ordinal, *stop, least); });
}

void stopHotCodecThread(std::thread& thread, std::atomic<uint8_t>& stop) {
  // The flag must be set before the join, since the load runs until it sees it.
  stop.store(1);
  if (thread.joinable()) thread.join();
}

}  // namespace xk
