#include "hal/runtime/cuda_device.h"

#include <gtest/gtest.h>

#include <functional>

#include "hal/inventory/runtime_binding.h"
#include "hal/sim/sim_runtime.h"
#include "hal/runtime/unavailable_gpu_runtime.h"
#include "tests/support/sim_cards.h"

namespace xk::cuda_device_test {
namespace {

using test::faultOf;
using test::inventoryCardAt;
using test::machineOf;
using test::simCardOnBus;

TEST(CudaDevice, UnitCountsFollowTheCapabilityTable) {
  struct Case {
    int major, minor, sms;
    uint32_t cores, tensor, rt, tmu;
    bool known;
  };
  const Case cases[] = {
      {8, 9, 128, 16384, 512, 128, 512, true},
      {7, 5, 40, 2560, 320, 40, 160, true},
      {9, 0, 132, 16896, 528, 0, 528, true},
      {12, 1, 48, 0, 0, 0, 0, false},
      {8, 6, -4, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    CudaDeviceFacts f;
    f.major = c.major;
    f.minor = c.minor;
    f.sm_count = c.sms;
    f.numa_node = 1;
    DeviceProps p;
    applyCudaFacts(p, f);
    EXPECT_EQ(p.cuda_cores, c.cores) << c.major << "." << c.minor;
    EXPECT_EQ(p.tensor_cores, c.tensor);
    EXPECT_EQ(p.rt_cores, c.rt);
    EXPECT_EQ(p.tmu_count, c.tmu);
    EXPECT_EQ(p.unit_counts_known, c.known);
    EXPECT_EQ(p.numa_node, 1);
  }
}

TEST(CudaDevice, VersionTexts) {
  EXPECT_EQ(cudaVersionText(13000), "13.0");
  EXPECT_EQ(cudaVersionText(12040), "12.4");
  EXPECT_EQ(cudaVersionText(0), "");
  SimMachine m(machineOf({simCardOnBus(Vendor::NVIDIA, 0, 1, 4)}));
  EXPECT_EQ(cudaRuntimeVersionText(m.runtime(Vendor::NVIDIA)), "13.0");
}

// Each stage of the probe has its own text, and the buffer is released whatever happened.
TEST(CudaDevice, SanityProbeNamesTheStageThatFailedAndAlwaysFreesItsBuffer) {
  struct Case {
    SimFault fault;
    std::string want;  // empty: success
  };
  const Case cases[] = {
      {faultOf(SimFaultKind::call_fails, [](SimFault& f) { f.call = "launchkernel"; f.status = 209; }),
       "sanity-probe launch: no kernel image is available for execution on the device"},
      {faultOf(SimFaultKind::call_fails, [](SimFault& f) { f.call = "devicesynchronize"; f.status = 719; }),
       "sanity-probe sync: unspecified launch failure"},
      {faultOf(SimFaultKind::call_fails, [](SimFault& f) { f.call = "memcpy"; f.status = 700; }),
       "sanity-probe copyback: an illegal memory access was encountered"},
      {faultOf(SimFaultKind::device_lost, [](SimFault& f) { f.after_calls = 2; f.silent = true; }),
       "sanity-probe copyback reported success but wrote nothing (dead/reset device context)"},
      {faultOf(SimFaultKind::wrong_word, [](SimFault& f) { f.kernel = "addKernel"; f.xor_mask = 1; }),
       "sanity-probe miscompute: 2+2=5"},
      {faultOf(SimFaultKind::call_fails, [](SimFault& f) { f.call = "setdevice"; f.status = 101; }),
       "cudaSetDevice(index): invalid device ordinal"},
      {faultOf(SimFaultKind::call_fails, [](SimFault& f) { f.call = "malloc"; f.status = 2; }),
       "cudaMalloc(&device_out, sizeof(int)): out of memory"},
      {faultOf(SimFaultKind::peer_refuse, [](SimFault& f) { f.peer = 1; }), ""},
  };
  for (const Case& c : cases) {
    SimCardSpec card = simCardOnBus(Vendor::NVIDIA, 0, 1, 4);
    card.faults = {c.fault};
    SimMachine m(machineOf({card}));
    auto r = cuda::sanityProbe(0, m.runtime(Vendor::NVIDIA));
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().context;
    } else {
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
      EXPECT_EQ(r.error().context, c.want);
    }
    EXPECT_TRUE(m.leakReport().empty()) << c.want;
  }
}

TEST(CudaDevice, SelfTestReportsACopyThatWroteNothingAsAMiscompute) {
  SimCardSpec lost = simCardOnBus(Vendor::NVIDIA, 0, 1, 4);
  lost.faults = {faultOf(SimFaultKind::device_lost, [](SimFault& f) { f.after_calls = 2; f.silent = true; })};
  SimCardSpec wrong = simCardOnBus(Vendor::NVIDIA, 0, 1, 4);
  wrong.faults = {faultOf(SimFaultKind::wrong_word, [](SimFault& f) { f.kernel = "addKernel"; f.set_value = 5; })};
  SimMachine a(machineOf({lost}));
  SimMachine b(machineOf({wrong}));
  SimMachine good(machineOf({simCardOnBus(Vendor::NVIDIA, 0, 1, 4)}));
  EXPECT_EQ(cudaKernelSelfTest(0, a.runtime(Vendor::NVIDIA)).error().context, "self-test miscompute: 2+2=0");
  EXPECT_EQ(cudaKernelSelfTest(0, b.runtime(Vendor::NVIDIA)).error().context, "self-test miscompute: 2+2=5");
  EXPECT_TRUE(cudaKernelSelfTest(0, good.runtime(Vendor::NVIDIA)).ok());
  EXPECT_TRUE(good.leakReport().empty());
}

// On a machine without an NVIDIA driver the linked runtime refuses every call; nothing crashes.
TEST(CudaDevice, TheLinkedRuntimeWithoutACardFailsCleanly) {
  GpuRuntime& rt = cudaGpuRuntime();
  int count = 0;
  if (rt.getDeviceCount(&count) == 0 && count > 0) GTEST_SKIP() << "this machine has an NVIDIA card";
  auto probe = cuda::sanityProbe(0, rt);
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(probe.error().context.rfind("cudaSetDevice(index): ", 0), 0u) << probe.error().context;
  Inventory inv;
  inv.gpus.push_back(inventoryCardAt(Vendor::NVIDIA, "00000000:01:00.0"));
  bindCudaDevices(inv, rt);
  EXPECT_EQ(inv.host.runtime_note.rfind("cudaGetDeviceCount: ", 0), 0u);
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexUnusable);
}

}  // namespace
}  // namespace xk::cuda_device_test
