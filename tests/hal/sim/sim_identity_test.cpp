// What a simulated card says it is: the identity fields of its description, through the runtime,
// the kernels it runs and its telemetry.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/vram_type_name.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"

namespace xk::sim_identity_test {
namespace {

struct WhereArgs {
  uint32_t* smid;
  uint32_t* nsmid;
  uint64_t* clock;
};
void whereTwin(KernelThread& t, const WhereArgs& a) {
  if (t.threadIdx.x != 0) return;
  a.smid[t.blockIdx.x] = t.smid();
  a.nsmid[t.blockIdx.x] = t.nsmid();
  a.clock[t.blockIdx.x] = t.clock64();
}
const KernelInfo kWhere = makeKernel<WhereArgs, whereTwin>("whereKernel", nullptr);

TEST(SimIdentity, DescribedIdentityReachesTheRuntimeKernelsAndTelemetry) {
  auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "sm_count": 4,
      "vram_bytes": 16777216, "sm_ids": [0, 1, 2, 5], "unreached_sms": [1], "counter_bits": 20,
      "integrated": true, "ecc": true, "exec_timeout": true, "vram_type": "GDDR6X"}]})");
  ASSERT_TRUE(spec.ok()) << spec.error().context;
  SimMachine m(spec.value());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);

  DeviceProperties p;
  ASSERT_EQ(rt.getDeviceProperties(&p, 0), 0);
  EXPECT_EQ(p.integrated, 1);
  EXPECT_EQ(p.ecc_enabled, 1);
  int v = -1;
  ASSERT_EQ(rt.deviceGetAttribute(&v, DeviceAttr::KernelExecTimeout, 0), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(rt.deviceGetAttribute(&v, DeviceAttr::Integrated, 0), 0);
  EXPECT_EQ(v, 1);

  constexpr uint32_t kBlocks = 12;
  void* d = nullptr;
  ASSERT_EQ(rt.malloc(&d, 4096), 0);
  auto* base = static_cast<std::byte*>(d);
  WhereArgs args{reinterpret_cast<uint32_t*>(base), reinterpret_cast<uint32_t*>(base + 256),
                 reinterpret_cast<uint64_t*>(base + 512)};
  LaunchShape shape;
  shape.grid.x = kBlocks;
  shape.block.x = 32;
  m.clock().sleepUntilNs(5000000000);  // 5 s: the cycle counter is past 2^20 many times over
  ASSERT_EQ(rt.launch(kWhere, shape, args), 0);
  ASSERT_EQ(rt.deviceSynchronize(), 0);
  std::vector<uint32_t> smid(kBlocks), nsmid(kBlocks);
  std::vector<uint64_t> clock(kBlocks);
  ASSERT_EQ(rt.memcpy(smid.data(), args.smid, kBlocks * 4, CopyKind::DeviceToHost), 0);
  ASSERT_EQ(rt.memcpy(nsmid.data(), args.nsmid, kBlocks * 4, CopyKind::DeviceToHost), 0);
  ASSERT_EQ(rt.memcpy(clock.data(), args.clock, kBlocks * 8, CopyKind::DeviceToHost), 0);
  EXPECT_EQ(std::set<uint32_t>(smid.begin(), smid.end()), (std::set<uint32_t>{0, 2, 5}));
  for (uint32_t n : nsmid) EXPECT_EQ(n, 6u);
  for (uint64_t c : clock) EXPECT_LT(c, uint64_t{1} << 20);
  rt.free(d);

  TelemetryDevices devices = simulatedTelemetry(m, Vendor::NVIDIA);
  auto memory = devices[0]->memory();
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(memory->vram_type, static_cast<int32_t>(VramType::GDDR6X));
  EXPECT_TRUE(devices[0]->eccMode().enabled);
  EXPECT_EQ(devices[0]->identity()->integrated, std::optional<bool>(true));
}

TEST(SimIdentity, IdentityFieldsOutOfRangeAreRefused) {
  struct Case {
    const char* card;
    const char* says;
  };
  const Case cases[] = {
      {R"({"vendor": "nv", "sm_count": 2, "sm_ids": [0, 1, 2]})", "lists 3 sm_ids for sm_count 2"},
      {R"({"vendor": "nv", "sm_ids": [-1]})", "not an id from 0 to 4095"},
      {R"({"vendor": "nv", "counter_bits": 8})", "counter_bits from 16 to 64"},
  };
  for (const Case& c : cases) {
    auto m = parseSimMachineJson(std::string(R"({"cards": [)") + c.card + "]}");
    ASSERT_FALSE(m.ok()) << c.card;
    EXPECT_NE(m.error().context.find(c.says), std::string::npos) << m.error().context;
  }
}

}  // namespace
}  // namespace xk::sim_identity_test
