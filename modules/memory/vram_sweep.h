// The VRAM sweep of one card: size a target from the free memory, claim it in chunks, prove the
// claim lies in the card's own memory, sweep it with the eight patterns, and write the card's
// result. Both vendors' modules run it through their own runtime.
#pragma once

#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "core/vram_inject.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// One card's sweep with the run's self-test injectors; an error (kind cuda_error) says why the card
// could not be swept.
Result<GpuModuleResult> sweepVram(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config,
                                  const VramInjectors& inject);

// The step on every card at once, one worker each, with the injectors of the environment: a sweep
// that cannot run leaves its card Inconclusive with the sweep's error.
ModuleResult runVram(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards);

// The note of a card whose memory is the host's and whose sweep was held below the free memory.
std::string hostHoldNote(std::optional<uint64_t> cap, uint64_t target, uint64_t free_bytes);

}  // namespace xk
