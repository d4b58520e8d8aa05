/*
 * Sizes the codec tail from the soak length and words its shortfall from the load's result,
 * keeping a load that never ran apart from one that broke off.
 */
#include "modules/soak/hot_codec_tail.h"

#include <algorithm>

namespace xk {

double hotCodecTailSeconds(int32_t soak_s, bool max_power, bool skip_settle) {
  if (max_power || skip_settle) return 0;
  // A 12 s soak gets 3 s; from 20 s on the 5 s cap holds.
  const double quarter = 0.25 * soak_s;
  if (!(quarter > 0)) return 0;
  return std::min(quarter, 5.0);
}

std::string hotCodecTailNote(const CodecLoadResult& codec) {
  if (!codec.ran) {
    if (codec.setup_error.empty()) return {};
    return "hot JPEG codec check did not run (" + codec.setup_error + "), so the media engine was not exercised while hot";
  }
  if (codec.loop_error.empty()) return {};
  if (codec.round_trips == 0)
    return "hot JPEG codec check stopped before its first round-trip completed (" + codec.loop_error +
           "), so the media engine was not exercised while hot";
  return "hot JPEG codec check stopped after " + std::to_string(codec.round_trips) + " round-trip(s) (" +
         codec.loop_error + "), so the hot codec figures cover only those";
}

}  // namespace xk
