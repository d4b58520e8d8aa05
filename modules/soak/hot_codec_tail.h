// The hot codec tail of a soak window: JPEG round trips through the card's media engine for the
// window's last seconds, while the card is still hot. Here: how long the
// tail is and the note a tail that did not run or stopped early leaves (the load's answer is
// modules/codec/nvjpeg_load.h).
#pragma once

#include <cstdint>
#include <string>

#include "modules/codec/nvjpeg_load.h"

namespace xk {

// 0 with `max_power` or `skip_settle`; else min(0.25 x soak_s, 5), 0 when that is not positive.
double hotCodecTailSeconds(int32_t soak_s, bool max_power, bool skip_settle);

// The window's evidence note on a tail that did not run or stopped early; "" when it ran to its end
// (or did not run without a reason).
std::string hotCodecTailNote(const CodecLoadResult& codec);

}  // namespace xk
