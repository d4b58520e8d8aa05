// The per-card worker pattern of a check module's `run`: one thread per card, all at once, each
// writing only its own slot of the result.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"

namespace xk {

// The body of one card's worker: its position in the card list and its slot, whose GPU index is
// already set. It may throw; what escapes becomes the card's host exception.
using CardWork = std::function<void(size_t position, GpuModuleResult& slot)>;

// Runs `work` for every card on a thread of its own and answers the step's result: one slot per
// card in list order, the step status the worst card status (Inconclusive with no cards), duration
// 0. An exception that is not a standard one is recorded as "unknown exception in <worker_name>".
// A card whose thread cannot be started is recorded as a host exception too; the threads already
// started are joined first.
ModuleResult runOnEveryCard(const std::string& step, const std::vector<GpuContext>& cards,
                            const std::string& worker_name, const CardWork& work);

}  // namespace xk
