// The AMD wave matrix instructions of the simulated card (WMMA, 16 x 16 x 16 on a 32-lane
// wavefront). As for the NVIDIA instructions (sim_mma.h), the tiles A, B and C are rebuilt element
// by element from the lanes' registers with the instruction's documented fragment layout (written
// here once per generation, independently of any kernel's packing), multiplied, and D is scattered
// back the same way. Integer forms take signed operands and wrap in 32 bits; floating-point forms
// add the exact products to C and round once to f32 (the card's order of summation is not
// documented; every product of small integers comes out exact either way).
#pragma once

#include <string>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_mma.h"

namespace xk {

// The matrix unit of a simulated AMD card.
struct SimAmdMatrixUnit {
  std::string gfx;  // the card's target name ("gfx1100")
  // The card-description fault `wrong_fragment_layout`: the card reads the A fragment as if each
  // lane held a column of A where the documented layout gives it a row (and the matching k), so a
  // product through a kernel packed by the documentation comes out wrong.
  bool wrong_fragment_layout = false;
};

// The instruction's name ("wmma f16 16x16x16 (gfx11)").
const char* simAmdMmaName(MmaKind kind);

// Computes D for the whole wavefront and writes every lane's D registers (after reading every
// lane's C, so d may be c). Answers empty, or why the instruction has no defined result (the card
// has no such instruction; gfx11 lanes 16-31 that do not repeat the A or B of lanes 0-15).
std::string simAmdMma(MmaKind kind, const SimMmaLane (&lanes)[32], const SimAmdMatrixUnit& unit);

}  // namespace xk
