// The soak heaters' shapes and sizes, and their launches on a simulated card.
#include "modules/soak/kernels/soak_heaters.h"

#include <gtest/gtest.h>

#include <vector>

#include "modules/common/hbm_read.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::soak_heaters_test {
namespace {

TEST(SoakHeaters, LaunchShapes) {
  EXPECT_EQ(heaterBlocksPerSm(0, false) * 82, 1312);
  EXPECT_EQ(heaterBlocksPerSm(0, true), 1);
  EXPECT_EQ(heaterBlocksPerSm(3, true), 3);
  EXPECT_EQ(memoryHeaterBlocksPerSm(0, false, 1, 82) * 82, 3362);
  EXPECT_EQ(memoryHeaterBlocksPerSm(0, false, 1, 20) * 20, 320);
  EXPECT_EQ(memoryHeaterBlocksPerSm(0, false, 1, 170), 64);
  EXPECT_EQ(memoryHeaterBlocksPerSm(0, false, 0, 82), 16);
  EXPECT_EQ(memoryHeaterBlocksPerSm(0, true, 1, 82), 1);
  EXPECT_EQ(memoryHeaterBlocksPerSm(2, false, 1, 82), 2);
}

// The share of a card a heater launch draws: the plain FP32 heater's by its threads, the
// matrix-product form's by its threads' sixteen accumulator chains each, so the power window's two
// blocks an SM load the whole card where they had drawn a quarter of it.
TEST(SoakHeaters, TheMatrixProductFormLoadsTheCardByItsChains) {
  KernelRates card;
  card.sm_count = 128;
  LaunchShape power_window;
  power_window.grid = Dim3{2 * 128, 1, 1};
  power_window.block = Dim3{256, 1, 1};
  EXPECT_DOUBLE_EQ(heaterLoad<100>(nullptr, power_window, card), 0.25);
  EXPECT_DOUBLE_EQ(sgemmFormLoad(nullptr, power_window, card), 1.0);
  LaunchShape one_block;
  one_block.grid = Dim3{1, 1, 1};
  one_block.block = Dim3{256, 1, 1};
  EXPECT_DOUBLE_EQ(sgemmFormLoad(nullptr, one_block, card), 256.0 * 16 / (2048.0 * 128));
}

TEST(SoakHeaters, MemoryHeaterBuffersFromTheBudget) {
  EXPECT_EQ(memoryHeaterMiB(0, true, 24ULL << 30, 0), 6144u);
  EXPECT_EQ(memoryHeaterMiB(0, true, 3ULL << 30, 0), 1024u);
  EXPECT_EQ(memoryHeaterMiB(0, false, 24ULL << 30, 0), 1024u);
  EXPECT_EQ(memoryHeaterMiB(0, true, 80ULL << 30, 0), 8192u);
  EXPECT_EQ(memoryHeaterMiB(0, true, 80ULL << 30, 1), 20480u);
  EXPECT_EQ(memoryHeaterMiB(0, true, 400ULL << 30, 1), 32768u);
  EXPECT_EQ(memoryHeaterMiB(512, true, 24ULL << 30, 0), 512u);
}

TEST(SoakHeaters, SmSlotsFromTheMeasuredCount) {
  EXPECT_EQ(smSlotsFrom(132, true, 140), 140u);
  EXPECT_EQ(smSlotsFrom(132, true, 4097), 132u);
  EXPECT_EQ(smSlotsFrom(132, true, 5000), 132u);
  EXPECT_EQ(smSlotsFrom(132, true, 100), 132u);
  EXPECT_EQ(smSlotsFrom(132, false, 140), 132u);
}

TEST(SoakHeaters, UnlistedTemplateValuesFallToTheMiddleInstance) {
  EXPECT_STREQ(hbmHeatKernelFor(10).name, "hbmHeatKernelMlp8");
  EXPECT_STREQ(hbmHeatKernelFor(16).name, "hbmHeatKernelMlp16");
  EXPECT_STREQ(hbmReadKernelFor(10).name, "hbmReadKernel");
  EXPECT_STREQ(hbmReadKernelFor(4).name, "hbmReadKernelMlp4");
}

// A heater launch lasts its work over the card's rates, read from the card's own events, queued
// behind a longer launch: the host's delays around the launch run the machine's clock on a thousand
// times faster, and are no part of the launch. Its simulated form answers for its first thread
// alone (the host reads nothing back from a heater), so the grid's half a million threads are no
// host work on any heater: the runner runs only the blocks such a form names.
TEST(SoakHeaters, AHeaterLaunchLastsItsWorkOnTheCardsClock) {
  SimCardSpec spec = simCardDefaults(Vendor::NVIDIA, 0);
  spec.sm_count = 128;
  spec.fp32_tflops = 80;
  SimMachineSpec machine_spec;
  machine_spec.clock_scale = 1000;
  machine_spec.cards.push_back(spec);
  SimMachine machine(machine_spec);
  GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
  ASSERT_EQ(rt.setDevice(0), 0);
  void* buf = nullptr;
  ASSERT_EQ(rt.malloc(&buf, kHeatBufFloats * sizeof(float)), 0);
  ASSERT_EQ(rt.memset(buf, 0, kHeatBufFloats * sizeof(float)), 0);

  LaunchShape shape;
  shape.grid = Dim3{static_cast<uint32_t>(heaterBlocksPerSm(0, false) * 128), 1, 1};
  shape.block = Dim3{256, 1, 1};
  GpuEvent e0 = nullptr, e1 = nullptr;
  ASSERT_EQ(rt.eventCreate(&e0), 0);
  ASSERT_EQ(rt.eventCreate(&e1), 0);
  ASSERT_EQ(rt.launch(kHeatKernel, shape, HeatArgs{163840, static_cast<float*>(buf), kHeatBufFloats}), 0);
  ASSERT_EQ(rt.eventRecord(e0, nullptr), 0);
  ASSERT_EQ(rt.launch(kHeatKernel, shape, HeatArgs{16384, static_cast<float*>(buf), kHeatBufFloats}), 0);
  ASSERT_EQ(rt.eventRecord(e1, nullptr), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  float card_ms = 0;
  ASSERT_EQ(rt.eventElapsedTime(&card_ms, e0, e1), 0);
  // 16384 x 2^28 x 8 FMA at 80 TFLOP/s: 880 ms of card time.
  EXPECT_NEAR(card_ms, heatWorkPerLaunch(16384, kHeatBufFloats) * 2 / 80e12 * 1e3, 50);
  EXPECT_EQ(rt.eventDestroy(e0), 0);
  EXPECT_EQ(rt.eventDestroy(e1), 0);
  EXPECT_EQ(rt.free(buf), 0);
  for (const KernelInfo* heater : {&kHeatKernel, &kFp64HeatKernel, &kSgemmFormKernel, &kFillSgemmFormOperands,
                                   &kHbmStridingKernel, &hbmHeatKernelFor(4), &hbmHeatKernelFor(8),
                                   &hbmHeatKernelFor(12), &hbmHeatKernelFor(16), &hbmReadKernelFor(4),
                                   &hbmReadKernelFor(12), &hbmReadKernelFor(16)})
    EXPECT_EQ(heater->traits.twin_threads, 1u) << heater->name;
}

TEST(SoakHeaters, ClearingCardMemoryToZeroReadsBackZeros) {
  test::SimNvidiaCard card;
  const size_t bytes = (8u << 20) + 100;
  uint8_t* p = card.upload(std::vector<uint8_t>(bytes, 0xAB));
  ASSERT_EQ(card.rt->memset(p + 3, 0, bytes - 6), 0);
  const std::vector<uint8_t> back = card.download(p, bytes);
  EXPECT_EQ(back[0], 0xAB);
  EXPECT_EQ(back[2], 0xAB);
  EXPECT_EQ(back[bytes - 3], 0xAB);
  size_t nonzero = 0;
  for (size_t i = 3; i < bytes - 3; ++i) nonzero += back[i] != 0;
  EXPECT_EQ(nonzero, 0u);
}

}  // namespace
}  // namespace xk::soak_heaters_test
