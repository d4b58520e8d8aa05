// A simulated SM that miscomputes: values a body passes through `t.faultPoint` come out wrong on
// the faulty SM only, for the named kernel and site only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/runtime/kernel_source.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_sm_miscompute_test {
namespace {

// Runs one kernel on a simulated four-SM card whose JSON spec carries sm_miscompute faults, then
// checks that the stored values have the expected bits flipped on SM 2 and are exact elsewhere.
// The body also stores the SM each block ran on, so the host can tell which blocks should differ.
// A second test has the spec parser refuse faults that lack a usable SM or mask.
struct PointArgs {
  uint64_t* wide;  // one per block
  float* narrow;   // one per block
  uint32_t* sm;    // one per block
};
// One of the block's 32 threads writes, so each slot has a single writer. The SM number skips the
// fault point, so no mask reaches the value the host sorts blocks by.
void pointTwin(KernelThread& t, const PointArgs& a) {
  if (t.threadIdx.x != 0) return;
  a.wide[t.blockIdx.x] = t.faultPoint(uint64_t{0x1000}, "wide");
  a.narrow[t.blockIdx.x] = t.faultPoint(1.0f, "narrow");
  a.sm[t.blockIdx.x] = t.smid();
}
const KernelInfo kPoint = makeKernel<PointArgs, pointTwin>("pointKernel", nullptr);

TEST(SimSmMiscompute, OnlyBlocksOnTheFaultySmSeeTheirFaultPointsFlipped) {
  struct Case {
    const char* name;
    const char* faults;  // the card's "faults" member
    // Bits that must differ, 0 for none. The mask 4294967304 is 0x100000008: the wide value takes
    // all of it, the float only the low 32 bits, 0x8. Two faults on one SM combine by XOR, so
    // masks 3 and 1 leave 2.
    uint64_t wide_flip;  // on SM 2
    uint32_t narrow_flip;
  };
  const Case cases[] = {
      {"every site", R"([{"kind": "sm_miscompute", "kernel": "pointKernel", "sm": 2, "xor": 4294967304}])",
       0x100000008u, 0x8u},
      {"default mask, any kernel", R"([{"kind": "sm_miscompute", "sm": 2}])", 0x1, 0x1},
      {"one site", R"([{"kind": "sm_miscompute", "sm": 2, "site": "narrow", "xor": 16}])", 0, 0x10},
      {"two faults on one SM", R"([{"kind": "sm_miscompute", "sm": 2, "xor": 3}, {"kind": "sm_miscompute", "sm": 2, "xor": 1}])",
       0x2, 0x2},
      {"another kernel", R"([{"kind": "sm_miscompute", "kernel": "otherKernel", "sm": 2}])", 0, 0},
      {"an SM no block runs on", R"([{"kind": "sm_miscompute", "sm": 9}])", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spec = parseSimMachineJson(std::string(R"({"cards": [{"vendor": "nvidia", "sm_count": 4, "faults": )") +
                                    c.faults + "}]}");
    ASSERT_TRUE(spec.ok()) << spec.error().context;
    SimMachine m(spec.value());
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    constexpr uint32_t kBlocks = 8;
    void* d = nullptr;
    ASSERT_EQ(rt.malloc(&d, 4096), 0);
    auto* base = static_cast<std::byte*>(d);
    const PointArgs args{reinterpret_cast<uint64_t*>(base), reinterpret_cast<float*>(base + 1024),
                         reinterpret_cast<uint32_t*>(base + 2048)};
    ASSERT_EQ(rt.launch(kPoint, LaunchShape{{kBlocks, 1, 1}, {32, 1, 1}, 0, nullptr}, args), 0);
    ASSERT_EQ(rt.deviceSynchronize(), 0);
    std::vector<uint64_t> wide(kBlocks);
    std::vector<float> narrow(kBlocks);
    std::vector<uint32_t> sm(kBlocks);
    ASSERT_EQ(rt.memcpy(wide.data(), args.wide, kBlocks * 8, CopyKind::DeviceToHost), 0);
    ASSERT_EQ(rt.memcpy(narrow.data(), args.narrow, kBlocks * 4, CopyKind::DeviceToHost), 0);
    ASSERT_EQ(rt.memcpy(sm.data(), args.sm, kBlocks * 4, CopyKind::DeviceToHost), 0);
    int on_two = 0;
    for (uint32_t b = 0; b < kBlocks; ++b) {
      const bool faulty = sm[b] == 2;
      on_two += faulty;
      EXPECT_EQ(wide[b], 0x1000u ^ (faulty ? c.wide_flip : 0)) << "block " << b;
      EXPECT_EQ(floatBits(narrow[b]), 0x3F800000u ^ (faulty ? c.narrow_flip : 0)) << "block " << b;
    }
    // Eight blocks over four SMs put two on SM 2. Without this count the loop would also pass if
    // no block had run there.
    EXPECT_EQ(on_two, 2);
    rt.free(d);
  }
}

// Leaving out xor is allowed and means mask 1, as the default-mask case above shows; an explicit 0
// is refused.
TEST(SimSmMiscompute, AFaultWithoutAnSmOrWithAnEmptyMaskIsRefused) {
  for (const char* fault : {R"({"kind": "sm_miscompute", "kernel": "k"})", R"({"kind": "sm_miscompute", "sm": -1})",
                            R"({"kind": "sm_miscompute", "sm": 3, "xor": 0})"}) {
    auto spec = parseSimMachineJson(std::string(R"({"cards": [{"vendor": "nvidia", "faults": [)") + fault + "]}]}");
    ASSERT_FALSE(spec.ok()) << fault;
    EXPECT_EQ(spec.error().context, "XK_SIM_GPUS: an sm_miscompute fault needs an sm of 0 or more and a non-zero xor");
  }
}

}  // namespace
}  // namespace xk::sim_sm_miscompute_test
