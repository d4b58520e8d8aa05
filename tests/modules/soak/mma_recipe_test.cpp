// The tensor heater's recipes: defaults per architecture and role, and the codes that alter them.
#include "modules/soak/mma_recipe.h"

#include <gtest/gtest.h>

namespace xk::mma_recipe_test {
namespace {

TEST(MmaRecipe, DefaultsPerCapabilityAndRole) {
  const struct {
    int major, minor;
    MmaRole role;
    int32_t id;
    MmaKernel kernel;
    int32_t stream_warps;
  } cases[] = {
      {7, 0, MmaRole::Die, 0, MmaKernel::None, 0},
      {7, 4, MmaRole::Die, 0, MmaKernel::None, 0},
      {7, 5, MmaRole::Die, 37, MmaKernel::AluMixF, 0},
      {7, 5, MmaRole::Memory, 0, MmaKernel::None, 0},
      {8, 0, MmaRole::Die, 20, MmaKernel::Mma1, 0},
      {8, 0, MmaRole::Memory, 0, MmaKernel::None, 0},
      {8, 0, MmaRole::MemoryStream, 21, MmaKernel::Mma2, 2},
      {8, 6, MmaRole::Die, 1, MmaKernel::Mma0, 2},
      {8, 7, MmaRole::Die, 1, MmaKernel::Mma0, 2},
      {8, 9, MmaRole::Die, 37, MmaKernel::AluMixF, 0},
      {9, 0, MmaRole::Die, 2, MmaKernel::Wgmma, 0},
      {9, 0, MmaRole::Memory, 3, MmaKernel::Wgmma, 0},
      {9, 0, MmaRole::MemoryStream, 3, MmaKernel::Wgmma, 0},
      {10, 0, MmaRole::Die, 4, MmaKernel::Tcgen05, 0},
      {10, 0, MmaRole::Memory, 5, MmaKernel::Tcgen05, 0},
      {10, 3, MmaRole::MemoryStream, 8, MmaKernel::Tcgen05, 4},
      {10, 1, MmaRole::Die, 1, MmaKernel::Mma0, 2},
      {10, 1, MmaRole::Memory, 0, MmaKernel::None, 0},
      {12, 0, MmaRole::Die, 10, MmaKernel::Mma2, 2},
      {12, 1, MmaRole::Die, 20, MmaKernel::Mma1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " role " << static_cast<int>(c.role));
    const MmaRecipe r = defaultMmaRecipe(c.major, c.minor, c.role);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.kernel, c.kernel);
    EXPECT_EQ(r.stream_warps, c.stream_warps);
    EXPECT_EQ(r.blocks_per_sm, 2);
  }
  const MmaRecipe hopper_die = defaultMmaRecipe(9, 0, MmaRole::Die);
  EXPECT_EQ(hopper_die.tile_n, 256);
  EXPECT_EQ(hopper_die.tiles, 2);
  const MmaRecipe hopper_memory = defaultMmaRecipe(9, 0, MmaRole::Memory);
  EXPECT_EQ(hopper_memory.tile_n, 128);
  EXPECT_EQ(hopper_memory.tiles, 64);
  EXPECT_TRUE(hopper_memory.per_cta_operands);
  EXPECT_EQ(hopper_memory.mma_repeat, 4);
  EXPECT_TRUE(defaultMmaRecipe(7, 5, MmaRole::Die).short_k_only);
  EXPECT_TRUE(defaultMmaRecipe(8, 9, MmaRole::Die).alu_switchable);
}

TEST(MmaRecipe, CodesDecidedByTheCurrentRecipe) {
  const struct {
    int major, minor;
    MmaRole role;
    const char* codes;
    int32_t id;
    MmaKernel kernel;
  } cases[] = {
      {10, 0, MmaRole::Die, "29", 29, MmaKernel::Tcgen05},
      {9, 0, MmaRole::Die, "29", 2, MmaKernel::Wgmma},
      {9, 0, MmaRole::Die, "33", 2, MmaKernel::Wgmma},
      {12, 0, MmaRole::Die, "12", 10, MmaKernel::Mma2},
      {8, 0, MmaRole::Die, "20,34", 34, MmaKernel::AluChainTF},
      {8, 6, MmaRole::Die, "abc", 1, MmaKernel::Mma0},
      {8, 6, MmaRole::Die, "", 1, MmaKernel::Mma0},
      {8, 6, MmaRole::Die, "99999999999", 1, MmaKernel::Mma0},
      {8, 6, MmaRole::Die, "24", 24, MmaKernel::Mma1},
      {8, 9, MmaRole::Die, "39", 39, MmaKernel::Mma5},
      {7, 5, MmaRole::Die, "32", 32, MmaKernel::MmaK8},
      {7, 5, MmaRole::Die, "20", 37, MmaKernel::AluMixF},
      {8, 0, MmaRole::MemoryStream, "23", 23, MmaKernel::Mma2},
      {10, 0, MmaRole::Memory, "16", 16, MmaKernel::Tcgen05},
      {10, 0, MmaRole::Memory, "11", 5, MmaKernel::Tcgen05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    const MmaRecipe r = applyRecipeCodes(defaultMmaRecipe(c.major, c.minor, c.role), c.codes);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.kernel, c.kernel);
  }
  const MmaRecipe e4m3 = applyRecipeCode(defaultMmaRecipe(10, 0, MmaRole::Die), 30);
  EXPECT_TRUE(e4m3.wide_operands);
  const MmaRecipe staged = applyRecipeCode(defaultMmaRecipe(10, 0, MmaRole::Memory), 16);
  EXPECT_EQ(staged.stream_warps, 8);
  EXPECT_TRUE(staged.staged_out);
  EXPECT_EQ(applyRecipeCodes(defaultMmaRecipe(8, 6, MmaRole::Die), nullptr).id, 1);
}

TEST(MmaRecipe, ARequestedCodeAppliesOnlyWhereTheProbeMayChooseIt) {
  EXPECT_EQ(requestedMmaRecipe(7, 5, MmaRole::Die, 42).kernel, MmaKernel::AluShared0);
  EXPECT_EQ(requestedMmaRecipe(12, 0, MmaRole::Die, 42).id, 10);
  EXPECT_EQ(requestedMmaRecipe(12, 0, MmaRole::Die, 20).id, 20);
  EXPECT_EQ(requestedMmaRecipe(8, 6, MmaRole::Die, 20).id, 1);
  EXPECT_EQ(requestedMmaRecipe(7, 5, MmaRole::Die, 0).id, 37);
}

}  // namespace
}  // namespace xk::mma_recipe_test
