// How much memory a check may claim on a card whose memory is carved out of host RAM (an
// integrated part, or a card the runtime reports with far more memory than its own): what it
// wants, capped by the host's available memory and any limit imposed on the process, less a
// reserve left to the host (the larger of a quarter of its RAM, at most 8 GiB, and a tenth). A
// card with its own memory gets what it wants.
#pragma once

#include <cstdint>
#include <optional>

#include "core/gpu_context.h"
#include "core/platform_utils.h"

namespace xk {

// A host-memory card: `integrated` not known false, and either no memory of its own is known or it
// is integrated and the runtime reports more than 1 GiB beyond its own memory.
bool usesHostMemory(const GpuContext& ctx);
bool usesHostMemory(std::optional<bool> integrated, uint64_t vram_bytes, uint64_t runtime_mem_bytes);

// `wanted` capped by the available host memory and the headroom under a known limit; empty when the
// available memory is unknown.
std::optional<uint64_t> hostMemoryAvailable(uint64_t wanted, const HostMemory& host);

// The bytes a check may claim on the card: `wanted` unchanged for a card with its own memory; for a
// host-memory card the capped amount less the host's reserve, 0 when the host cannot be asked.
uint64_t hostMemoryBudget(const GpuContext& ctx, uint64_t wanted);

// The same rule over the card's fields and a snapshot of the host the caller already holds.
uint64_t hostMemoryClaim(std::optional<bool> integrated, uint64_t vram_bytes, uint64_t runtime_mem_bytes,
                         uint64_t wanted, const HostMemory& host);

}  // namespace xk
