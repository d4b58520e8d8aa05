#include "hal/sim/sim_warp.h"

#include <algorithm>
#include <cstdio>

#include "hal/sim/sim_mma.h"

namespace xk {

using WarpOp = KernelThread::WarpOp;

const char* warpOpName(WarpOp op) {
  switch (op) {
    case WarpOp::kShflIdx: return "shfl_sync";
    case WarpOp::kShflUp: return "shfl_up_sync";
    case WarpOp::kShflDown: return "shfl_down_sync";
    case WarpOp::kShflXor: return "shfl_xor_sync";
    case WarpOp::kBallot: return "ballot_sync";
    case WarpOp::kAny: return "any_sync";
    case WarpOp::kAll: return "all_sync";
    case WarpOp::kSyncwarp: return "syncwarp";
    case WarpOp::kMma: return "mma";
  }
  return "warp collective";
}

namespace {

// The source lane of `lane` for a shuffle, by the instruction's segment rule: the segment of a
// width w is the aligned run of w lanes holding the lane; `own` is set when the lane keeps its
// own value.
uint32_t shuffleSource(WarpOp op, uint32_t lane, uint32_t operand, uint32_t width, bool* own) {
  const uint32_t seg_mask = kWarpLanes - width;  // the lane bits that name the segment
  const uint32_t min_lane = lane & seg_mask;
  const uint32_t max_lane = min_lane | (kWarpLanes - 1 - seg_mask);
  int64_t j = 0;
  bool valid = false;
  switch (op) {
    case WarpOp::kShflIdx:
      j = min_lane | (operand & ~seg_mask & (kWarpLanes - 1));
      valid = j <= max_lane;
      break;
    case WarpOp::kShflUp:
      j = int64_t{lane} - operand;
      valid = j >= min_lane;
      break;
    case WarpOp::kShflDown:
      j = int64_t{lane} + operand;
      valid = j <= max_lane;
      break;
    case WarpOp::kShflXor:
      j = lane ^ (operand & (kWarpLanes - 1));
      valid = j <= max_lane;
      break;
    default:
      break;
  }
  *own = !valid;
  return valid ? static_cast<uint32_t>(j) : lane;
}

}  // namespace

std::string checkWarpCall(const KernelThread::WarpCall& call) {
  if (warpCallWellFormed(call)) return {};
  char text[96];
  std::snprintf(text, sizeof text, "width %u is not a power of two from 1 to 32", call.width);
  return text;
}

std::string describeWarpCall(const KernelThread::WarpCall& c) {
  char text[320];
  const char* name = c.op == WarpOp::kMma ? simMmaName(c.mma) : warpOpName(c.op);
  std::snprintf(text, sizeof text, "%s%s (mask 0x%08x) at %s:%u", name,
                c.op == WarpOp::kMma && c.satfinite ? " satfinite" : "", c.mask, c.file, c.line);
  return text;
}

bool warpCallNames(const KernelThread::WarpCall& call, uint32_t lane, uint32_t wave_lanes) {
  if (call.op == WarpOp::kMma && isAmdMfma(call.mma)) return lane < wave_lanes;
  return lane < kWarpLanes && (call.mask >> lane & 1);
}

std::string completeWarpMatrix(MmaKind kind, bool satfinite, std::span<const SimMmaLane> regs, uint32_t wave_lanes,
                               int cc, const SimAmdMatrixUnit* amd) {
  if (isAmdMma(kind) && regs[0].stride != 1) return std::string(simAmdMmaName(kind)) + " takes each lane's own registers";
  if (isAmdMfma(kind)) {
    const SimAmdMatrixUnit unit = amd ? *amd : SimAmdMatrixUnit{};
    if (std::string missing = simAmdMmaMissing(kind, unit); !missing.empty()) return missing;
    if (wave_lanes != kMaxWaveLanes) {
      return std::string(simAmdMmaName(kind)) + " needs a 64-lane wavefront; this card's have " +
             std::to_string(wave_lanes) + " lanes";
    }
    return simAmdMfma(kind, regs.first<kMaxWaveLanes>(), unit);
  }
  if (isAmdMma(kind)) return simAmdMma(kind, regs.first<kWarpLanes>(), amd ? *amd : SimAmdMatrixUnit{});
  return simMma(kind, satfinite, regs.first<kWarpLanes>(), cc);
}

std::string completeWarpCollective(KernelThread::WarpCall* const (&lanes)[kMaxWaveLanes], uint32_t wave_lanes,
                                   uint32_t mask, int cc, const SimAmdMatrixUnit* amd) {
  if (lanes[0] && lanes[0]->op == WarpOp::kMma) {
    const uint32_t count = isAmdMfma(lanes[0]->mma) ? std::min(wave_lanes, kMaxWaveLanes) : kWarpLanes;
    SimMmaLane regs[kMaxWaveLanes];
    for (uint32_t i = 0; i < count; ++i) {
      const KernelThread::WarpCall& c = *lanes[i];
      regs[i] = SimMmaLane{c.a, c.b, c.c, c.d, c.meta};
    }
    return completeWarpMatrix(lanes[0]->mma, lanes[0]->satfinite, regs, wave_lanes, cc, amd);
  }
  uint32_t votes = 0;
  for (uint32_t i = 0; i < kWarpLanes; ++i) {
    if ((mask >> i & 1) && lanes[i]->value != 0) votes |= 1u << i;
  }
  for (uint32_t i = 0; i < kWarpLanes; ++i) {
    if (!(mask >> i & 1)) continue;
    KernelThread::WarpCall& c = *lanes[i];
    switch (c.op) {
      case WarpOp::kBallot: c.result = votes; break;
      case WarpOp::kAny: c.result = votes != 0; break;
      case WarpOp::kAll: c.result = votes == mask; break;
      case WarpOp::kSyncwarp: c.result = 0; break;
      default: {
        bool own = false;
        uint32_t src = shuffleSource(c.op, i, c.operand, c.width, &own);
        if (!own && !(mask >> src & 1)) {
          char text[160];
          std::snprintf(text, sizeof text, "lane %u reads lane %u, which is not in the mask 0x%08x", i, src, mask);
          return text;
        }
        c.result = lanes[src]->value;
        break;
      }
    }
  }
  return {};
}

}  // namespace xk
