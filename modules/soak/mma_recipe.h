// Tensor heater recipes: which of our kernels loads a card's tensor cores (or, on some cards, its
// ALUs), with what tiles and what memory streaming beside the matrix work. Each architecture and
// role has a default; numbered codes (the die probe's choice, XK_MMA_RECIPE) alter it.
#pragma once

#include <cstdint>

namespace xk {

// What the soak asks the tensor-recipe heater to heat: the die alone, or memory too (the split
// memory window asks MemoryStream).
enum class MmaRole : int32_t { Die = 0, Memory = 1, MemoryStream = 2 };

// The kernel family of a recipe. Register-MMA kernels are 1 and 4 to 10, wgmma/tcgen05 2 and 3, the
// ALU kernels 11 to 19.
enum class MmaKernel : int32_t {
  None = 0,
  Mma0 = 1,
  Wgmma = 2,
  Tcgen05 = 3,
  MmaK4 = 4,
  Mma1 = 5,
  Mma2 = 6,
  Mma5 = 7,
  Mma3 = 8,
  Mma4 = 9,
  MmaK8 = 10,
  AluChainFF = 11,
  AluChainTF = 12,
  AluChainFT = 13,
  AluChainTT = 14,
  AluMixF = 15,
  AluMixT = 16,
  AluChaos = 17,
  AluShared2 = 18,
  AluShared0 = 19,
};

struct MmaRecipe {
  int32_t id = 0;  // 0 = no recipe; the heater's recipe code
  MmaKernel kernel = MmaKernel::None;
  int32_t blocks_per_sm = 2;
  int32_t tiles = 0;      // tiles per block: sizes the operands and multiplies the FLOP count
  int32_t tile_n = 0;     // N of the wgmma/tcgen05 tile
  bool per_cta_operands = false;
  int32_t mma_repeat = 0;  // FLOP multiplier of the wgmma/tcgen05 recipes, taken as at least 1
  int32_t min_iters = 0;   // floor of the calibrated iteration count (not for ALU kernels)
  int32_t stream_warps = 0;  // warps per block streaming a 16 MiB staged slice each
  int32_t slice_warps = 0;   // warps per block working a 16 KiB staged slice each
  bool staged_out = false;
  bool wide_operands = false;
  bool short_k_only = false;    // the 7.5 default: only the short-K and ALU codes apply
  bool alu_switchable = false;  // the 8.9 default: table and ALU codes may still change it
};

bool isAluKernel(MmaKernel kernel);
bool isRegisterMmaKernel(MmaKernel kernel);

// The default recipe of a compute capability and role; kernel None when there is none.
MmaRecipe defaultMmaRecipe(int32_t major, int32_t minor, MmaRole role);
// The recipe altered by one code, decided by its current id; unchanged when the code means nothing.
MmaRecipe applyRecipeCode(MmaRecipe recipe, int32_t code);
// Each comma-separated piece of `codes` (leading digits; none = code 0) applied in turn; null or
// empty leaves the recipe as it is.
MmaRecipe applyRecipeCodes(MmaRecipe recipe, const char* codes);

// The default recipe with a requested code (the die probe's choice; 0 none) applied where it may be:
// 20 on the 12.0 default (id 10), 42 on the 7.5 default (id 37). Any other request is ignored.
MmaRecipe requestedMmaRecipe(int32_t major, int32_t minor, MmaRole role, int32_t requested);

}  // namespace xk
