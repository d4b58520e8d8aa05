// The warp collectives of the simulated card, computed once every lane of the mask has arrived.
// The lane-selection rules are those of the card's shuffle instruction: a width splits the warp
// into segments; a lane whose source falls outside its segment (or, for shuffles down, up and
// across, past its end) gets its own value back.
#pragma once

#include <cstdint>
#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_mma_amd.h"

namespace xk {

inline constexpr uint32_t kWarpLanes = 32;

// The collective's name as a kernel writer knows it ("shfl_sync", "ballot_sync", "mma", ...).
const char* warpOpName(KernelThread::WarpOp op);

// Empty when `call` is well formed on its own, else why not (a shuffle width that is not a power
// of two from 1 to 32).
std::string checkWarpCall(const KernelThread::WarpCall& call);

// Fills `result` (for a matrix instruction: the D registers) of every lane named in the mask.
// `lanes[i]` is lane i's call (all with the same operation and mask; null for lanes outside the
// mask); `cc` is the card's compute capability (major·10 + minor, 0 when unknown) and `amd` the
// matrix unit of an AMD card (null for an NVIDIA card). Answers empty, or why the collective has no
// defined result (a shuffle reading a lane outside the mask, a matrix instruction the card lacks).
std::string completeWarpCollective(KernelThread::WarpCall* const (&lanes)[kWarpLanes], uint32_t mask, int cc,
                                   const SimAmdMatrixUnit* amd = nullptr);

// The collective's name with its mask and where the body called it, for failure texts.
std::string describeWarpCall(const KernelThread::WarpCall& call);

}  // namespace xk
