// The thread of a soak window's hot codec tail: JPEG round trips through the card's media engine
// until the window's end sets its stop flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "core/gpu_context.h"
#include "modules/soak/hot_codec_tail.h"

namespace xk {

// The load the codec thread runs: round trips until the stop flag, `least` of them whatever the
// flag says; tests hand in a scripted one (empty restores the real one).
using HotCodecLoad =
    std::function<CodecLoadResult(int32_t ordinal, const std::atomic<uint8_t>& stop, uint32_t least)>;
void setHotCodecLoad(HotCodecLoad load);

// Starts the codec thread: the load on the card's ordinal (its index when the ordinal is -1), its
// outcome copied into `*result` when it returns. `least` is the round trips a scaled window keeps
// (0 on a real card: the tail's seconds alone decide). Throws std::system_error when no thread can
// start.
std::thread startHotCodecLoad(CodecLoadResult* result, const GpuContext& card, std::atomic<uint8_t>* stop,
                              uint32_t least = 0);
// Sets the stop flag and joins the thread when it is joinable.
void stopHotCodecThread(std::thread& thread, std::atomic<uint8_t>& stop);

}  // namespace xk
