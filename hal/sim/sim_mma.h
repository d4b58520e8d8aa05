// The warp matrix instructions of the simulated card. The tiles A, B and C are rebuilt element by
// element from the lanes' registers with the documented fragment layouts (written here once per
// instruction, independently of any kernel's packing), multiplied, and D is scattered back the
// same way. Integer forms are exact (wrapping in 32 bits, or clamped with satfinite); floating-
// point forms follow the card class's instruction model (sim_mma_model.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_mma_model.h"

namespace xk {

// One lane's registers for a matrix instruction: register r of A at a[r * stride] (B, C and D
// alike). Stride 1: each lane's registers side by side. Stride 32 (a warp form's, NVIDIA's dense
// instructions only): the warp's registers register by register, every lane's pointers lane 0's
// plus its lane number.
struct SimMmaLane {
  const uint32_t* a = nullptr;
  const uint32_t* b = nullptr;
  const void* c = nullptr;  // int32_t or float registers
  void* d = nullptr;
  uint32_t meta = 0;  // sparse forms
  uint32_t stride = 1;
};

// The instruction's name ("mma m16n8k32 s8") and the oldest compute capability (major·10 +
// minor) that has it.
const char* simMmaName(MmaKind kind);
int simMmaMinCc(MmaKind kind);

// Computes D for the whole warp and writes every lane's D registers (after reading every lane's
// C, so d may be c). `cc` is the card's compute capability (0: any). Answers empty, or why the
// instruction has no defined result (the card lacks it; sparse metadata that names one element
// twice).
std::string simMma(MmaKind kind, bool satfinite, std::span<const SimMmaLane, 32> lanes, int cc);

}  // namespace xk
