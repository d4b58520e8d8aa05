#include "modules/common/sm_check_kernel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"

namespace xk::sm_check_kernel_test {
namespace {

TEST(SmCheckChains, ReferenceWordsByIterations) {
  struct Case {
    int32_t iterations;
    uint64_t integer;
    uint32_t fma;
    uint32_t round;
  };
  const Case cases[] = {
      {-1, 0x9E3779B97F4A7C15ull, 0x3F800000u, 0x3F19999Au},
      {0, 0x9E3779B97F4A7C15ull, 0x3F800000u, 0x3F19999Au},
      {1, 0x0B368C2F96CEEF29ull, 0x40400000u, 0xBFB147AEu},
      {2, 0xB206F616BBD43578ull, 0x41200000u, 0x400A205Cu},
      {3, 0x45637DDFC8208405ull, 0x42240000u, 0x3FAD6726u},
      {4096, 0x42A7A199AA27A4FCull, 0x40400000u, 0xBF913AE2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    EXPECT_EQ(expectedIntegerChainWord(c.iterations), c.integer);
    EXPECT_EQ(expectedFmaChainWord(c.iterations), c.fma);
    EXPECT_EQ(roundChainWord(c.iterations, -1, 0), c.round);
    // The kernel's loop of both chains ends on the same two words.
    const SmChainWords both = smChainsRun(c.iterations);
    EXPECT_EQ(both.integer, c.integer);
    EXPECT_EQ(both.fma, c.fma);
  }
  EXPECT_EQ(bitsFloat(kRoundChainAddendBits), -1.145f);
  // One flipped bit at the middle step survives to the end of the chain.
  EXPECT_EQ(roundChainWord(4096, 2048, 0x1), 0xBF373B53u);
}

// One simulated card and the counters of one launch.
class SmCheckLaunch : public ::testing::Test {
 protected:
  // `card`: the members of a JSON card beside "vendor".
  void machine(const std::string& card) {
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", )" + card + "}]}");
    ASSERT_TRUE(spec.ok()) << spec.error().context;
    m_machine = std::make_unique<SimMachine>(spec.value());
  }
  GpuRuntime& rt() { return m_machine->runtime(Vendor::NVIDIA); }

  // Counters for `slots` SM slots, zeroed, and the wrong-word pair seeded as the module seeds it.
  SmCheckArgs args(uint32_t slots, int32_t iterations) {
    EXPECT_EQ(rt().malloc(&m_mem, 4096), 0);
    EXPECT_EQ(rt().memset(m_mem, 0, 4096), 0);
    auto* w = static_cast<uint32_t*>(m_mem);
    m_slots = slots;
    SmCheckArgs a{};
    a.expected_integer = expectedIntegerChainWord(iterations);
    a.expected_fma = expectedFmaChainWord(iterations);
    a.iterations = iterations;
    a.exec = w;
    a.fail = w + 64;
    a.sm_slots = slots;
    a.hits = w + 128;
    a.round = SmCheckRound{roundChainWord(iterations, -1, 0), w + 192, 0, 0, w + 256, w + 257, w + 258};
    const uint32_t seed[2] = {0xFFFFFFFFu, 0};
    EXPECT_EQ(rt().memcpy(w + 257, seed, sizeof seed, CopyKind::HostToDevice), 0);
    return a;
  }
  struct Counts {
    std::vector<uint32_t> exec, fail, round_fail;
    uint32_t hits = 0, round_hits = 0, low = 0, high = 0;
  };
  Counts read() {
    std::vector<uint32_t> w(1024);
    EXPECT_EQ(rt().memcpy(w.data(), m_mem, 4096, CopyKind::DeviceToHost), 0);
    Counts c;
    c.exec.assign(w.begin(), w.begin() + m_slots);
    c.fail.assign(w.begin() + 64, w.begin() + 64 + m_slots);
    c.round_fail.assign(w.begin() + 192, w.begin() + 192 + m_slots);
    c.hits = w[128];
    c.round_hits = w[256];
    c.low = w[257];
    c.high = w[258];
    return c;
  }
  void run(uint32_t grid, const SmCheckArgs& a) {
    launchSmCheck(rt(), grid, kSmCheckBlockThreads, a);
    ASSERT_EQ(rt().getLastError(), 0);
    ASSERT_EQ(rt().deviceSynchronize(), 0);
  }
  void TearDown() override {
    if (m_mem) rt().free(m_mem);
  }

  std::unique_ptr<SimMachine> m_machine;
  void* m_mem = nullptr;
  uint32_t m_slots = 0;
};

TEST_F(SmCheckLaunch, EveryThreadOfAHealthyCardPassesEveryChain) {
  machine(R"("sm_count": 4)");
  run(4 * kSmCheckBlocksPerSm, args(4, 64));
  const Counts c = read();
  EXPECT_EQ(c.exec, (std::vector<uint32_t>{16, 16, 16, 16}));
  EXPECT_EQ(c.fail, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(c.round_fail, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(c.low, 0xFFFFFFFFu);
  EXPECT_EQ(c.high, 0u);
}

TEST_F(SmCheckLaunch, ABlockOnAnSmIdAtOrAboveTheSlotsCountsNowhere) {
  machine(R"("sm_count": 4, "sm_ids": [0, 1, 2, 5])");
  SmCheckArgs a = args(4, 16);
  a.inject_sm = 5;  // no slot for it: nothing is injected either
  a.inject_mask = 1;
  run(8, a);
  const Counts c = read();
  EXPECT_EQ(c.exec, (std::vector<uint32_t>{2, 2, 2, 0}));
  EXPECT_EQ(c.fail, (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(c.hits, 0u);
}

TEST_F(SmCheckLaunch, InjectionsFailThreadZeroOfEveryBlockOnTheirSmOnlyOnce) {
  struct Case {
    const char* name;
    bool integer, rounding;
    uint32_t fail, round_fail;  // on SM 2
  };
  const Case cases[] = {
      {"integer", true, false, 4, 0},
      {"rounding", false, true, 0, 4},
      {"both", true, true, 4, 0},  // a thread that failed the exact checks is not counted again
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    machine(R"("sm_count": 3)");
    SmCheckArgs a = args(3, 32);
    if (k.integer) {
      a.inject_sm = 2;
      a.inject_mask = 0xff00;
    }
    if (k.rounding) {
      a.round.inject_sm = 2;
      a.round.inject_mask = 0x800000;
    }
    run(12, a);
    const Counts c = read();
    EXPECT_EQ(c.exec, (std::vector<uint32_t>{4, 4, 4}));
    EXPECT_EQ(c.fail, (std::vector<uint32_t>{0, 0, k.fail}));
    EXPECT_EQ(c.round_fail, (std::vector<uint32_t>{0, 0, k.round_fail}));
    EXPECT_EQ(c.hits, k.integer ? 4u : 0u);
    EXPECT_EQ(c.round_hits, k.rounding ? 4u : 0u);
    // The flipped chain's word moves the wrong-word pair, whether or not the thread failed before.
    const uint32_t wrong = roundChainWord(32, 16, 0x800000);
    EXPECT_EQ(c.low, k.rounding ? wrong : 0xFFFFFFFFu);
    EXPECT_EQ(c.high, k.rounding ? wrong : 0u);
    rt().free(m_mem);
    m_mem = nullptr;
  }
}

TEST_F(SmCheckLaunch, AMiscomputingSmFailsEveryThreadItRuns) {
  machine(R"("sm_count": 4, "faults": [{"kind": "sm_miscompute", "kernel": "smCheckKernel", "sm": 3, "xor": 64}])");
  run(8, args(4, 16));
  const Counts c = read();
  EXPECT_EQ(c.fail, (std::vector<uint32_t>{0, 0, 0, 2 * kSmCheckBlockThreads}));
  EXPECT_EQ(c.round_fail, (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(SmCheckLaunch, TheSoaksLaunchRunsNoRoundingChainAndRefusesABlockTheTileCannotHold) {
  machine(R"("sm_count": 2)");
  const SmCheckArgs a = args(2, 8);
  launchSmCheckKernel(rt(), 4, kSmCheckBlockThreads, a.expected_integer, a.expected_fma, 8, a.exec, a.fail, 2, 1,
                      0x1, a.hits);
  ASSERT_EQ(rt().getLastError(), 0);
  ASSERT_EQ(rt().deviceSynchronize(), 0);
  Counts c = read();
  EXPECT_EQ(c.exec, (std::vector<uint32_t>{2, 2}));
  EXPECT_EQ(c.fail, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(c.hits, 2u);
  EXPECT_EQ(c.round_hits, 0u);
  EXPECT_EQ(c.low, 0xFFFFFFFFu);
  EXPECT_EQ(c.high, 0u);

  for (uint32_t block : {0u, kSmCheckMaxBlock + 1}) {
    launchSmCheckKernel(rt(), 4, block, a.expected_integer, a.expected_fma, 8, a.exec, a.fail, 2, 0, 0, a.hits);
    EXPECT_EQ(rt().getLastError(), gpu_status::kInvalidConfiguration) << block;
    ASSERT_EQ(rt().deviceSynchronize(), 0);
    EXPECT_EQ(read().exec, (std::vector<uint32_t>{2, 2})) << block;
  }
}

TEST_F(SmCheckLaunch, TheSlotCountKernelReadsTheIdCountWithItsGaps) {
  machine(R"("sm_count": 4, "sm_ids": [0, 1, 2, 9])");
  SmCheckArgs unused = args(1, 0);
  (void)unused;
  auto* out = static_cast<uint32_t*>(m_mem);
  ASSERT_EQ(rt().launch(kSmSlotCountKernel, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, SmSlotCountArgs{out}), 0);
  ASSERT_EQ(rt().deviceSynchronize(), 0);
  uint32_t n = 0;
  ASSERT_EQ(rt().memcpy(&n, out, 4, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(n, 10u);
}

}  // namespace
}  // namespace xk::sm_check_kernel_test
