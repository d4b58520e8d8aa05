// The tensor heater: its launch geometry per recipe, the calibration, the recipe choice on
// simulated cards (image probes, the accumulate rate probe of 12.0 cards) and the refill rhythm.
#include "modules/soak/tensor_heater.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/manual_clock.h"

namespace xk::tensor_heater_test {
namespace {

TEST(MmaHeatGeometry, GridBuffersAndSharedMemoryPerRecipe) {
  const MmaRecipe streaming = defaultMmaRecipe(8, 6, MmaRole::Die);  // recipe 1: 2 streaming warps
  MmaHeatGeometry g = mmaHeatGeometry(streaming, 128, 1536);
  EXPECT_EQ(g.blocks, 256);
  EXPECT_EQ(g.threads, 192);
  EXPECT_EQ(g.staged_words, 256ULL * 2048 * 1024);  // 8 GiB
  EXPECT_EQ(g.a_words, 8ULL * 128);
  EXPECT_EQ(g.smem_bytes, 16400);
  EXPECT_EQ(g.shape.mma_units, 1024);
  EXPECT_EQ(g.shape.staged_mode, 3);
  EXPECT_EQ(g.shape.min_iters, 64);

  const MmaRecipe slices = applyRecipeCode(streaming, 24);  // 2 slice warps, no streaming warps
  g = mmaHeatGeometry(slices, 128, 1536);
  EXPECT_EQ(g.threads, 192);
  EXPECT_EQ(g.staged_words, 256ULL * 2048);

  const MmaRecipe alu = defaultMmaRecipe(8, 9, MmaRole::Die);  // recipe 37
  g = mmaHeatGeometry(alu, 84, 1536);
  EXPECT_EQ(g.blocks, 1008);
  EXPECT_EQ(g.threads, 128);
  EXPECT_EQ(g.a_words + g.b_words + g.staged_words, 0u);
  EXPECT_EQ(g.shape.min_iters, 0);
  g = mmaHeatGeometry(alu, 84, 1024);
  EXPECT_EQ(g.blocks, 84);
  EXPECT_EQ(g.threads, 1024);

  g = mmaHeatGeometry(defaultMmaRecipe(9, 0, MmaRole::Die), 132, 2048);
  EXPECT_EQ(g.a_words, 5120u);
  EXPECT_EQ(g.smem_bytes, 81936);
  EXPECT_EQ(mmaHeatGeometry(defaultMmaRecipe(9, 0, MmaRole::Memory), 132, 2048).smem_bytes, 49168);
}

TEST(MmaHeatGeometry, CalibrationAimsAtTwentyFiveMilliseconds) {
  struct Case {
    int32_t iters;
    double seconds;
    int32_t min_iters;
    int32_t want;
  };
  const Case cases[] = {
      {100, 0.005, 64, 501},
      {100, 0.15, 64, 64},      // 17 measured, the recipe's floor holds
      {100, 0.15, 0, 17},       // ALU kernels have no floor
      {100, 0.0, 64, 100},      // no measurable time: the first guess stays
      {INT_MAX, 1e-9, 0, INT_MAX},  // clamped to the shape's int32
  };
  for (const Case& c : cases)
    EXPECT_EQ(calibratedIterations(c.iters, c.seconds, c.min_iters), c.want) << c.iters << " in " << c.seconds;
}

TEST(TensorHeatKernels, LaunchersFallToTheMiddleInstance) {
  EXPECT_STREQ(tensorHeatKernelFor(3).name, "tensorHeatKernel<4>");
  EXPECT_STREQ(tensorHeatKernelFor(8).name, "tensorHeatKernel<8>");
  EXPECT_STREQ(fp8TensorHeatKernelFor(0).name, "fp8TensorHeatKernel<4>");
  EXPECT_STREQ(wgmmaHeatKernelFor(2).name, "wgmmaHeatKernel<256, false>");
  EXPECT_STREQ(wgmmaHeatKernelFor(3).name, "wgmmaHeatKernel<128, true>");
  EXPECT_STREQ(tcgen05HeatKernelFor(30).name, "tcgen05HeatKernel<false, true>");
  EXPECT_STREQ(tcgen05HeatKernelFor(12).name, "tcgen05HeatKernel<false, false>");
  EXPECT_STREQ(tcgen05HeatKernelFor(16).name, "tcgen05HeatKernel<true, false>");
}

// One simulated card described in JSON, current, with the process clock on the machine's time.
struct JsonCard {
  explicit JsonCard(const std::string& card, const char* machine_fields = "")
      : machine(*parseSimMachineJson(std::string("{") + machine_fields + R"("cards": [)" + card + "]}")),
        process_clock(machine.clock()),
        scoped(process_clock),
        rt(machine.runtime(Vendor::NVIDIA)) {
    rt.setDevice(0);
    rt.getDeviceProperties(&props, 0);
  }
  SimMachine machine;
  SimProcessClock process_clock;
  test::ScopedClock scoped;
  GpuRuntime& rt;
  DeviceProperties props;
};

struct ScopedRecipeOverride {
  explicit ScopedRecipeOverride(const char* v) { setenv("XK_MMA_RECIPE", v, 1); }
  ~ScopedRecipeOverride() { unsetenv("XK_MMA_RECIPE"); }
};

TEST(ChooseMmaRecipe, ImageProbesFindTheDeviceCodeOfTheCard) {
  JsonCard card(R"({"vendor": "nv", "compute_capability": "8.9", "sm_count": 4})");
  {
    TensorHeater heater(card.rt);
    Result<bool> chosen = chooseMmaRecipe(heater, card.props, MmaRole::Die, 0);
    ASSERT_TRUE(chosen.ok()) << chosen.error().context;
    EXPECT_TRUE(*chosen);
    EXPECT_EQ(heater.recipe.id, 37);
    EXPECT_EQ(heater.sm_threads, 1536);
    EXPECT_FALSE(heater.accumulate_probed);
    // The warpgroup and tensor-memory code is not for this card: the runtime refuses it.
    EXPECT_NE(launchWgmmaImageProbe(card.rt, heater.m_sink.get()), 0);
    EXPECT_NE(launchTcgen05ImageProbe(card.rt, heater.m_sink.get()), 0);
    card.rt.getLastError();
    // No recipe for the memory roles on this card: nothing is allocated.
    TensorHeater memory(card.rt);
    Result<bool> none = chooseMmaRecipe(memory, card.props, MmaRole::Memory, 0);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    EXPECT_EQ(memory.m_sink.get(), nullptr);
  }
  EXPECT_TRUE(card.machine.leakReport().empty());
}

TEST(ChooseMmaRecipe, ATwelveZeroCardTakesRecipeTwentyWhenFp32AccumulateKeepsUp) {
  struct Case {
    const char* factor;
    int32_t requested;
    const char* override_codes;
    double ratio;
    int32_t want;
  };
  const Case cases[] = {
      {"1.25", 0, nullptr, 0.80, 20},
      {"1.667", 0, nullptr, 0.60, 10},
      {"1.667", 20, nullptr, 0.60, 20},  // the die probe's choice stands; the probe still runs
      {"1.25", 0, "12", 0.80, 20},       // 12 means nothing to a register-MMA recipe
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.factor) + " requested " + std::to_string(c.requested));
    JsonCard card(std::string(R"({"vendor": "nv", "compute_capability": "12.0", "sm_count": 4, "faults": [)"
                              R"({"kind": "slow_kernel", "kernel": "mmaAccumulateRateProbe<false>", "factor": )") +
                  c.factor + "}]}");
    std::optional<ScopedRecipeOverride> env;
    if (c.override_codes != nullptr) env.emplace(c.override_codes);
    TensorHeater heater(card.rt);
    Result<bool> chosen = chooseMmaRecipe(heater, card.props, MmaRole::Die, c.requested);
    ASSERT_TRUE(chosen.ok()) << chosen.error().context;
    EXPECT_TRUE(*chosen);
    EXPECT_TRUE(heater.accumulate_probed);
    EXPECT_NEAR(heater.accumulate_ratio, c.ratio, 0.01);
    EXPECT_EQ(heater.recipe.id, c.want);
  }
}

