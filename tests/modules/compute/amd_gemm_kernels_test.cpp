// The AMD GEMM kernels in the program's code objects: a wave matrix tile kernel runs its
// instruction on the targets that have it and traps on the others, so a card without the
// instruction fails the launch instead of computing something else.
#include "modules/compute/amd_gemm_kernels.h"

#include <gtest/gtest.h>

#include <string>

#include "core/child_process.h"
#include "tests/support/temp_dir.h"

#ifdef XK_HAVE_HIP
namespace xk::hip_kernels {
std::span<const HipCodeObject> program();
}
#endif

namespace xk::amd_mma {
namespace {

TEST(AmdGemmKernels, LaunchShapes) {
  const struct {
    int n, per;
    uint32_t blocks;
  } tiles[] = {{32, 8, 1}, {32, 4, 1}, {64, 8, 2}, {64, 4, 4}, {96, 8, 5}, {96, 4, 9}};
  for (const auto& t : tiles) {
    const LaunchShape s = tileShape(t.n, t.per);
    EXPECT_EQ(s.grid.x, t.blocks) << t.n << " " << t.per;
    EXPECT_EQ(s.block.x, 256u);
  }
  EXPECT_EQ(packI4Shape(32).grid.x, 1u);
  EXPECT_EQ(packI4Shape(32).grid.y, 2u);
  EXPECT_EQ(simtShape(64).grid.x, 4u);
  EXPECT_EQ(simtShape(64).block.y, 16u);
}

#ifdef XK_HAVE_HIP

// The instructions of one kernel in a code object's disassembly.
std::string kernelListing(const HipCodeObject& object, const std::string& kernel, const test::TempDir& dir) {
  const std::string path = dir.write(std::string(object.target) + ".co",
                                     std::string(reinterpret_cast<const char*>(object.begin),
                                                 static_cast<size_t>(object.end - object.begin)));
  std::string objdump = XK_HIP_READELF;
  objdump.replace(objdump.rfind("readelf"), 7, "objdump");
  int32_t code = -1;
  const std::string listing =
      runCaptured({objdump, "-d", "--no-show-raw-insn", "--disassemble-symbols=" + kernel, path}, &code);
  EXPECT_EQ(code, 0) << listing;
  const size_t begin = listing.find("<" + kernel + ">:");
  return begin == std::string::npos ? std::string() : listing.substr(begin);
}

TEST(AmdGemmKernels, Gfx11TileKernelsRunTheirInstructionAndTrapElsewhere) {
  const struct {
    const char* kernel;
    const char* instruction;
  } kernels[] = {{"gemmTileWmma11F16", "v_wmma_f32_16x16x16_f16"},
                 {"gemmTileWmma11Bf16", "v_wmma_f32_16x16x16_bf16"},
                 {"gemmTileWmma11I8", "v_wmma_i32_16x16x16_iu8"},
                 {"gemmTileWmma11I4", "v_wmma_i32_16x16x16_iu4"}};
  test::TempDir dir;
  for (const HipCodeObject& o : hip_kernels::program()) {
    const bool gfx11 = std::string(o.target).rfind("gfx11", 0) == 0;
    for (const auto& k : kernels) {
      SCOPED_TRACE(std::string(o.target) + " " + k.kernel);
      const std::string listing = kernelListing(o, k.kernel, dir);
      ASSERT_FALSE(listing.empty());
      EXPECT_EQ(listing.find(k.instruction) != std::string::npos, gfx11);
      if (!gfx11) {
        EXPECT_NE(listing.find("s_trap"), std::string::npos);
      }
    }
  }
}

#endif

}  // namespace
}  // namespace xk::amd_mma
