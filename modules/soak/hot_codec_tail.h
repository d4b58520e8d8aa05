// The hot codec tail of a soak window: JPEG round trips through the card's media engine for the
// window's last seconds, while the card is still hot. Here: what the load answers, how long the
// tail is and the note a tail that did not run or stopped early leaves.
#pragma once

#include <cstdint>
#include <string>

namespace xk {

struct CodecLoadResult {
  uint32_t round_trips = 0;
  double worst_error = 0;   // largest absolute pixel difference of a round trip
  bool ran = false;         // the encoder, decoder and buffers were set up and the loop started
  bool over_8 = false;      // some round trip differed by more than 8 levels
  std::string error;        // why the load did not start
  std::string stop_reason;  // the failing call when the loop stopped before it was told to
};

// 0 with `max_power` or `skip_settle`; else min(0.25 x soak_s, 5), 0 when that is not positive.
double hotCodecTailSeconds(int32_t soak_s, bool max_power, bool skip_settle);

// The window's evidence note on a tail that did not run or stopped early; "" when it ran to its end
// (or did not run without a reason).
std::string hotCodecTailNote(const CodecLoadResult& codec);

}  // namespace xk
