#include "modules/soak/mma_recipe.h"

#include <cstdint>
#include <cstdlib>

namespace xk {

namespace {

struct RecipeRow {
  int32_t id;
  MmaKernel kernel;
  int32_t stream_warps;
  int32_t slice_warps;
};

// The recipes reachable by code from a register-MMA or ALU recipe.
const RecipeRow* findRecipeRow(int32_t id) {
  static const RecipeRow kMmaRecipeRows[] = {
      {1, MmaKernel::Mma0, 2, 0},  {9, MmaKernel::Mma1, 2, 0},  {10, MmaKernel::Mma2, 2, 0}, {19, MmaKernel::Mma0, 0, 0},
      {20, MmaKernel::Mma1, 0, 0}, {24, MmaKernel::Mma1, 0, 2}, {25, MmaKernel::Mma3, 0, 0}, {26, MmaKernel::Mma4, 0, 0},
      {27, MmaKernel::Mma1, 1, 0}, {31, MmaKernel::Mma2, 0, 0}, {39, MmaKernel::Mma5, 0, 0},
  };
  for (const RecipeRow& row : kMmaRecipeRows)
    if (row.id == id) return &row;
  return nullptr;
}

// The ALU kernel an ALU code selects; None for any other code.
MmaKernel aluKernelOfCode(int32_t code) {
  switch (code) {
    case 33: return MmaKernel::AluChainFF;
    case 34: return MmaKernel::AluChainTF;
    case 35: return MmaKernel::AluChainFT;
    case 36: return MmaKernel::AluChainTT;
    case 37: return MmaKernel::AluMixF;
    case 38: return MmaKernel::AluMixT;
    case 40: return MmaKernel::AluChaos;
    case 41: return MmaKernel::AluShared2;
    case 42: return MmaKernel::AluShared0;
    default: return MmaKernel::None;
  }
}

bool switchableRegisterKernel(MmaKernel k) {
  return k == MmaKernel::Mma0 || k == MmaKernel::Mma1 || k == MmaKernel::Mma2 || k == MmaKernel::Mma5 ||
         k == MmaKernel::Mma3 || k == MmaKernel::Mma4;
}

}  // namespace

bool isAluKernel(MmaKernel kernel) {
  const int32_t k = static_cast<int32_t>(kernel);
  return k >= 11 && k <= 19;
}

bool isRegisterMmaKernel(MmaKernel kernel) {
  const int32_t k = static_cast<int32_t>(kernel);
  return k == 1 || (k >= 4 && k <= 10);
}

MmaRecipe defaultMmaRecipe(int32_t major, int32_t minor, MmaRole role) {
  MmaRecipe r;
  if (major == 9) {
    r.kernel = MmaKernel::Wgmma;
    r.min_iters = 32;
    if (role == MmaRole::Die) {
      r.id = 2, r.tiles = 2, r.tile_n = 256, r.per_cta_operands = false, r.mma_repeat = 0;
    } else {
      r.id = 3, r.tiles = 64, r.tile_n = 128, r.per_cta_operands = true, r.mma_repeat = 4;
    }
    return r;
  }
  if (major == 10 && (minor == 0 || minor == 3)) {
    r.kernel = MmaKernel::Tcgen05;
    r.tile_n = 256;
    r.min_iters = 32;
    if (role == MmaRole::Die) {
      r.id = 4, r.tiles = 32, r.per_cta_operands = false, r.mma_repeat = 0;
    } else {
      r.id = role == MmaRole::Memory ? 5 : 8;
      r.tiles = 64, r.per_cta_operands = true, r.mma_repeat = 1;
      if (role == MmaRole::MemoryStream) r.stream_warps = 4;
    }
    return r;
  }
  if (major == 8 && minor == 0 && role == MmaRole::MemoryStream) {
    r.kernel = MmaKernel::Mma2, r.id = 21, r.tiles = 8, r.min_iters = 64, r.stream_warps = 2;
    return r;
  }
  if (major < 8) {
    if (major == 7 && minor >= 5 && role == MmaRole::Die) {
      r.kernel = MmaKernel::AluMixF, r.id = 37, r.tiles = 8, r.min_iters = 64, r.short_k_only = true;
    }
    return r;
  }
  if (role != MmaRole::Die) return r;
  r.kernel = MmaKernel::Mma0, r.id = 1, r.tiles = 8, r.min_iters = 64, r.stream_warps = 2;
  if (major == 12 && minor == 0) {
    r.kernel = MmaKernel::Mma2, r.id = 10;
  } else if ((major == 12 && minor == 1) || (major == 8 && minor == 0)) {
    r.kernel = MmaKernel::Mma1, r.id = 20, r.stream_warps = 0;
  } else if (major == 8 && minor == 9) {
    r.kernel = MmaKernel::AluMixF, r.id = 37, r.stream_warps = 0, r.alu_switchable = true;
  }
  return r;
}

MmaRecipe applyRecipeCode(MmaRecipe r, int32_t code) {
  if (r.id == 4) {
    if (code >= 11 && code <= 13) {
      r.id = code;
      r.stream_warps = code == 11 ? 1 : code == 12 ? 2 : 4;
    } else if (code == 29 || code == 30) {
      r.id = code;
      r.wide_operands = code == 30;
    }
    return r;
  }
  if (r.id == 5 || r.id == 8) {
    if (code == 8 || (code >= 14 && code <= 18)) {
      r.id = code;
      r.stream_warps = code == 15 || code == 16 || code == 18 ? 8 : 4;
      r.staged_out = code == 14 || code == 16;
      r.wide_operands = code == 17 || code == 18;
    }
    return r;
  }
  if (r.id >= 21 && r.id <= 23) {
    if (code == 22 || code == 23) {
      r.id = code;
      r.stream_warps = 4;
      r.wide_operands = code == 23;
    }
    return r;
  }
  const MmaKernel alu = aluKernelOfCode(code);
  if (r.short_k_only) {
    if (code == 6) {
      r.kernel = MmaKernel::MmaK4, r.stream_warps = 2;
    } else if (code == 28) {
      r.kernel = MmaKernel::MmaK4, r.stream_warps = 0;
    } else if (code == 32) {
      r.kernel = MmaKernel::MmaK8, r.stream_warps = 0;
    } else if (alu != MmaKernel::None) {
      r.kernel = alu, r.stream_warps = 0;
    } else {
      return r;
    }
    r.id = code;
    return r;
  }
  if (r.alu_switchable || switchableRegisterKernel(r.kernel)) {
    if (alu != MmaKernel::None) {
      r.kernel = alu, r.stream_warps = 0, r.slice_warps = 0, r.alu_switchable = false, r.id = code;
    } else if (const RecipeRow* row = findRecipeRow(code)) {
      r.id = row->id, r.kernel = row->kernel, r.stream_warps = row->stream_warps, r.slice_warps = row->slice_warps;
    }
  }
  return r;
}

MmaRecipe applyRecipeCodes(MmaRecipe recipe, const char* codes) {
  if (codes == nullptr) return recipe;
  const char* p = codes;
  while (*p != '\0') {
    // Leading digits as atoi reads them; a value past int32 means no recipe (code 0).
    const long long code = std::strtoll(p, nullptr, 10);
    recipe = applyRecipeCode(recipe, code > INT32_MAX || code < INT32_MIN ? 0 : static_cast<int32_t>(code));
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return recipe;
}

MmaRecipe requestedMmaRecipe(int32_t major, int32_t minor, MmaRole role, int32_t requested) {
  MmaRecipe r = defaultMmaRecipe(major, minor, role);
  const int32_t default_id = r.id;
  if (requested != 0 && ((default_id == 10 && requested == 20) || (r.short_k_only && default_id == 37 && requested == 42)))
    r = applyRecipeCode(r, requested);
  return r;
}

}  // namespace xk
