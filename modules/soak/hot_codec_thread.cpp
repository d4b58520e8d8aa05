#include "modules/soak/hot_codec_thread.h"

#include <mutex>
#include <utility>

namespace xk {

namespace {

std::mutex g_load_mu;
HotCodecLoad g_load;

HotCodecLoad currentLoad() {
  std::lock_guard<std::mutex> lock(g_load_mu);
  return g_load ? g_load : HotCodecLoad([](int32_t ordinal, const std::atomic<uint8_t>& stop, uint32_t least) {
    return nvjpegRoundTripLoad(ordinal, stop, least);
  });
}

}  // namespace

void setHotCodecLoad(HotCodecLoad load) {
  std::lock_guard<std::mutex> lock(g_load_mu);
  g_load = std::move(load);
}

std::thread startHotCodecLoad(CodecLoadResult* result, const GpuContext& card, std::atomic<uint8_t>* stop,
                              uint32_t least) {
  const int32_t ordinal = card.runtime_index == kRuntimeIndexSameAsIndex ? card.index : card.runtime_index;
  HotCodecLoad load = currentLoad();
  return std::thread([result, ordinal, stop, least, load = std::move(load)] { *result = load(ordinal, *stop, least); });
}

void stopHotCodecThread(std::thread& thread, std::atomic<uint8_t>& stop) {
  stop.store(1);
  if (thread.joinable()) thread.join();
}

}  // namespace xk
