// The H.264 video-encode co-heater of the gfx command: keeps a card's hardware encoder busy beside
// the graphics burn through the Vulkan video encode extensions. Every frame is an IDR picture of
// the same noise image at a constant quantiser (where the driver lets rate control be switched
// off), two frames in flight per session, one to four sessions over the encoder's hardware queues.
// The bitstream is discarded; only the frames submitted are counted.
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

// Whether a Vulkan device with a usable H.264 encode path exists (a CPU device never counts). With
// XK_VENC_DEBUG the instance asks for the validation layer, so it answers false where that layer
// is missing.
bool videoEncodeAvailable();

// Runs the load until `stop` is set or `config.seconds` pass; returns the frames submitted, 0 when
// nothing could be set up.
uint64_t runVideoEncodeLoad(const VideoEncodeLoadConfig& config, const std::atomic<bool>* stop);

}  // namespace xk
