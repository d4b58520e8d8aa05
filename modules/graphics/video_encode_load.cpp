#include "modules/graphics/video_encode_load.h"

namespace xk {

bool videoEncodeAvailable() { return false; }

uint64_t runVideoEncodeLoad(const VideoEncodeLoadConfig&, const std::atomic<bool>*) { return 0; }

}  // namespace xk
