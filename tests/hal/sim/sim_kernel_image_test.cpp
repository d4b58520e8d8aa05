#include "hal/sim/sim_kernel_image.h"

#include <gtest/gtest.h>

namespace xk::sim_kernel_image_test {
namespace {

constexpr const char* kDefaultBuild = "75-real 80-real 86-real 89-real 90-real 100-real 120-real 100-virtual 120-virtual";

// Which code each card loads, as the driver chooses it; binary 0 means "no kernel image".
TEST(SimKernelImage, ACardLoadsTheCodeTheDriverWouldChoose) {
  struct Case {
    const char* archs;
    int major, minor;
    bool force_ptx_jit;
    int binary, ptx;
  };
  const Case cases[] = {
      {kDefaultBuild, 6, 1, false, 0, 0},
      {kDefaultBuild, 7, 0, false, 0, 0},
      {kDefaultBuild, 7, 5, false, 75, 75},
      {kDefaultBuild, 8, 0, false, 80, 80},
      {kDefaultBuild, 8, 7, false, 86, 86},     // an 8.7 card runs the newest 8.x code it can
      {kDefaultBuild, 8, 9, false, 89, 89},
      {kDefaultBuild, 9, 0, false, 90, 90},
      {kDefaultBuild, 10, 3, false, 100, 100},
      {kDefaultBuild, 11, 0, false, 110, 100},  // no 11.x code: compiled from compute_100
      {kDefaultBuild, 12, 0, false, 120, 120},
      {kDefaultBuild, 12, 1, false, 120, 120},  // 12.1 runs the 12.0 code
      // CUDA_FORCE_PTX_JIT=1: PTX or nothing.
      {kDefaultBuild, 8, 6, true, 0, 0},
      {kDefaultBuild, 9, 0, true, 0, 0},
      {kDefaultBuild, 10, 0, true, 100, 100},
      {kDefaultBuild, 12, 1, true, 121, 120},
      // A source built for sm_90a alone.
      {"90a-real", 9, 0, false, 90, 90},
      {"90a-real", 10, 0, false, 0, 0},
      {"90a-real", 8, 9, false, 0, 0},
      {"90a-real", 9, 0, true, 0, 0},
      {"90a-virtual", 10, 0, false, 0, 0},      // 'a' PTX compiles for its own architecture only
      {"100a-real;103a-real", 10, 3, false, 103, 103},
      {"120f-real", 12, 1, false, 120, 120},    // family code runs on the family's later minors
      {"120f-real", 10, 0, false, 0, 0},
      // Both machine code and PTX of one architecture ("86"), and the 'a' code preferred.
      {"86", 8, 9, false, 86, 86},
      {"86", 9, 0, false, 90, 86},
      {"86", 7, 5, false, 0, 0},
      {"90-real;90a-real", 9, 0, false, 90, 90},
      {"all native 8x-real", 9, 0, false, 0, 0},  // nothing there names an architecture
  };
  for (const Case& c : cases) {
    std::optional<LoadedImage> got =
        loadKernelImage(parseCudaArchitectures(c.archs), c.major, c.minor, c.force_ptx_jit);
    std::string what = std::string(c.archs) + " on " + std::to_string(c.major) + "." + std::to_string(c.minor) +
                       (c.force_ptx_jit ? " with CUDA_FORCE_PTX_JIT=1" : "");
    if (c.binary == 0) {
      EXPECT_FALSE(got) << what;
      continue;
    }
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->binary_version, c.binary) << what;
    EXPECT_EQ(got->ptx_version, c.ptx) << what;
    EXPECT_EQ(got->compiled_from_ptx, c.binary != c.ptx || c.force_ptx_jit) << what;
  }
}

TEST(SimKernelImage, TheDriverReadsCudaForcePtxJitAsANumber) {
  struct Case {
    const char* value;
    bool forced;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"2", true}, {"yes", false}};
  for (const Case& c : cases) EXPECT_EQ(forcesPtxJit(c.value), c.forced) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace xk::sim_kernel_image_test
