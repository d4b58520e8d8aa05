// The warp collectives of the simulated card, computed once every lane of the mask has arrived.
// The lane-selection rules are those of the card's shuffle instruction: a width splits the warp
// into segments; a lane whose source falls outside its segment (or, for shuffles down, up and
// across, past its end) gets its own value back.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_mma_amd.h"

namespace xk {

// The lanes a warp collective's 32-bit mask names, and the lanes of the widest wavefront (gfx9
// cards run 64; their MFMA instructions take the whole wavefront).
inline constexpr uint32_t kWarpLanes = 32;
inline constexpr uint32_t kMaxWaveLanes = 64;

// The collective's name as a kernel writer knows it ("shfl_sync", "ballot_sync", "mma", ...).
const char* warpOpName(KernelThread::WarpOp op);

// Whether `call` is well formed on its own: a shuffle's width is a power of two from 1 to 32.
inline bool warpCallWellFormed(const KernelThread::WarpCall& call) {
  using Op = KernelThread::WarpOp;
  const bool shuffle = call.op == Op::kShflIdx || call.op == Op::kShflUp || call.op == Op::kShflDown ||
                       call.op == Op::kShflXor;
  const uint32_t w = call.width;
  return !shuffle || (w != 0 && w <= kWarpLanes && (w & (w - 1)) == 0);
}

// Empty when `call` is well formed on its own, else why not (a shuffle width that is not a power
// of two from 1 to 32).
std::string checkWarpCall(const KernelThread::WarpCall& call);

// Whether lane `lane` of a wavefront of `wave_lanes` takes part in `call`: every lane of the
// wavefront for an MFMA instruction, else the lanes its 32-bit mask names.
bool warpCallNames(const KernelThread::WarpCall& call, uint32_t lane, uint32_t wave_lanes);

// Fills `result` (for a matrix instruction: the D registers) of every lane the call names.
// `lanes[i]` is lane i's call (all with the same operation and mask; null for lanes it does not
// name); `wave_lanes` is the card's wavefront (32, or 64 on gfx9 cards), `cc` the card's compute
// capability (major·10 + minor, 0 when unknown) and `amd` the matrix unit of an AMD card (null for
// an NVIDIA card). Answers empty, or why the collective has no defined result (a shuffle reading a
// lane outside the mask, a matrix instruction the card lacks).
std::string completeWarpCollective(KernelThread::WarpCall* const (&lanes)[kMaxWaveLanes], uint32_t wave_lanes,
                                   uint32_t mask, int cc, const SimAmdMatrixUnit* amd = nullptr);

// The matrix instruction `kind` of a wavefront from its lanes' registers: `regs[i]` is lane i's,
// for the 64 lanes of the wavefront for an MFMA instruction, else for lanes 0-31. Fills every
// lane's D registers; answers as completeWarpCollective.
std::string completeWarpMatrix(MmaKind kind, bool satfinite, std::span<const SimMmaLane> regs, uint32_t wave_lanes,
                               int cc, const SimAmdMatrixUnit* amd = nullptr);

// The collective's name with its mask and where the body called it, for failure texts.
std::string describeWarpCall(const KernelThread::WarpCall& call);

}  // namespace xk
