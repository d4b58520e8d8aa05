// Runs a kernel's CPU twin over a whole launch, block by block, on host threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_clock.h"
#include "hal/sim/sim_mma_amd.h"

namespace xk {

// A miscomputing SM of a launch (the card's sm_miscompute faults of the launched kernel).
struct SimSmMiscompute {
  uint32_t sm = 0;
  uint64_t xor_mask = 0;
  std::string site;  // empty: every fault point
};

struct SimKernelTarget {
  uint32_t sm_count = 1;
  uint64_t clock_khz = 1;
  const SimClock* clock = nullptr;
  int cc = 0;  // compute capability, major·10 + minor (0: unknown); picks the matrix instructions and their model
  std::optional<SimAmdMatrixUnit> amd{};  // an AMD card's matrix unit: its wave matrix instructions
  uint32_t wave_lanes = 32;  // lanes of a wavefront: 32, or 64 on gfx9 cards (simWaveLanes)
  // Released when a thread reads the clock: a kernel that reads time runs in the machine's time,
  // not held at its modelled end.
  SimClockHold* hold = nullptr;
  // The SM ids blocks are placed on, in turn (empty: 0 to sm_count - 1), and the id count the
  // card reports (above the highest id).
  std::vector<uint32_t> sm_ids{};
  uint32_t nsmid = 0;  // 0: sm_count
  uint64_t counter_mask = ~uint64_t{0};  // the cycle counter's width
  // How `smid` names a unit (see KernelThread::unitIdScheme): with scheme 1 the ids above are
  // compute-unit numbers, which a thread reads as the HW_ID1 word of its wave (`simHwId1`).
  uint32_t unit_scheme = 0;
  uint32_t generation = 0;
  uint64_t timer_khz = 0;  // 0: the device timer counts nanoseconds
  uint64_t launch_start_ns = 0;  // where every thread's device timer starts
  // The launch's modelled end, which its hold keeps the machine's clock at: helpers take the grids
  // due first first (sim_grid_helpers.h).
  uint64_t end_ns = 0;
  // twin.memory is also where the threads' loads and stores go (KernelMemory): null, they are not
  // held to a card's memory.
  KernelThread::TwinView twin;
  std::vector<SimSmMiscompute> sm_faults{};
  // Memory outside the card's own that the threads may reach, [at, at + bytes): mapped host memory,
  // a peer's memory the card has access to. Null: none.
  std::function<bool(uintptr_t at, uint64_t bytes)> reaches{};
};

// The HW_ID1 word a wave of an AMD card reads on compute unit `unit` (two per work-group
// processor): the work-group processor, shader array and shader engine numbers that name the
// unit, with the unit's half of the work-group processor in the high SIMD bit, plus fields that
// change from wave to wave (wave slot, low SIMD bit) or say nothing of the unit (the
// double-precision rate). gfx10 has two shader-engine bits, gfx11 three.
uint32_t simHwId1(uint32_t unit, uint32_t wave, uint32_t generation);

// Runs every thread of every block. Blocks are spread over a few host threads (so twins must use
// the atomics of gpu_kernel.h where blocks share data); the threads of a block run one after the
// other (sixteen neighbours at once where the body has a lane form, lane_thread.h), or as fibers
// that meet at each `sync` and warp collective when the kernel has barriers.
// Answers false with the reason in `what` when a twin threw, broke a warp collective's rules, or
// left no thread able to move (a deadlock); `status`, when given, is then the error the card
// answers: gpu_status::kIllegalAddress for a twin's KernelIllegalAddress, else kLaunchFailure.
bool runKernelGrid(const KernelInfo& kernel, const LaunchShape& shape, const void* args, const SimKernelTarget& target,
                   std::string* what, int* status = nullptr);

}  // namespace xk
