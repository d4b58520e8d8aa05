// The copy round trip of one card: the pattern goes host -> device_src -> device_dst -> host, and
// every word that comes back is compared.
#pragma once

#include <cstdint>

#include "core/bandwidth_inject.h"
#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/transfer/copy_check.h"

namespace xk {

// host, device_src and device_dst hold at least `bytes`; the caller owns them and the stream and
// has made the card current. n = bytes / 8 words travel (trailing bytes are filled only). Any
// failed call ends the check with its error; unwritten words turn it into an error whatever the
// wrong-word count. The injector (the first card's only) corrupts one host word before the
// comparison.
Result<CopyCheck> checkCopyRoundTrip(GpuRuntime& rt, uint64_t* host, void* device_src, void* device_dst,
                                     uint64_t bytes, GpuStream stream, const BandwidthInject& inject);

}  // namespace xk