TEST(ChooseMmaRecipe, OldCardsHaveNoRecipeAndFailedCallsAreErrors) {
  JsonCard old(R"({"vendor": "nv", "compute_capability": "7.0", "sm_count": 4})");
  TensorHeater none(old.rt);
  Result<bool> chosen = chooseMmaRecipe(none, old.props, MmaRole::Die, 0);
  ASSERT_TRUE(chosen.ok());
  EXPECT_FALSE(*chosen);

  JsonCard failing(R"({"vendor": "nv", "compute_capability": "8.9", "sm_count": 4, "faults": [)"
                   R"({"kind": "call_fails", "call": "cudaMemcpy", "status": 700, "nth": 1}]})");
  {
    TensorHeater heater(failing.rt);
    Result<bool> failed = chooseMmaRecipe(heater, failing.props, MmaRole::Die, 0);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, FailureKind::cuda_error);
    EXPECT_EQ(failed.error().context.rfind("cudaMemcpy(said, m_sink.get(), sizeof said, cudaMemcpyDeviceToHost): ", 0),
              0u)
        << failed.error().context;
    heater.release();
    heater.release();
  }
  EXPECT_TRUE(failing.machine.leakReport().empty());
}

TEST(TensorHeater, StagedBuffersThatDoNotFitAnswerFalse) {
  JsonCard card(R"({"vendor": "nv", "compute_capability": "8.6", "sm_count": 128, "vram_bytes": 4294967296})");
  TensorHeater heater(card.rt);
  ASSERT_TRUE(*chooseMmaRecipe(heater, card.props, MmaRole::Die, 0));
  ASSERT_EQ(heater.recipe.id, 1);
  Result<bool> prepared = heater.prepare(128, nullptr);
  ASSERT_TRUE(prepared.ok()) << prepared.error().context;
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(heater.operand_a.get(), nullptr);
  EXPECT_EQ(heater.staged_in_buf.get(), nullptr);
  EXPECT_NE(heater.m_sink.get(), nullptr);  // kept until release
  EXPECT_EQ(card.rt.getLastError(), 0);
}

