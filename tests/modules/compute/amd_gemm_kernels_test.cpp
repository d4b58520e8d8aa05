// The AMD GEMM kernels in the program's code objects: a wave matrix or matrix-core tile kernel runs
// its instruction on the targets that have it and traps on the others, so a card without the
// instruction fails the launch instead of computing something else.
#include "modules/compute/amd_gemm_kernels.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/child_process.h"
#include "tests/support/temp_dir.h"

#ifdef XK_HAVE_HIP
namespace xk::hip_kernels {
std::span<const HipCodeObject> program();
}
#endif

namespace xk::amd_mma::amd_gemm_kernels_test {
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

// The instructions of one kernel in the disassembly of the code object at `path`.
std::string kernelListing(const std::string& path, const std::string& kernel) {
  std::string objdump = XK_HIP_READELF;
  objdump.replace(objdump.rfind("readelf"), 7, "objdump");
  int32_t code = -1;
  const std::string listing =
      runCaptured({objdump, "-d", "--no-show-raw-insn", "--disassemble-symbols=" + kernel, path}, &code);
  EXPECT_EQ(code, 0) << listing;
  const size_t begin = listing.find("<" + kernel + ">:");
  return begin == std::string::npos ? std::string() : listing.substr(begin);
}

std::string kernelListing(const HipCodeObject& object, const std::string& kernel, const test::TempDir& dir) {
  return kernelListing(dir.write(std::string(object.target) + ".co",
                                 std::string(reinterpret_cast<const char*>(object.begin),
                                             static_cast<size_t>(object.end - object.begin))),
                       kernel);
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

// The program carries RDNA targets only, none of which has the matrix-core instructions: every
// MFMA tile kernel is there and traps.
TEST(AmdGemmKernels, MatrixCoreTileKernelsTrapOnEveryTargetTheProgramCarries) {
  const char* kernels[] = {"gemmTileMfmaF32",   "gemmTileMfmaF16",   "gemmTileMfmaBf16", "gemmTileMfmaBf16K8",
                           "gemmTileMfmaI8K16", "gemmTileMfmaI8K32", "gemmTileMfmaFp8"};
  test::TempDir dir;
  for (const HipCodeObject& o : hip_kernels::program()) {
    for (const char* k : kernels) {
      SCOPED_TRACE(std::string(o.target) + " " + k);
      const std::string listing = kernelListing(o, k, dir);
      ASSERT_FALSE(listing.empty());
      EXPECT_EQ(listing.find("v_mfma"), std::string::npos);
      EXPECT_NE(listing.find("s_trap"), std::string::npos);
    }
  }
}

// The build also compiles the matrix-core kernels alone for the gfx9 targets its hipcc knows
// (code objects the program does not carry): each runs its instruction on the targets that have it
// and traps on the others.
TEST(AmdGemmKernels, MatrixCoreTileKernelsRunTheirInstructionOnTheGfx9TargetsThatHaveIt) {
  const std::string targets = XK_HIP_WAVE64_TARGETS;
  if (targets.empty()) GTEST_SKIP() << "this hipcc knows no gfx9 target";
  const struct {
    const char* kernel;
    const char* gfx908;  // the instruction on each target, null where it traps
    const char* gfx90a;
    const char* gfx94x;
  } kernels[] = {
      {"gemmTileMfmaF32", "v_mfma_f32_16x16x4f32", "v_mfma_f32_16x16x4f32", "v_mfma_f32_16x16x4f32"},
      {"gemmTileMfmaF16", "v_mfma_f32_16x16x16f16", "v_mfma_f32_16x16x16f16", "v_mfma_f32_16x16x16f16"},
      {"gemmTileMfmaBf16", nullptr, "v_mfma_f32_16x16x16bf16_1k", "v_mfma_f32_16x16x16_bf16"},
      {"gemmTileMfmaBf16K8", "v_mfma_f32_16x16x8bf16", "v_mfma_f32_16x16x8bf16", nullptr},
      {"gemmTileMfmaI8K16", "v_mfma_i32_16x16x16i8", "v_mfma_i32_16x16x16i8", nullptr},
      {"gemmTileMfmaI8K32", nullptr, nullptr, "v_mfma_i32_16x16x32_i8"},
      {"gemmTileMfmaFp8", nullptr, nullptr, "v_mfma_f32_16x16x32_fp8_fp8"},
  };
  std::istringstream words(targets);
  for (std::string target; words >> target;) {
    const std::string path = std::string(XK_HIP_WAVE64_DIR) + "/" + target + ".co";
    for (const auto& k : kernels) {
      SCOPED_TRACE(target + " " + k.kernel);
      const char* instruction = target == "gfx908" ? k.gfx908 : target == "gfx90a" ? k.gfx90a : k.gfx94x;
      const std::string listing = kernelListing(path, k.kernel);
      ASSERT_FALSE(listing.empty());
      if (instruction != nullptr) {
        EXPECT_NE(listing.find(instruction), std::string::npos) << listing;
      } else {
        EXPECT_EQ(listing.find("v_mfma"), std::string::npos);
        EXPECT_NE(listing.find("s_trap"), std::string::npos);
      }
    }
  }
}

#endif

}  // namespace
}  // namespace xk::amd_mma::amd_gemm_kernels_test
