// The H.264 video-encode co-heater of the gfx command: keeps a card's hardware encoder busy beside
// the graphics burn.
#pragma once

#include <atomic>
#include <cstdint>

namespace xk {

struct VideoEncodeLoadConfig {
  double seconds = 0;  // 0 or less: until stopped
  int32_t width = 3840;
  int32_t height = 2160;
  int32_t constant_qp = 10;
  int32_t sessions = 1;  // 0 counts as 1, more than 4 as 4
};

// Whether a working H.264 encode path exists. This build carries no encode session, so it answers
// false and the gfx command runs without the co-heater.
bool videoEncodeAvailable();

// The encode load; 0 frames where `videoEncodeAvailable` is false.
uint64_t runVideoEncodeLoad(const VideoEncodeLoadConfig& config, const std::atomic<bool>* stop);

}  // namespace xk
