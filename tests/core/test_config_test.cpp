#include "core/test_config.h"

#include <gtest/gtest.h>

namespace xk::test_config_test {
namespace {

TEST(TestConfig, Defaults) {
  TestConfig c;
  EXPECT_EQ(c.buffer_bytes, 268435456u);
  EXPECT_EQ(c.nccl_message_bytes, 67108864u);
  EXPECT_EQ(c.soak_seconds, 15);
  EXPECT_EQ(c.vram_fraction, 0.98);
  EXPECT_EQ(c.selftest_iters, 4096);
  EXPECT_EQ(c.gemm_n, 1024);
  EXPECT_EQ(c.heat_blocks_per_sm, 8);
  EXPECT_EQ(c.gemm_streams_count, 1);
  EXPECT_TRUE(c.load_hbm && c.load_gemm && c.load_auto);
  EXPECT_FALSE(c.load_compute || c.load_tensor || c.load_tensor_fp8 || c.load_fp64 || c.load_copy ||
               c.load_raytrace || c.load_gfx || c.load_mma || c.load_mma_mem);
  EXPECT_EQ(static_cast<int>(c.selected_vendor), 3);
  EXPECT_FALSE(c.gemm_exact_seed.has_value());
  EXPECT_FALSE(c.should_stop);
  EXPECT_FALSE(c.device_probe);
}

TEST(TestConfig, CopiesCloneHooks) {
  bool stop = true;
  TestConfig source;
  source.run_id = "r1";
  source.should_stop = [&] { return stop; };
  TestConfig copy = source;
  EXPECT_TRUE(copy.should_stop());
  copy.should_stop = [] { return false; };
  copy.run_id = "r2";
  EXPECT_TRUE(source.should_stop());
  EXPECT_EQ(source.run_id, "r1");
}

}  // namespace
}  // namespace xk::test_config_test
