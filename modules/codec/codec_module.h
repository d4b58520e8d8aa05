// The codec check ("codec"): each NVIDIA card encodes the codec test image through nvJPEG at
// quality 90 without chroma subsampling, decodes the stream, and the host compares the decoded
// pixels with the source; a mean absolute error above 8 levels fails the card. The size of the
// stream and the card's hardware decoder engines are recorded. One worker thread per card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/inject_spec.h"
#include "core/result.h"
#include "core/test_config.h"
#include "core/test_module.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/nvjpeg_library.h"
#include "modules/step_specs.h"

namespace xk {

class CodecModule : public ITestModule {
 public:
  std::string name() const override { return codecStep().name; }
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The check over the given runtime and library (null: the library could not be loaded).
ModuleResult runCodecCheck(GpuRuntime& rt, const NvjpegLibrary* lib, const std::vector<GpuContext>& cards);

// One card's check into its slot.
void runCodecOnCard(GpuRuntime& rt, const NvjpegLibrary* lib, const GpuContext& card, const InjectSpec& inject,
                    GpuModuleResult& slot);

// The round trip on the current device: metrics and evidence into `slot`; `fail` raised when the
// mean error is above the limit. An error when a call failed.
Result<Unit> jpegRoundTrip(GpuRuntime& rt, const NvjpegLibrary* lib, GpuModuleResult& slot, bool& fail,
                           const InjectSpec& inject);

// Flips the top bit of every decoded byte from `index` on; whether anything changed.
bool flipDecodedTopBits(std::vector<uint8_t>& decoded, int64_t index);

}  // namespace xk