TEST(TensorHeater, CalibratesALaunchAndRefillsWhenHalfTheWorkIsDone) {
  JsonCard card(R"({"vendor": "nv", "compute_capability": "12.0", "sm_count": 4})");
  {
    TensorHeater heater(card.rt);
    ASSERT_TRUE(*chooseMmaRecipe(heater, card.props, MmaRole::Die, 0));
    GpuStream stream = nullptr;
    ASSERT_EQ(card.rt.streamCreateWithFlags(&stream, 1), 0);
    Result<bool> prepared = heater.prepare(4, stream);
    ASSERT_TRUE(prepared.ok()) << prepared.error().context;
    ASSERT_TRUE(*prepared);
    EXPECT_GT(heater.tflop_per_launch, 0);
    EXPECT_EQ(heater.launch_args.sink, heater.m_sink.get());
    EXPECT_EQ(heater.launch_args.c, nullptr);

    // One launch lasts about 25 ms of card time.
    const int64_t t0 = clock().nowNs();
    heater.launch();
    ASSERT_EQ(card.rt.streamSynchronize(stream), 0);
    EXPECT_NEAR(static_cast<double>(clock().nowNs() - t0) / 1e6, 25, 3);

    EXPECT_TRUE(heater.needsRefill());  // not armed
    heater.refill();
    EXPECT_FALSE(heater.needsRefill());
    ASSERT_EQ(card.rt.eventSynchronize(heater.m_half_done), 0);
    EXPECT_TRUE(heater.needsRefill());
    EXPECT_NE(card.rt.streamQuery(stream), 0);  // the other four are still queued
    ASSERT_EQ(card.rt.streamSynchronize(stream), 0);

    heater.release();
    heater.release();
    EXPECT_EQ(heater.m_half_done, nullptr);
    EXPECT_EQ(heater.m_sink.get(), nullptr);
    card.rt.streamDestroy(stream);
  }
  EXPECT_TRUE(card.machine.leakReport().empty());
}

}  // namespace
}  // namespace xk::tensor_heater_test
