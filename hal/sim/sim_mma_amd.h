// The AMD wave matrix instructions of the simulated card: WMMA (16 x 16 x 16 on a 32-lane
// wavefront, gfx11 and gfx12) and MFMA (16 x 16 output on a 64-lane wavefront, gfx9). As for the NVIDIA instructions (sim_mma.h), the tiles A, B and C are rebuilt element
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
  // The card-description fault `wrong_fragment_layout`: the card reads the A fragment by another
  // layout than the documented one, so a product through a kernel packed by the documentation
  // comes out wrong. WMMA: as if each lane held a column of A where the documentation gives it a
  // row (and the matching k). MFMA: lane l takes row 15 - l % 16 where the documentation gives it
  // row l % 16.
  bool wrong_fragment_layout = false;
};

// The lanes of a wavefront on a card of target `gfx`: 64 on the gfx9 generations (gfx908, gfx90a,
// gfx94x), 32 on every other card.
uint32_t simWaveLanes(const std::string& gfx);

// The instruction's name ("wmma f16 16x16x16 (gfx11)").
const char* simAmdMmaName(MmaKind kind);

// Computes D for the whole wavefront and writes every lane's D registers (after reading every
// lane's C, so d may be c). Answers empty, or why the instruction has no defined result (the card
// has no such instruction; gfx11 lanes 16-31 that do not repeat the A or B of lanes 0-15).
std::string simAmdMma(MmaKind kind, std::span<const SimMmaLane, 32> lanes, const SimAmdMatrixUnit& unit);

// Empty when the card has the instruction, else why not ("mfma f16 16x16x16 needs gfx908, gfx90a or
// gfx94x; this card is gfx1100").
std::string simAmdMmaMissing(MmaKind kind, const SimAmdMatrixUnit& unit);

// The same for an MFMA instruction over the 64 lanes of the wavefront.
std::string simAmdMfma(MmaKind kind, std::span<const SimMmaLane, 64> lanes, const SimAmdMatrixUnit& unit);

}  // namespace xk
